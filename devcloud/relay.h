#pragma once

#include "relaynotice.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>

class CertificateAuthority;
class LinkSocket;
class RelayDataLink;
class RelayDevice;
class RelayListener;

// The stand-in cloud relay. Devices link to it with certificates from its authority; a
// device's first link is its command link, and the links it opens while that one is up
// are its data links, over which RelayClient sends file requests.
class Relay : public QObject
{
    Q_OBJECT

public:
    explicit Relay(const QSslConfiguration &configuration, QObject *parent = nullptr);
    ~Relay() override;

    // A server identity from `authority` for `hostNames`, trusting only peers it issued.
    static QSslConfiguration tlsConfiguration(const CertificateAuthority &authority,
                                              const QStringList &hostNames = {QStringLiteral("localhost")});

    // Listens on one more port (0: any free port). Devices may be switched between ports.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QList<quint16> ports() const;
    QString errorString() const { return m_error; }

    // How many data links a device is told to open.
    int maxConnections() const { return m_maxConnections; }
    void setMaxConnections(int count) { m_maxConnections = count; }
    // The relay pings each command link this often, and drops one that leaves a ping
    // unanswered for the time-out. Applies to command links made afterwards.
    int pingInterval() const { return m_pingInterval; }
    void setPingInterval(int msec) { m_pingInterval = msec; }
    int pingTimeout() const { return m_pingTimeout; }
    void setPingTimeout(int msec) { m_pingTimeout = msec; }
    // Test hook: a relay that stops answering pings makes devices drop their link.
    bool answersPings() const { return m_answerPings; }
    void setAnswerPings(bool answer) { m_answerPings = answer; }

    // Origins of the devices whose command link is up, oldest first.
    QStringList devices() const;
    // The device with that origin; with an empty origin, the oldest one. Null when none.
    RelayDevice *device(const QString &origin = QString()) const;
    RelayDataLink *dataLink(int id) const;

    // Test hooks on a device's command link.
    bool sendSwitchPort(const QString &origin, quint16 port);
    bool sendBadCertificate(const QString &origin);

    // Notices from every device since the start (or the last clear), oldest first.
    QList<RelayNotice> notices() const { return m_notices; }
    void clearNotices() { m_notices.clear(); }

signals:
    void deviceConnected(const QString &origin);
    void deviceDisconnected(const QString &origin);
    void dataLinkConnected(const QString &origin, int id);
    void dataLinkDisconnected(const QString &origin, int id);
    void noticeReceived(const RelayNotice &notice);

private:
    void linkReady(LinkSocket *socket);
    bool sendTo(const QString &origin, const LinkMessage &message);

    QSslConfiguration m_configuration;
    QList<RelayListener *> m_listeners;
    QList<RelayDevice *> m_devices;
    QHash<int, QPointer<RelayDataLink>> m_dataLinks;
    QList<RelayNotice> m_notices;
    QString m_error;
    int m_nextLinkId = 1;
    int m_maxConnections = 4;
    int m_pingInterval = 10000;
    int m_pingTimeout = 30000;
    bool m_answerPings = true;
};
