/*
 * Carries file requests from the relay to one device over that device's data links and turns the
 * replies into results. send() picks an open link of the device named by m_device and hands it a
 * RelayRequest that the caller owns. Unless a link id is given, send() uses the link with the
 * fewest requests in flight. call() and the private await() block on such a request in a nested
 * event loop. readFile() and writeFile() run openFile(), then a pipeline of position-addressed
 * reads or writes on the link the open went over, then closeFile(); each failure leaves its reason
 * in m_error.
 */
#include "relayclient.h"

#include "relay.h"
#include "relaydatalink.h"
#include "relaydevice.h"
#include "relayrequest.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUuid>

#include <deque>

RelayClient::RelayClient(Relay *relay, QObject *parent) : QObject(parent), m_relay(relay) {}

RelayClient::~RelayClient() = default;

// Only these types go out; any other type comes back from send() as a failed request without
// touching a link.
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
    // A missing relay or an unknown device yields an empty list rather than an error.
    RelayDevice *device = m_relay ? m_relay->device(m_device) : nullptr;
    if (!device)
        return ids;
    const QList<RelayDataLink *> links = device->dataLinks();
    for (const RelayDataLink *link : links) {
        // Links still listed by the device but no longer open are left out.
        if (link->isOpen())
            ids += link->id();
    }
    return ids;
}

bool RelayClient::waitForDataLinks(int count, int timeoutMs)
{
    // A negative timeoutMs makes the deadline never expire, so the wait lasts until enough links
    // are open or the relay is gone.
    const QDeadlineTimer deadline(timeoutMs);
    while (dataLinks().size() < count) {
        if (!m_relay || deadline.hasExpired())
            return false;
        QEventLoop loop;
        connect(m_relay, &Relay::dataLinkConnected, &loop, &QEventLoop::quit);
        // Each pass waits at least 1 ms and at most 100 ms. With 250 ms left it waits 100, with 30
        // left it waits 30, and with a deadline that never expires (remaining -1) it waits 1. The
        // count is therefore rechecked at least every 100 ms even if no dataLinkConnected arrives.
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
        // A given id must match an open link exactly; there is no fallback, so a handle's requests
        // never drift to another link.
        if (link >= 0) {
            if (candidate->id() == link)
                return candidate;
        } else if (!best || candidate->pendingCount() < best->pendingCount()) {
            // Strict less-than keeps the earliest link on ties: pending counts 2, 1, 1 pick the
            // second link.
            best = candidate;
        }
    }
    return best;
}

RelayRequest *RelayClient::send(const LinkMessage &request, int link)
{
    // Every path returns this object, which the caller must delete; even an immediate failure
    // delivers finished() later through the event loop.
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
    // The link stamps its id on the request and queues it, or fails it if the write does not go
    // out.
    target->send(pending, request);
    return pending;
}

std::unique_ptr<LinkMessage> RelayClient::call(const LinkMessage &request, int link, int timeoutMs)
{
    // The unique_ptr deletes the request on every return; if no reply came yet, the link's queue
    // keeps a null entry for it.
    const std::unique_ptr<RelayRequest> pending(send(request, link));
    if (!pending->waitForFinished(timeoutMs)) {
        m_error = QStringLiteral("No reply within %1 ms").arg(timeoutMs);
        return nullptr;
    }
    // Only transport failures count here: a reply whose result is not OK is still returned, unlike
    // await().
    if (!pending->reply()) {
        m_error = pending->errorString();
        return nullptr;
    }
    m_error.clear();
    return pending->takeReply();
}

// Unlike call(), this also treats a reply whose result is not OK as a failure, taking the reply's
// text or, when that is empty, the result's name.
std::unique_ptr<LinkMessage> RelayClient::await(RelayRequest *request, int timeoutMs)
{
    if (!request->waitForFinished(timeoutMs)) {
        m_error = QStringLiteral("No reply within %1 ms").arg(timeoutMs);
        return nullptr;
    }
    std::unique_ptr<LinkMessage> reply = request->takeReply();
    if (!reply) {
        m_error = request->errorString();
        return nullptr;
    }
    if (reply->result() != LinkMessage::OK) {
        m_error = reply->text().isEmpty() ? LinkMessage::resultName(reply->result()) : reply->text();
        return nullptr;
    }
    return reply;
}

std::unique_ptr<LinkMessage> RelayClient::openFile(const QString &path, const QString &id, const QStringList &flags,
                                                   int *link, int timeoutMs)
{
    LinkMessage open;
    open.setType(LinkMessage::FileOpen);
    open.insertParam(QStringLiteral("filePath"), path);
    open.insertParam(QStringLiteral("ID"), id);
    for (const QString &flag : flags)
        open.insertParam(flag, true);
    // Sent without a link id, so the least busy link carries the open; *link gets that link's id,
    // or -1 when no link was found.
    const std::unique_ptr<RelayRequest> request(send(open));
    *link = request->link();
    return await(request.get(), timeoutMs);
}

void RelayClient::closeFile(const QString &id, int link, int timeoutMs)
{
    LinkMessage close;
    close.setType(LinkMessage::FileClose);
    close.insertParam(QStringLiteral("ID"), id);
    const QString error = m_error; // a failed close does not hide why we stopped
    const std::unique_ptr<RelayRequest> request(send(close, link));
    const bool closed = bool(await(request.get(), timeoutMs));
    // The close's own error is kept only when nothing had failed before and the close failed;
    // otherwise the earlier m_error, possibly empty, is restored.
    if (!error.isEmpty() || closed)
        m_error = error;
}

bool RelayClient::readFile(const QString &path, QByteArray *content, int chunkSize, int window, int timeoutMs)
{
    content->clear();
    // A fresh UUID names the handle, so the reads and the close address this open only.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int link = -1;
    const std::unique_ptr<LinkMessage> opened = openFile(path, id, {QStringLiteral("read")}, &link, timeoutMs);
    if (!opened)
        return false;
    m_error.clear();
    // This size bounds the parallel reads; a missing size reads as 0, which leaves one read in
    // flight at a time.
    const qint64 size = opened->params().value(QStringLiteral("size")).toLongLong();

    // Each read names its position, so several can be in flight on the handle's link;
    // past the announced size (a file that grew) they go one at a time until the end.
    std::deque<std::unique_ptr<RelayRequest>> inFlight;
    qint64 nextPos = 0;
    bool atEnd = false;
    bool ok = true;
    while (ok) {
        // Example with size 1,200,000, chunkSize 524288 and window 4: reads go out at 0, 524288
        // and 1048576. At that point nextPos is 1572864, past the size, so nothing more is issued
        // until the queue drains. If the last reply still is not at the end, reads then follow one
        // at a time.
        while (!atEnd && int(inFlight.size()) < window && (nextPos < size || inFlight.empty())) {
            LinkMessage read;
            read.setType(LinkMessage::FileRead);
            read.setParams({{QStringLiteral("ID"), id},
                            {QStringLiteral("pos"), nextPos},
                            {QStringLiteral("maxReadSize"), chunkSize}});
            inFlight.emplace_back(send(read, link));
            nextPos += chunkSize;
        }
        if (inFlight.empty())
            break;
        // Replies are awaited oldest first, matching the order the link answers in, so content is
        // appended in file order.
        const std::unique_ptr<RelayRequest> request = std::move(inFlight.front());
        inFlight.pop_front();
        // Breaking here destroys the remaining queued requests with the deque; the link then drops
        // their replies.
        std::unique_ptr<LinkMessage> reply = await(request.get(), timeoutMs);
        if (!reply) {
            ok = false;
            break;
        }
        if (atEnd)
            continue; // reads issued past the end
        const QByteArray data = reply->takeData();
        content->append(data);
        // An empty chunk also ends the file, so a device that never sets atEnd still stops.
        atEnd = reply->params().value(QStringLiteral("atEnd")).toBool() || data.isEmpty();
    }
    // The handle is closed after success and failure alike, over the link it was opened on.
    closeFile(id, link, timeoutMs);
    return ok;
}

bool RelayClient::writeFile(const QString &path, const QByteArray &content, int chunkSize, int window, int timeoutMs)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int link = -1;
    // With truncate, an empty content yields an empty file without any write being sent.
    if (!openFile(path, id, {QStringLiteral("write"), QStringLiteral("truncate")}, &link, timeoutMs))
        return false;
    m_error.clear();

    std::deque<std::pair<std::unique_ptr<RelayRequest>, int>> inFlight;
    qint64 nextPos = 0;
    bool ok = true;
    while (ok) {
        while (int(inFlight.size()) < window && nextPos < content.size()) {
            // Chunks are chunkSize bytes except the last: 1,000,000 bytes at 524288 gives a write
            // of 524288 at 0 and one of 475712 at 524288.
            const int length = int(qMin<qint64>(chunkSize, content.size() - nextPos));
            LinkMessage write;
            write.setType(LinkMessage::FileWrite);
            write.setParams({{QStringLiteral("ID"), id}, {QStringLiteral("pos"), nextPos}});
            write.setData(content.mid(int(nextPos), length));
            // Each request is stored with its length so the reply can be checked against it.
            inFlight.emplace_back(send(write, link), length);
            nextPos += length;
        }
        if (inFlight.empty())
            break;
        const std::unique_ptr<RelayRequest> request = std::move(inFlight.front().first);
        const int expected = inFlight.front().second;
        inFlight.pop_front();
        const std::unique_ptr<LinkMessage> reply = await(request.get(), timeoutMs);
        if (!reply) {
            ok = false;
        } else if (reply->params().value(QStringLiteral("bytesWritten")).toLongLong() != expected) {
            m_error = QStringLiteral("Short write to %1").arg(path);
            ok = false;
        }
    }
    closeFile(id, link, timeoutMs);
    return ok;
}
