#include "relayclient.h"

#include "relay.h"
#include "relaydatalink.h"
#include "relaydevice.h"
#include "relayrequest.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

RelayClient::RelayClient(Relay *relay, QObject *parent) : QObject(parent), m_relay(relay) {}

RelayClient::~RelayClient() = default;

bool RelayClient::isFileRequest(LinkMessage::LinkMessageType type)
{
    switch (type) {
    case LinkMessage::Ping:
    case LinkMessage::MkDir:
    case LinkMessage::Remove:
    case LinkMessage::FileInfo:
    case LinkMessage::FileOpen:
    case LinkMessage::FileClose:
    case LinkMessage::FilePos:
    case LinkMessage::FileSeek:
    case LinkMessage::FileRead:
    case LinkMessage::FileWrite:
    case LinkMessage::GetPublicLink:
    case LinkMessage::RemovePublicLink:
    case LinkMessage::Copy:
    case LinkMessage::Move:
    case LinkMessage::Rename:
        return true;
    default:
        return false;
    }
}

QList<int> RelayClient::dataLinks() const
{
    QList<int> ids;
    RelayDevice *device = m_relay ? m_relay->device(m_device) : nullptr;
    if (!device)
        return ids;
    const QList<RelayDataLink *> links = device->dataLinks();
    for (const RelayDataLink *link : links) {
        if (link->isOpen())
            ids += link->id();
    }
    return ids;
}

bool RelayClient::waitForDataLinks(int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (dataLinks().size() < count) {
        if (!m_relay || deadline.hasExpired())
            return false;
        QEventLoop loop;
        connect(m_relay, &Relay::dataLinkConnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(qBound(qint64(1), deadline.remainingTime(), qint64(100)), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

RelayDataLink *RelayClient::pickLink(int link) const
{
    RelayDevice *device = m_relay ? m_relay->device(m_device) : nullptr;
    if (!device)
        return nullptr;
    RelayDataLink *best = nullptr;
    const QList<RelayDataLink *> links = device->dataLinks();
    for (RelayDataLink *candidate : links) {
        if (!candidate->isOpen())
            continue;
        if (link >= 0) {
            if (candidate->id() == link)
                return candidate;
        } else if (!best || candidate->pendingCount() < best->pendingCount()) {
            best = candidate;
        }
    }
    return best;
}

RelayRequest *RelayClient::send(const LinkMessage &request, int link)
{
    auto *pending = new RelayRequest(request.type());
    if (!isFileRequest(request.type())) {
        pending->fail(QStringLiteral("Not a file request: %1").arg(LinkMessage::typeName(request.type())));
        return pending;
    }
    RelayDataLink *target = pickLink(link);
    if (!target) {
        pending->fail(link >= 0 ? QStringLiteral("No open data link %1 to the device").arg(link)
                                : QStringLiteral("No open data link to the device"));
        return pending;
    }
    target->send(pending, request);
    return pending;
}

std::unique_ptr<LinkMessage> RelayClient::call(const LinkMessage &request, int link, int timeoutMs)
{
    const std::unique_ptr<RelayRequest> pending(send(request, link));
    if (!pending->waitForFinished(timeoutMs)) {
        m_error = QStringLiteral("No reply within %1 ms").arg(timeoutMs);
        return nullptr;
    }
    if (!pending->reply()) {
        m_error = pending->errorString();
        return nullptr;
    }
    m_error.clear();
    return pending->takeReply();
}
