#pragma once

#include "certificateauthority.h"
#include "linkmessage.h"
#include "linksocket.h"

#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <memory>

class HostResource;
class KestromFileWorker;
class QThread;

// The relay's end of data links on loopback: a TLS server with a certificate of
// a throw-away authority that also issues the device identity the worker uses.
// Requests go out one frame each; replies are collected in arrival order.
class RelayEnd : public QTcpServer
{
    Q_OBJECT

public:
    RelayEnd();
    ~RelayEnd() override;

    bool isReady() const { return m_ready; }
    // What a data link of the device presents: device key, certificate, CA.
    QSslConfiguration deviceConfiguration() const { return m_deviceConfiguration; }

    // Waits for the worker's link to finish its handshake.
    bool waitForLink(int timeoutMs = 15000);
    LinkSocket *link() const { return m_link; }
    // Forgets the current link and any replies not taken.
    void dropLink();

    bool send(int type, const QVariantHash &params, const QByteArray &data = QByteArray());
    // The next reply, or null when none arrives in time.
    std::unique_ptr<LinkMessage> nextReply(int timeoutMs = 15000);
    // Sends one request and waits for its reply.
    std::unique_ptr<LinkMessage> request(int type, const QVariantHash &params, const QByteArray &data = QByteArray());
    int pendingReplies() const { return m_replies.size(); }

    // A file worker serving host on a thread of its own, linked to this end by address (no
    // host lookup thread in the way). The worker deletes itself when its link ends, and its
    // thread then quits. Returns the thread; the worker goes to *worker.
    QThread *startWorker(HostResource *host, KestromFileWorker **worker);
    // Stops a worker started so and waits for its thread; false when the thread did not end.
    static bool stopWorker(QThread *&thread, KestromFileWorker *&worker);

protected:
    void incomingConnection(qintptr descriptor) override;

private slots:
    void onMessage(LinkSocket *socket, LinkMessage *message);

private:
    CertificateAuthority m_authority;
    QSslConfiguration m_serverConfiguration;
    QSslConfiguration m_deviceConfiguration;
    QPointer<LinkSocket> m_link;
    bool m_encrypted = false;
    bool m_ready = false;
    QList<LinkMessage *> m_replies;
};
