/*
 * Pairs the replies on one data link with the requests sent over it. send() writes a message and
 * queues a Pending entry with the expected reply type. messageReceived() finishes the first queued
 * entry of the reply's type and fails the entries ahead of it. socketClosed() and the destructor
 * fail whatever is still queued.
 */
#include "relaydatalink.h"

#include "linksocket.h"
#include "relaylog.h"
#include "relayrequest.h"

#include <algorithm>
#include <memory>

RelayDataLink::RelayDataLink(int id, LinkSocket *socket, QObject *parent)
    : QObject(parent), m_id(id), m_socket(socket)
{
    // As a child, the socket is deleted together with the link.
    socket->setParent(this);
    connect(socket, &LinkSocket::newMessage, this, &RelayDataLink::messageReceived);
    connect(socket, &QAbstractSocket::disconnected, this, &RelayDataLink::socketClosed);
}

RelayDataLink::~RelayDataLink()
{
    // The socket's signals are cut first, so its teardown as a child cannot call socketClosed on a
    // link being destroyed.
    m_socket->disconnect(this);
    failPending(QStringLiteral("Data link closed"));
}

bool RelayDataLink::isOpen() const
{
    return !m_closed && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool RelayDataLink::send(RelayRequest *request, const LinkMessage &message)
{
    // Set before the open check, so even a request failed here names this link.
    request->setLink(m_id);
    if (!isOpen() || !m_socket->writeMessage(message)) {
        request->fail(QStringLiteral("Data link closed"));
        return false;
    }
    m_pending.push_back({request, request->replyType()});
    return true;
}

void RelayDataLink::close()
{
    m_socket->disconnectFromHost();
}

void RelayDataLink::messageReceived(LinkSocket *, LinkMessage *received)
{
    std::unique_ptr<LinkMessage> message(received);
    // Example: with Copy then FileRead queued, a FileRead reply fails the Copy and finishes the
    // FileRead.
    const auto match = std::find_if(m_pending.begin(), m_pending.end(),
                                    [&message](const Pending &entry) { return entry.replyType == message->type(); });
    if (match == m_pending.end()) {
        qCWarning(lcRelay).noquote() << "Unexpected" << LinkMessage::typeName(message->type()) << "on data link"
                                     << m_id << "from" << message->origin();
        return;
    }
    // The device sends no reply for a request it cannot handle: requests of other types
    // ahead of the match will never be answered.
    for (auto skip = std::distance(m_pending.begin(), match); skip > 0; --skip) {
        if (RelayRequest *skipped = m_pending.front().request)
            skipped->fail(QStringLiteral("No reply from the device"));
        m_pending.pop_front();
    }
    // Null means the owner deleted the request; the reply still consumes the entry and is dropped.
    const QPointer<RelayRequest> request = m_pending.front().request;
    m_pending.pop_front();
    if (request)
        request->finish(std::move(message));
}

void RelayDataLink::socketClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    failPending(QStringLiteral("Data link closed"));
    emit closed(this);
}

void RelayDataLink::failPending(const QString &error)
{
    std::deque<Pending> pending;
    // Swapping leaves m_pending empty before any request is failed.
    pending.swap(m_pending);
    for (const Pending &entry : pending) {
        if (entry.request)
            entry.request->fail(error);
    }
}
