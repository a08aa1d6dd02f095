/*
 * A test helper that plays the relay side of a device data link on loopback, so tests can drive a
 * file worker with requests. The constructor makes a throw-away certificate authority and, from
 * it, one TLS identity for this server and one for the device; the latter is handed to each worker
 * that startWorker creates. incomingConnection takes the worker's socket as the current link and
 * starts the server handshake. send and request write frames on that link, while onMessage queues
 * every arriving message for nextReply to hand out oldest first. dropLink and the destructor
 * delete the link and any replies nobody took.
 */
#include "relayend.h"

#include "hostresource.h"
#include "kestromfileworker.h"
#include "linksocket.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSslKey>
#include <QTest>
#include <QThread>

RelayEnd::RelayEnd()
{
    m_authority = CertificateAuthority::create(QStringLiteral("Test Relay CA"));
    // Without an authority certificate nothing can be issued; m_ready stays false, so isReady()
    // reports the failure.
    if (m_authority.certificate().isNull())
        return;
    const CertificateAuthority::Issued server =
        m_authority.issue(QStringLiteral("relay"), {QStringLiteral("localhost")});
    const CertificateAuthority::Issued device = m_authority.issue(QStringLiteral("device"));

    m_serverConfiguration = QSslConfiguration::defaultConfiguration();
    m_serverConfiguration.setLocalCertificate(server.certificate);
    m_serverConfiguration.setPrivateKey(server.key);
    // VerifyPeer with only this authority trusted means the handshake completes only for a client
    // whose certificate this authority issued, such as the device identity below.
    m_serverConfiguration.setCaCertificates({m_authority.certificate()});
    m_serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);

    m_deviceConfiguration = QSslConfiguration::defaultConfiguration();
    m_deviceConfiguration.setLocalCertificate(device.certificate);
    m_deviceConfiguration.setPrivateKey(device.key);
    // The device trusts the same authority, so it can check the server certificate that was issued
    // for localhost.
    m_deviceConfiguration.setCaCertificates({m_authority.certificate()});

    // Port 0 lets the system pick a free port; startWorker reads it back with serverPort().
    m_ready = listen(QHostAddress::LocalHost, 0);
}

RelayEnd::~RelayEnd()
{
    // The replies are owned here: onMessage queues them, and only nextReply hands one out, as a
    // unique_ptr.
    qDeleteAll(m_replies);
    delete m_link;
}

void RelayEnd::incomingConnection(qintptr descriptor)
{
    auto *socket = new LinkSocket(true);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Only one link exists at a time. A new connection replaces the old one, and since m_link is a
    // QPointer it also goes null if the socket is deleted elsewhere.
    delete m_link;
    // Reset before the new handshake, so waitForLink cannot pass on the flag of the previous link.
    m_encrypted = false;
    m_link = socket;
    socket->setSslConfiguration(m_serverConfiguration);
    connect(socket, &QSslSocket::encrypted, this, [this] { m_encrypted = true; });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { m_encrypted = false; });
    connect(socket, &LinkSocket::newMessage, this, &RelayEnd::onMessage);
    socket->startServerEncryption();
}

void RelayEnd::dropLink()
{
    delete m_link;
    m_encrypted = false;
    qDeleteAll(m_replies);
    m_replies.clear();
}

bool RelayEnd::waitForLink(int timeoutMs)
{
    // qWaitFor keeps processing events while it polls, which lets the handshake and the encrypted
    // signal run on this thread.
    return QTest::qWaitFor(
        [this] { return m_link && m_encrypted && m_link->state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

void RelayEnd::onMessage(LinkSocket *socket, LinkMessage *message)
{
    Q_UNUSED(socket)
    m_replies.append(message);
}

bool RelayEnd::send(int type, const QVariantHash &params, const QByteArray &data)
{
    LinkMessage message;
    message.setType(LinkMessage::LinkMessageType(type));
    message.setParams(params);
    message.setData(data);
    // With no link nothing is sent and the call returns false.
    return m_link && sendLinkMessage(m_link, message);
}

std::unique_ptr<LinkMessage> RelayEnd::nextReply(int timeoutMs)
{
    if (!QTest::qWaitFor([this] { return !m_replies.isEmpty(); }, timeoutMs))
        return nullptr;
    // takeFirst passes ownership to the caller and keeps replies in the order they arrived.
    return std::unique_ptr<LinkMessage>(m_replies.takeFirst());
}

std::unique_ptr<LinkMessage> RelayEnd::request(int type, const QVariantHash &params, const QByteArray &data)
{
    // Replies are not matched to requests. The reply returned is the oldest one queued, so it
    // belongs to this request only if no earlier reply was left untaken.
    if (!send(type, params, data))
        return nullptr;
    return nextReply();
}

QThread *RelayEnd::startWorker(HostResource *host, KestromFileWorker **worker)
{
    // The worker is created on the calling thread and moved to its own thread before that thread
    // starts, so threadStarted runs there through the queued connection.
    auto *created = new KestromFileWorker(host);
    created->setLinkAddress(QStringLiteral("127.0.0.1"), serverPort());
    created->setSslConfiguration(m_deviceConfiguration);
    auto *thread = new QThread;
    created->moveToThread(thread);
    connect(thread, &QThread::started, created, &KestromFileWorker::threadStarted, Qt::QueuedConnection);
    // deleteLater runs in the worker thread's event loop. The direct connection on destroyed then
    // makes that same thread quit as the worker goes away.
    connect(created, &KestromFileWorker::linkDisconnected, created, &QObject::deleteLater);
    connect(created, &QObject::destroyed, thread, &QThread::quit, Qt::DirectConnection);
    thread->start();
    *worker = created;
    return thread;
}

bool RelayEnd::stopWorker(QThread *&thread, KestromFileWorker *&worker)
{
    // Nothing was started, so there is nothing to stop.
    if (!thread)
        return true;
    if (worker)
        worker->stop();
    // After a 15-second timeout the pointers are left untouched and false is returned.
    if (!thread->wait(15000))
        return false;
    delete thread;
    thread = nullptr;
    worker = nullptr;
    return true;
}
