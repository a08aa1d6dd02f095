/*
 * Implements the LoopbackTls test server. The constructor makes a certificate authority, issues
 * the server's "localhost" certificate and a default client identity from it, then listens on
 * 127.0.0.1. Each accepted connection gets the server configuration and starts server-side
 * encryption. It is held through a QPointer, so deleted sockets drop out of acceptedSockets.
 * connectClient drives a client handshake inside the event loop and matches it to its server end
 * by port.
 */
#include "loopbacktls.h"

#include <QHostAddress>
#include <QTest>

namespace {

// Used for both ends: own certificate and key, only ca as trusted root, and the peer's certificate
// required.
QSslConfiguration identityConfiguration(const CertificateAuthority::Issued &identity, const QSslCertificate &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.key);
    config.setCaCertificates({ca});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

} // namespace

LoopbackTls::LoopbackTls(SocketFactory factory)
    : m_factory(std::move(factory)), m_authority(CertificateAuthority::create("Kestrom Loopback CA"))
{
    // Without an authority nothing is configured and nothing listens, so isValid stays false.
    if (m_authority.certificate().isNull())
        return;
    m_serverConfig = identityConfiguration(m_authority.issue("localhost", {"localhost"}), m_authority.certificate());
    // Issued once here; the unnamed clientConfiguration returns this copy every time.
    m_defaultClient = clientConfiguration("loopback-client");
    listen(QHostAddress::LocalHost);
}

LoopbackTls::~LoopbackTls() = default;

bool LoopbackTls::isValid() const
{
    return !m_authority.certificate().isNull() && isListening();
}

QSslConfiguration LoopbackTls::clientConfiguration() const
{
    return m_defaultClient;
}

QSslConfiguration LoopbackTls::clientConfiguration(const QString &commonName) const
{
    return identityConfiguration(m_authority.issue(commonName), m_authority.certificate());
}

QSslSocket *LoopbackTls::connectClient(QSslSocket *client, const QSslConfiguration &config, int timeoutMs)
{
    client->setSslConfiguration(config);
    client->connectToHostEncrypted("localhost", serverPort());
    QSslSocket *serverEnd = nullptr;
    // Both ends run on this thread: wait in the event loop, not in waitForEncrypted().
    const bool done = QTest::qWaitFor(
        [&] {
            // A client that fell back to unconnected, refused or with a failed handshake, ends the
            // wait early; serverEnd is still null, so the call returns null.
            if (client->state() == QAbstractSocket::UnconnectedState)
                return true;
            if (!client->isEncrypted())
                return false;
            for (const QPointer<QSslSocket> &socket : qAsConst(m_accepted)) {
                // Several server sockets may exist, so the matching one is the one whose peer port
                // is the client's local port, and it must be encrypted too.
                if (socket && socket->peerPort() == client->localPort() && socket->isEncrypted()) {
                    serverEnd = socket;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return done ? serverEnd : nullptr;
}

QList<QSslSocket *> LoopbackTls::acceptedSockets() const
{
    QList<QSslSocket *> sockets;
    for (const QPointer<QSslSocket> &socket : m_accepted) {
        if (socket)
            sockets += socket;
    }
    return sockets;
}

void LoopbackTls::incomingConnection(qintptr descriptor)
{
    QSslSocket *socket = m_factory ? m_factory() : new QSslSocket;
    // Factory-made sockets are also parented to the server, so the server deletes them with
    // itself.
    socket->setParent(this);
    socket->setSslConfiguration(m_serverConfig);
    // A descriptor that cannot be adopted leaves nothing tracked and emits nothing.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    m_accepted += socket;
    // The socket is tracked and its handshake started before accepted is emitted, so slots already
    // see it in acceptedSockets.
    socket->startServerEncryption();
    emit accepted(socket);
}
