/*
 * Wraps each accepted descriptor in a QSslSocket owned by the server, records it, and starts a
 * server-side handshake with the stored configuration.
 */
#include "tlstestserver.h"

TlsTestServer::TlsTestServer(const QSslConfiguration &configuration, QObject *parent)
    : QTcpServer(parent)
    , m_configuration(configuration)
{
}

void TlsTestServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    socket->setSslConfiguration(m_configuration);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    m_sockets.append(socket);
    socket->startServerEncryption();
}
