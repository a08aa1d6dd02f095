#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

class LinkSocket;

// Accepts links on one port. Every peer must present a certificate from the relay's
// authority; a link is handed on once its handshake is done.
class RelayListener : public QTcpServer
{
    Q_OBJECT

public:
    RelayListener(const QSslConfiguration &configuration, QObject *parent = nullptr);

signals:
    // The receiver takes the socket over (it is parented to the listener until then).
    void linkReady(LinkSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
};
