/*
 * Accepts TLS links from devices through one or more listeners and sorts them as they arrive: a
 * socket whose origin already has a device becomes one of that device's data links, and any other
 * socket starts a new device with it as the command link. The relay owns its devices, indexes all
 * their data links under relay-wide ids, records every notice, and re-emits device and link events
 * tagged with the origin. Test commands reach a device through sendTo, which looks the device up
 * by origin.
 */
#include "relay.h"

#include "certificateauthority.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "relaydatalink.h"
#include "relaydevice.h"
#include "relaylistener.h"
#include "relaylog.h"

Relay::Relay(const QSslConfiguration &configuration, QObject *parent) : QObject(parent), m_configuration(configuration)
{
    // Registration lets RelayNotice travel through queued signal connections and QVariant.
    qRegisterMetaType<RelayNotice>();
}

Relay::~Relay()
{
    // Devices first: their links report closing to us while they go.
    for (RelayDevice *device : qAsConst(m_devices))
        device->disconnect(this);
    // Direct deletion is fine here since the handlers were disconnected above, so no closed
    // handler touches the lists being torn down.
    qDeleteAll(m_devices);
}

QSslConfiguration Relay::tlsConfiguration(const CertificateAuthority &authority, const QStringList &hostNames)
{
    // The first host name becomes the certificate's name and all of them are listed in it; an
    // empty list gives an empty name.
    const CertificateAuthority::Issued identity = authority.issue(hostNames.value(0), hostNames);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    configuration.setCaCertificates({authority.certificate()});
    // VerifyPeer with only the authority's certificate trusted means a device must present a
    // certificate that this authority issued.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

bool Relay::listen(const QHostAddress &address, quint16 port)
{
    // The listener is parented to the relay; on failure it is deleted at once, so m_listeners
    // holds only listening ones.
    auto *listener = new RelayListener(m_configuration, this);
    if (!listener->listen(address, port)) {
        m_error = listener->errorString();
        delete listener;
        return false;
    }
    connect(listener, &RelayListener::linkReady, this, &Relay::linkReady);
    m_listeners += listener;
    // serverPort() gives the bound port, which is the useful one when 0 was asked for.
    qCInfo(lcRelay).noquote() << "Relay listening on" << address.toString() << listener->serverPort();
    return true;
}

QList<quint16> Relay::ports() const
{
    QList<quint16> ports;
    for (const RelayListener *listener : m_listeners)
        ports += listener->serverPort();
    return ports;
}

QStringList Relay::devices() const
{
    QStringList origins;
    for (const RelayDevice *device : m_devices)
        origins += device->origin();
    return origins;
}

RelayDevice *Relay::device(const QString &origin) const
{
    for (RelayDevice *device : m_devices) {
        // With an empty origin the first entry matches, and since devices are appended as they
        // link, that is the oldest one.
        if (origin.isEmpty() || device->origin() == origin)
            return device;
    }
    return nullptr;
}

RelayDataLink *Relay::dataLink(int id) const
{
    // Null both for an unknown id and for a link that is already destroyed, since the hash holds
    // QPointers.
    return m_dataLinks.value(id);
}

bool Relay::sendSwitchPort(const QString &origin, quint16 port)
{
    LinkMessage message;
    message.setType(LinkMessage::SwitchPort);
    message.insertParam(QStringLiteral("fuseport"), int(port));
    return sendTo(origin, message);
}

bool Relay::sendBadCertificate(const QString &origin)
{
    LinkMessage message;
    message.setType(LinkMessage::BadCertificate);
    return sendTo(origin, message);
}

bool Relay::sendTo(const QString &origin, const LinkMessage &message)
{
    RelayDevice *target = device(origin);
    // False when no device has that origin or its command link does not take the message.
    return target && target->sendCommand(message);
}

void Relay::linkReady(LinkSocket *socket)
{
    // The empty-origin check matters because device("") would return the oldest device; a socket
    // without an origin therefore always starts a new device.
    if (RelayDevice *owner = device(socket->origin()); owner && !socket->origin().isEmpty()) {
        // Ids grow across all devices and are never reused while the relay lives.
        const int id = m_nextLinkId++;
        owner->addDataLink(id, socket);
        return;
    }

    auto *device = new RelayDevice(socket, this);
    m_devices += device;
    // The origin is captured by value, so the handlers below can still name the device once it is
    // closing.
    const QString origin = device->origin();
    connect(device, &RelayDevice::noticeReceived, this, [this](const RelayNotice &notice) {
        // Notices pile up without limit until clearNotices() is called.
        m_notices += notice;
        emit noticeReceived(notice);
    });
    connect(device, &RelayDevice::dataLinkAdded, this, [this, origin](RelayDataLink *link) {
        m_dataLinks.insert(link->id(), link);
        qCInfo(lcRelay).noquote() << "Data link" << link->id() << "up for" << origin;
        emit dataLinkConnected(origin, link->id());
    });
    connect(device, &RelayDevice::dataLinkRemoved, this, [this, origin](int id) {
        // The closed handler below may have removed the id already, and then no second disconnect
        // is emitted for it.
        if (m_dataLinks.remove(id))
            emit dataLinkDisconnected(origin, id);
    });
    connect(device, &RelayDevice::closed, this, [this, origin](RelayDevice *closed) {
        m_devices.removeOne(closed);
        // Its data links are closing and go with it.
        const QList<RelayDataLink *> links = closed->dataLinks();
        for (RelayDataLink *link : links) {
            m_dataLinks.remove(link->id());
            emit dataLinkDisconnected(origin, link->id());
        }
        // deleteLater because this runs inside the device's own closed signal.
        closed->deleteLater();
        qCInfo(lcRelay).noquote() << "Command link down for" << origin;
        emit deviceDisconnected(origin);
    });
    qCInfo(lcRelay).noquote() << "Command link up for" << device->name() << origin;
    emit deviceConnected(origin);
}
