/*
 * Implements Socks5Proxy. Each accepted connection gets a Socks5Session, parented to the proxy,
 * which takes the client socket as its own child. The session parses the greeting, an optional
 * username/password exchange and the request stage by stage from a growing buffer. It then
 * connects to the target without any proxy and relays bytes both ways. As a friend, the session
 * updates the proxy's lists and counters directly, and it deletes itself once both sockets are
 * unconnected.
 */
#include "socks5proxy.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QtEndian>

// One client of the proxy: negotiation, then bytes relayed both ways until
// either side closes.
class Socks5Session : public QObject
{
public:
    Socks5Session(Socks5Proxy *proxy, QTcpSocket *client);

private:
    // Stages only move forward; close() sets Closed, after which clientReadable parses nothing
    // more.
    enum class Stage { Greeting, Authentication, Request, Connecting, Relaying, Closed };

    void clientReadable();
    bool takeGreeting();
    bool takeAuthentication();
    bool takeRequest();
    void upstreamConnected();
    void fail(quint8 reply);
    void reply(quint8 code, const QHostAddress &address = QHostAddress(QHostAddress::AnyIPv4), quint16 port = 0);
    void close();
    void finishIfClosed();

    Socks5Proxy *m_proxy;
    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_upstream;
    // Received bytes that no stage has consumed yet, including client data that arrives while the
    // target is still connecting.
    QByteArray m_buffer;
    QString m_target;
    Stage m_stage = Stage::Greeting;
};

Socks5Session::Socks5Session(Socks5Proxy *proxy, QTcpSocket *client)
    : QObject(proxy), m_proxy(proxy), m_client(client)
{
    // Reparented so the client socket is deleted with its session.
    client->setParent(this);
    connect(client, &QTcpSocket::readyRead, this, &Socks5Session::clientReadable);
    connect(client, &QTcpSocket::disconnected, this, [this] {
        if (m_upstream)
            m_upstream->disconnectFromHost();
        finishIfClosed();
    });
}

void Socks5Session::clientReadable()
{
    // Once relaying, client bytes go straight upstream and the buffer is no longer used.
    if (m_stage == Stage::Relaying) {
        m_upstream->write(m_client->readAll());
        return;
    }
    m_buffer += m_client->readAll();
    bool progressed = true;
    // One read can hold several messages, such as greeting and request together; each take returns
    // false when it needs more bytes or has ended the stage.
    while (progressed && !m_buffer.isEmpty()) {
        switch (m_stage) {
        case Stage::Greeting:
            progressed = takeGreeting();
            break;
        case Stage::Authentication:
            progressed = takeAuthentication();
            break;
        case Stage::Request:
            progressed = takeRequest();
            break;
        default:
            // Early bytes for the target wait until it is connected.
            progressed = false;
            break;
        }
    }
}

bool Socks5Session::takeGreeting()
{
    if (m_buffer.size() < 2)
        return false;
    if (quint8(m_buffer[0]) != 5) {
        close();
        return false;
    }
    // The greeting is the version, a method count, then that many method bytes; a count of 2 makes
    // the whole message 4 bytes.
    const int count = quint8(m_buffer[1]);
    if (m_buffer.size() < 2 + count)
        return false;
    const QByteArray methods = m_buffer.mid(2, count);
    m_buffer.remove(0, 2 + count);
    // Only one method is accepted: the one that leads to the authentication stage when credentials
    // are set, otherwise the one that goes straight to the request.
    const char wanted = m_proxy->requiresAuthentication() ? 0x02 : 0x00;
    if (!methods.contains(wanted)) {
        ++m_proxy->m_refused;
        // The refusal is written before close(), whose disconnectFromHost still sends pending
        // bytes.
        m_client->write(QByteArray("\x05\xff", 2));
        close();
        return false;
    }
    m_client->write(QByteArray("\x05", 1) + wanted);
    m_stage = wanted == 0x02 ? Stage::Authentication : Stage::Request;
    return true;
}

bool Socks5Session::takeAuthentication()
{
    if (m_buffer.size() < 2)
        return false;
    if (quint8(m_buffer[0]) != 1) {
        close();
        return false;
    }
    const int userLength = quint8(m_buffer[1]);
    // The password-length byte sits at 2 + userLength, so the buffer needs at least 3 + userLength
    // bytes to read it.
    if (m_buffer.size() < 3 + userLength)
        return false;
    const int passwordLength = quint8(m_buffer[2 + userLength]);
    // For user "bob" and password "pw": userLength 3, password length at index 5, message 3 + 3 +
    // 2 = 8 bytes.
    if (m_buffer.size() < 3 + userLength + passwordLength)
        return false;
    const Socks5Proxy::Credentials offered{m_buffer.mid(2, userLength), m_buffer.mid(3 + userLength, passwordLength)};
    m_buffer.remove(0, 3 + userLength + passwordLength);
    // Recorded before the comparison, so rejected attempts also show in offeredCredentials.
    m_proxy->m_offered += offered;
    if (!(offered == m_proxy->m_credentials)) {
        ++m_proxy->m_refused;
        m_client->write(QByteArray("\x01\x01", 2));
        close();
        return false;
    }
    m_client->write(QByteArray("\x01\x00", 2));
    m_stage = Stage::Request;
    return true;
}

bool Socks5Session::takeRequest()
{
    // Five bytes reach the address type at index 3 and, for names, the length byte at index 4.
    if (m_buffer.size() < 5)
        return false;
    if (quint8(m_buffer[0]) != 5) {
        close();
        return false;
    }
    const quint8 command = quint8(m_buffer[1]);
    const quint8 addressType = quint8(m_buffer[3]);
    int addressLength = 0;
    int addressStart = 4;
    switch (addressType) {
    case 0x01:
        addressLength = 4;
        break;
    case 0x03:
        addressLength = quint8(m_buffer[4]);
        addressStart = 5;
        break;
    case 0x04:
        addressLength = 16;
        break;
    default:
        // An unknown type is refused before the length is known, so nothing is removed from the
        // buffer.
        fail(0x08);
        return false;
    }
    // Four header bytes, the address (after a length byte for names), then a 2-byte big-endian
    // port: an IPv4 request is 4 + 4 + 2 = 10 bytes, and the name "host" gives 5 + 4 + 2 = 11.
    const int size = addressStart + addressLength + 2;
    if (m_buffer.size() < size)
        return false;
    const QByteArray address = m_buffer.mid(addressStart, addressLength);
    const quint16 port = qFromBigEndian<quint16>(m_buffer.constData() + addressStart + addressLength);
    // The request is consumed before the command check, so a refused command leaves no bytes
    // behind.
    m_buffer.remove(0, size);
    if (command != 0x01) {
        fail(0x07);
        return false;
    }

    QHostAddress target;
    QString host;
    if (addressType == 0x01) {
        target = QHostAddress(qFromBigEndian<quint32>(address.constData()));
        host = target.toString();
    } else if (addressType == 0x04) {
        target = QHostAddress(reinterpret_cast<const quint8 *>(address.constData()));
        host = target.toString();
    } else {
        // Names go through the proxy's own resolve, never through DNS.
        host = QString::fromLatin1(address);
        target = m_proxy->resolve(host);
    }
    // A null target means the name was neither mapped nor "localhost" nor an address literal.
    if (target.isNull()) {
        fail(0x04);
        return false;
    }

    // Keeps the host as the client wrote it, not the resolved address, for relayedTargets.
    m_target = QStringLiteral("%1:%2").arg(host).arg(port);
    m_stage = Stage::Connecting;
    m_upstream = new QTcpSocket(this);
    // NoProxy keeps any application-wide proxy setting from routing the upstream connection.
    m_upstream->setProxy(QNetworkProxy::NoProxy);
    connect(m_upstream, &QTcpSocket::connected, this, &Socks5Session::upstreamConnected);
    connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] {
        // Errors after the connection is up are ignored here; the disconnected handler tears the
        // session down.
        if (m_stage == Stage::Connecting)
            fail(0x05);
    });
    connect(m_upstream, &QTcpSocket::readyRead, this, [this] {
        if (m_client)
            m_client->write(m_upstream->readAll());
    });
    connect(m_upstream, &QTcpSocket::disconnected, this, [this] {
        if (m_client)
            m_client->disconnectFromHost();
        finishIfClosed();
    });
    m_upstream->connectToHost(target, port);
    // Returns false in every case: parsing stops, and while the stage is Connecting later bytes
    // stay buffered.
    return false;
}

void Socks5Session::upstreamConnected()
{
    // A target counts as relayed only once the upstream connection is up.
    m_proxy->m_relayed += m_target;
    reply(0x00, m_upstream->localAddress(), m_upstream->localPort());
    m_stage = Stage::Relaying;
    // Buffered bytes are written first, then anything still unread on the socket, so the client's
    // order is kept.
    if (!m_buffer.isEmpty())
        m_upstream->write(m_buffer);
    m_buffer.clear();
    if (m_client->bytesAvailable() > 0)
        m_upstream->write(m_client->readAll());
}

void Socks5Session::fail(quint8 code)
{
    // Every failure reply counts as a refusal, whether caused by credentials, command, address
    // type or an unreachable target.
    ++m_proxy->m_refused;
    reply(code);
    close();
}

void Socks5Session::reply(quint8 code, const QHostAddress &address, quint16 port)
{
    QByteArray bytes("\x05", 1);
    bytes += char(code);
    bytes += char(0);
    bytes += char(0x01);
    char raw[6];
    qToBigEndian<quint32>(address.toIPv4Address(), raw);
    qToBigEndian<quint16>(port, raw + 4);
    bytes += QByteArray(raw, sizeof raw);
    m_client->write(bytes);
}

void Socks5Session::close()
{
    m_stage = Stage::Closed;
    if (m_upstream)
        m_upstream->abort();
    // Written replies still leave before the connection closes.
    m_client->disconnectFromHost();
}

void Socks5Session::finishIfClosed()
{
    // A socket counts as gone once deleted or unconnected; deleteLater defers deletion because
    // this runs inside one of the sockets' own signals.
    const bool clientGone = !m_client || m_client->state() == QAbstractSocket::UnconnectedState;
    const bool upstreamGone = !m_upstream || m_upstream->state() == QAbstractSocket::UnconnectedState;
    if (clientGone && upstreamGone)
        deleteLater();
}

Socks5Proxy::Socks5Proxy(QObject *parent) : QTcpServer(parent) {}

void Socks5Proxy::setCredentials(const QByteArray &user, const QByteArray &password)
{
    m_credentials = {user, password};
}

void Socks5Proxy::mapHost(const QString &name, const QHostAddress &address)
{
    // Stored lowercased, and resolve lowercases too, so lookups ignore case.
    m_hosts.insert(name.toLower(), address);
}

QHostAddress Socks5Proxy::resolve(const QString &host) const
{
    const auto mapped = m_hosts.constFind(host.toLower());
    if (mapped != m_hosts.cend())
        return *mapped;
    // "localhost" needs no mapping; any other host must parse as an address literal or yields a
    // null address.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(host);
}

void Socks5Proxy::incomingConnection(qintptr descriptor)
{
    auto *client = new QTcpSocket(this);
    if (!client->setSocketDescriptor(descriptor)) {
        delete client;
        return;
    }
    // The session is kept by no pointer: the proxy owns it as parent, and it deletes itself once
    // both sockets are closed.
    new Socks5Session(this, client);
}
