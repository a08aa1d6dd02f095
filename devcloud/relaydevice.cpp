/*
 * Manages one device's command link and the data links attached to it. The constructor takes the
 * socket over, asks for data links with ConnectDataSockets and starts pinging. commandMessage()
 * answers pings when the relay allows it, stops the reply timer on PingReply and turns notices
 * into noticeReceived. An unanswered ping aborts the command link. commandClosed() then closes
 * each data link, and each removes and deletes itself through the handler set up in addDataLink().
 */
#include "relaydevice.h"

#include "linkmessage.h"
#include "linksocket.h"
#include "relay.h"
#include "relaydatalink.h"
#include "relaylog.h"

#include <QSslCertificate>

#include <memory>

RelayDevice::RelayDevice(LinkSocket *commandSocket, Relay *relay)
    : QObject(relay), m_relay(relay), m_command(commandSocket), m_origin(commandSocket->origin())
{
    // The first common name of the peer certificate, or an empty string when it has none.
    m_name = commandSocket->peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
    commandSocket->setParent(this);
    connect(commandSocket, &LinkSocket::newMessage, this, &RelayDevice::commandMessage);
    connect(commandSocket, &QAbstractSocket::disconnected, this, &RelayDevice::commandClosed);
    connect(&m_pingTimer, &QTimer::timeout, this, &RelayDevice::sendPing);
    // Fires once when a ping stays unanswered for pingTimeout; a PingReply stops it.
    m_replyTimer.setSingleShot(true);
    connect(&m_replyTimer, &QTimer::timeout, this, &RelayDevice::pingUnanswered);

    LinkMessage connectData;
    connectData.setType(LinkMessage::ConnectDataSockets);
    connectData.insertParam(QStringLiteral("maxConnections"), relay->maxConnections());
    sendCommand(connectData);
    m_pingTimer.start(relay->pingInterval());
}

RelayDevice::~RelayDevice()
{
    m_command->disconnect(this);
}

void RelayDevice::addDataLink(int id, LinkSocket *socket)
{
    auto *link = new RelayDataLink(id, socket, this);
    m_dataLinks += link;
    connect(link, &RelayDataLink::closed, this, [this](RelayDataLink *closedLink) {
        m_dataLinks.removeOne(closedLink);
        // deleteLater defers the deletion, so reading the id on the next line is still valid.
        closedLink->deleteLater();
        emit dataLinkRemoved(closedLink->id());
    });
    emit dataLinkAdded(link);
}

bool RelayDevice::sendCommand(const LinkMessage &message)
{
    // Once the command link has closed, nothing is written and false is returned.
    return !m_closed && m_command->writeMessage(message);
}

void RelayDevice::close()
{
    m_command->disconnectFromHost();
}

void RelayDevice::commandMessage(LinkSocket *, LinkMessage *received)
{
    std::unique_ptr<LinkMessage> message(received);
    switch (message->type()) {
    case LinkMessage::Ping:
        if (m_relay->answersPings()) {
            LinkMessage reply;
            reply.setType(LinkMessage::PingReply);
            reply.setResult(LinkMessage::OK);
            sendCommand(reply);
        }
        break;
    case LinkMessage::PingReply:
        m_replyTimer.stop();
        break;
    case LinkMessage::UpdateShare:
    case LinkMessage::CollectionChanged:
    case LinkMessage::GetPublicLink:
        emit noticeReceived({m_origin, message->type(), message->params(), message->attributes(),
                             QDateTime::currentDateTimeUtc()});
        break;
    default:
        qCWarning(lcRelay).noquote() << "Unexpected" << LinkMessage::typeName(message->type())
                                     << "on the command link from" << m_origin;
        break;
    }
}

void RelayDevice::sendPing()
{
    LinkMessage ping;
    ping.setType(LinkMessage::Ping);
    // The reply timer starts only when idle, so with several pings unanswered the timeout counts
    // from the first of them.
    if (sendCommand(ping) && !m_replyTimer.isActive())
        m_replyTimer.start(m_relay->pingTimeout());
}

void RelayDevice::pingUnanswered()
{
    qCInfo(lcRelay).noquote() << "No ping reply from" << m_name << m_origin << "- closing its command link";
    // abort drops the connection at once instead of waiting for queued data to be written.
    m_command->abort();
}

void RelayDevice::commandClosed()
{
    if (m_closed)
        return;
    // Set first so that a second disconnected signal finds the device already closed and returns.
    m_closed = true;
    m_pingTimer.stop();
    m_replyTimer.stop();
    // Data links belong to the command link that was up when they came.
    const QList<RelayDataLink *> links = m_dataLinks; // closing one may remove it at once
    for (RelayDataLink *link : links)
        link->close();
    emit closed(this);
}
