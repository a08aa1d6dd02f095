#include "relaylistener.h"

#include "linksocket.h"
#include "relaylog.h"

#include <QTimer>

namespace {
// A peer that opens a connection and never finishes the handshake is not kept around.
constexpr int HandshakeTimeoutMs = 30000;
} // namespace

RelayListener::RelayListener(const QSslConfiguration &configuration, QObject *parent)
    : QTcpServer(parent), m_configuration(configuration)
{
}

void RelayListener::incomingConnection(qintptr descriptor)
{
    auto *socket = new LinkSocket(true);
    socket->setParent(this);
    socket->setSslConfiguration(m_configuration);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // A peer that fails the handshake or leaves before finishing it is forgotten here;
    // once handed on, the new owner decides.
    auto onLoss = connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), socket,
            [socket](const QList<QSslError> &errors) {
                for (const QSslError &error : errors)
                    qCInfo(lcRelay).noquote() << "Refused link from" << socket->peerAddress().toString() << "-"
                                              << error.errorString();
            });
    connect(socket, &QSslSocket::encrypted, this, [this, socket, onLoss] {
        disconnect(onLoss);
        emit linkReady(socket);
    });
    QTimer::singleShot(HandshakeTimeoutMs, socket, [socket] {
        if (!socket->isEncrypted())
            socket->abort();
    });
    socket->startServerEncryption();
}
