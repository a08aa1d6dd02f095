#pragma once

#include "linkmessage.h"

#include <QObject>
#include <QPointer>

#include <deque>

class LinkSocket;
class RelayRequest;

// One data link of a device. Requests go out in the order they are sent and the device
// answers each on the same link in that order, so replies are paired with requests by
// their position in the queue, checked against the type.
class RelayDataLink : public QObject
{
    Q_OBJECT

public:
    // Takes the socket over.
    RelayDataLink(int id, LinkSocket *socket, QObject *parent = nullptr);
    ~RelayDataLink() override;

    int id() const { return m_id; }
    LinkSocket *socket() const { return m_socket; }
    bool isOpen() const;
    int pendingCount() const { return int(m_pending.size()); }

    // Writes the request; `request` finishes with the reply, or fails when the link closes
    // first. False (and `request` failed) when the link is closed already.
    bool send(RelayRequest *request, const LinkMessage &message);
    void close();

signals:
    void closed(RelayDataLink *link);

private:
    void messageReceived(LinkSocket *socket, LinkMessage *message);
    void socketClosed();
    void failPending(const QString &error);

    struct Pending
    {
        QPointer<RelayRequest> request; // null once its owner gave up on it
        LinkMessage::LinkMessageType replyType;
    };

    int m_id;
    LinkSocket *m_socket;
    std::deque<Pending> m_pending;
    bool m_closed = false;
};
