#pragma once

#include "certificateauthority.h"

#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>

// A TLS server on 127.0.0.1 with a throw-away certificate authority behind it: the server
// presents a certificate for "localhost" from that authority and asks every client for
// one of its own, so both ends verify each other for real.
class LoopbackTls : public QTcpServer
{
    Q_OBJECT

public:
    // Makes the server end of each accepted connection; a plain QSslSocket by default.
    using SocketFactory = std::function<QSslSocket *()>;

    explicit LoopbackTls(SocketFactory factory = {});
    ~LoopbackTls() override;

    // The authority was made and the server listens.
    bool isValid() const;
    const CertificateAuthority &authority() const { return m_authority; }
    QSslConfiguration serverConfiguration() const { return m_serverConfig; }
    // Whether the server requires (the default), asks for or ignores client certificates.
    void setPeerVerifyMode(QSslSocket::PeerVerifyMode mode) { m_serverConfig.setPeerVerifyMode(mode); }
    void setProtocol(QSsl::SslProtocol protocol) { m_serverConfig.setProtocol(protocol); }
    // A client identity from the authority, trusting it. The default one is made once;
    // a named one gets a fresh key.
    QSslConfiguration clientConfiguration() const;
    QSslConfiguration clientConfiguration(const QString &commonName) const;

    // Connects `client` to the server and waits until both ends finished the handshake.
    // Returns the server end (owned by the server), or null on failure or time-out.
    QSslSocket *connectClient(QSslSocket *client, const QSslConfiguration &config, int timeoutMs = 10000);

    QList<QSslSocket *> acceptedSockets() const;

signals:
    void accepted(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    SocketFactory m_factory;
    CertificateAuthority m_authority;
    QSslConfiguration m_serverConfig;
    QSslConfiguration m_defaultClient;
    QList<QPointer<QSslSocket>> m_accepted;
};
