#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

// A TCP server on loopback that starts TLS as server on every connection with
// the given configuration. The sockets stay children of the server.
class TlsTestServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit TlsTestServer(const QSslConfiguration &configuration, QObject *parent = nullptr);

    bool listenOnLoopback() { return listen(QHostAddress::LocalHost); }
    QList<QSslSocket *> sockets() const { return m_sockets; }
    QSslSocket *lastSocket() const { return m_sockets.isEmpty() ? nullptr : m_sockets.last(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
    QList<QSslSocket *> m_sockets;
};
