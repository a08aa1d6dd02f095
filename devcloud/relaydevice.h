#pragma once

#include "relaynotice.h"

#include <QList>
#include <QObject>
#include <QTimer>

class LinkMessage;
class LinkSocket;
class Relay;
class RelayDataLink;

// One connected device: its command link and the data links it opened after it. The
// command link tells the device how many data links to open, answers its pings, pings
// it in turn, and collects the notices it sends.
class RelayDevice : public QObject
{
    Q_OBJECT

public:
    // Takes the command socket over and sends ConnectDataSockets on it.
    RelayDevice(LinkSocket *commandSocket, Relay *relay);
    ~RelayDevice() override;

    // The hex MD5 of the device certificate, as every message from it carries.
    QString origin() const { return m_origin; }
    // The certificate's common name.
    QString name() const { return m_name; }
    LinkSocket *commandSocket() const { return m_command; }
    QList<RelayDataLink *> dataLinks() const { return m_dataLinks; }

    void addDataLink(int id, LinkSocket *socket);
    // Writes one message on the command link.
    bool sendCommand(const LinkMessage &message);
    // Closes the command link, and with it the data links.
    void close();

signals:
    void noticeReceived(const RelayNotice &notice);
    void dataLinkAdded(RelayDataLink *link);
    void dataLinkRemoved(int id);
    // The command link is gone; the device is deleted later.
    void closed(RelayDevice *device);

private:
    void commandMessage(LinkSocket *socket, LinkMessage *message);
    void sendPing();
    void pingUnanswered();
    void commandClosed();

    Relay *m_relay;
    LinkSocket *m_command;
    QString m_origin;
    QString m_name;
    QList<RelayDataLink *> m_dataLinks;
    QTimer m_pingTimer;
    QTimer m_replyTimer;
    bool m_closed = false;
};
