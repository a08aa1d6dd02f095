// The link side of KestromLinkClient: command link, keep-alive, data links and shares.
#include "kestromlinkclient.h"

#include "datalinkpool.h"
#include "hostresource.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "localresource.h"
#include "pathguard.h"
#include "servicehost.h"
#include "sharedtlsconfiguration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>

#include <exception>

namespace {

// Sent with every share update: the relay reads the node's protocol level from it.
const QString nodeVersion = QStringLiteral("2.1.5.1189");
// How long switchPort waits for the old command link to close before it gives up on the move.
constexpr int switchPortWaitMs = 30000;
// The bound for dropAllLinks' wait on the data links' threads.
constexpr int dataLinkStopWaitMs = 10000;

bool onThreadOf(const QObject *object)
{
    return QThread::currentThread() == object->thread();
}

} // namespace

// The two-argument constructor is delegated to first, so the pool already exists here and is only
// handed the tree it serves.
KestromLinkClient::KestromLinkClient(const SystemConfig &config, HostResource *hostResource, QObject *parent)
    : KestromLinkClient(config, parent)
{
    m_hostResource = hostResource;
    m_dataLinks->setHostResource(hostResource);
}

QTimer *KestromLinkClient::createReplyTimer()
{
    // The timer's parent is the client, so it is deleted with the client. It is single-shot: it
    // fires once per arming, and on firing it drops the command link through DisconnectFromCloud.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &KestromLinkClient::DisconnectFromCloud);
    return timer;
}

DataLinkPool *KestromLinkClient::createDataLinks()
{
    // The pool starts with no host resource. The three-argument constructor sets one afterwards.
    return new DataLinkPool(nullptr, this);
}

void KestromLinkClient::setKeepAliveIntervals(int pingInterval, int replyTimeout)
{
    m_pingInterval = pingInterval;
    m_replyTimeout = replyTimeout;
}

QString KestromLinkClient::linkHost() const
{
    // The relay is the service's: it follows the server the user chose, as REST does.
    const QString host = ServiceHost::current();
    return host.isEmpty() ? m_config.host : host;
}

QHash<QString, QString> KestromLinkClient::shares() const
{
    // The table is returned as a copy taken under the lock, so callers on other threads never see
    // it mid-change.
    std::lock_guard<std::mutex> locker(m_shareMutex);
    return m_shares;
}

void KestromLinkClient::openCommandLink()
{
    // Aborting a connected socket runs socketDisconnected, which lets it go.
    if (m_commandSocket)
        m_commandSocket->abort();
    if (!m_commandSocket) {
        // Built only when no socket is left, either on the first call or after an abort that
        // already ran socketDisconnected. Otherwise the existing socket is reused.
        auto *socket = new LinkSocket(true);
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &KestromLinkClient::onSslError);
        connect(socket, &QAbstractSocket::errorOccurred, this, &KestromLinkClient::onConnectionError);
        connect(socket, &LinkSocket::newMessage, this, &KestromLinkClient::messageRecieved);
        connect(socket, &QAbstractSocket::disconnected, this, &KestromLinkClient::socketDisconnected);
        connect(socket, &QSslSocket::encrypted, this, &KestromLinkClient::socketConnected);
        connect(socket, &LinkSocket::timeToPing, this, &KestromLinkClient::timeToPing);
        // Uses the application's default proxy and no proxy credentials.
        socket->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy, QString(), 0, QString(), QString()));
        m_commandSocket = socket;
    }
    // The command link checks the relay against the service's CA: the relay decides which
    // data links are opened and sees every share, so it must be the service's own. TLS
    // errors then go through onSslError, where the user's setting may let them pass.
    QSslConfiguration configuration = SharedTlsConfiguration::current();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_commandSocket->setSslConfiguration(configuration);
    // Each attempt starts with no refusal and no waiver, so a decision on one relay never carries
    // over to the next.
    m_relayUnverified = false;
    m_relayRefusal.clear();
    // Data links from an earlier link must not outlive the command link that asked for them.
    m_dataLinks->stopAll();
    const QString host = linkHost();
    qDebug().noquote() << "Connecting to" << host << m_linkPort;
    m_commandSocket->connectToHostEncrypted(host, m_linkPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void KestromLinkClient::DisconnectFromCloud()
{
    if (m_commandSocket)
        m_commandSocket->disconnectFromHost();
}

void KestromLinkClient::socketConnected()
{
    qDebug() << "Command socket connected";
    // The TLS handshake has finished, so any pending reply deadline is cancelled.
    m_replyTimer->stop();
}

void KestromLinkClient::socketDisconnected()
{
    auto *socket = qobject_cast<LinkSocket *>(sender());
    qDebug() << "Command socket disconnected";
    qDebug().noquote() << "Reason:" << (socket ? socket->errorString() : QString());
    // Signals from a socket already replaced are only logged. Acting on them would drop the new
    // link.
    if (!socket || socket != m_commandSocket)
        return;
    forgetCommandSocket(socket);
}

void KestromLinkClient::dropAllLinks()
{
    m_dataLinks->stopAll();
    if (LinkSocket *socket = m_commandSocket) {
        // Aborting reports the disconnection at once; should it not, the socket goes anyway.
        socket->abort();
        if (m_commandSocket == socket)
            forgetCommandSocket(socket);
    }
    if (!m_dataLinks->waitForThreads(dataLinkStopWaitMs))
        qWarning() << "Data links still ending after" << dataLinkStopWaitMs << "ms";
}

void KestromLinkClient::forgetCommandSocket(LinkSocket *socket)
{
    // The socket is deleted later rather than now, because this often runs inside that socket's
    // own disconnected signal. Clearing the pointer and setting state 3 stop any further sends
    // until openCommandLink runs again.
    socket->abort();
    socket->deleteLater();
    m_commandSocket.clear();
    m_replyTimer->stop();
    m_linkState = 3;
    qDebug() << "Stop workers";
    m_dataLinks->stopAll();
    emit linkDisconnected();
}

void KestromLinkClient::onSslError(QList<QSslError> errors)
{
    auto *socket = qobject_cast<QSslSocket *>(sender());
    for (const QSslError &error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
    // With the setting on, every TLS error on the command link is waived. The data links inherit
    // this through m_relayUnverified.
    if (m_treatSslErrorsAsWarnings) {
        qWarning().noquote() << "Relay" << (socket ? socket->peerName() : QString())
                             << "not verified; going on because TreatSslErrorsAsWarnings is set";
        m_relayUnverified = true;
        if (socket)
            socket->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    // A receiver connected directly may flip `ignore`. If none does, the errors are recorded as
    // this side's refusal, which onConnectionError reads.
    bool ignore = false;
    emit sslError(errors, ignore);
    m_relayRefusal.clear();
    if (!ignore) {
        for (const QSslError &error : qAsConst(errors))
            m_relayRefusal.append(error.errorString());
    }
    if (ignore && socket) {
        qWarning().noquote() << "Relay" << socket->peerName() << "not verified; going on as asked";
        m_relayUnverified = true;
        socket->ignoreSslErrors();
    }
}

void KestromLinkClient::onConnectionError(QAbstractSocket::SocketError socketError)
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(sender())) {
        m_lastError = QStringLiteral("cannot connect to %1:%2: %3").arg(linkHost()).arg(m_linkPort).arg(socket->errorString());
        qCritical().noquote() << "Connection error:" << m_lastError;
    }
    const QMetaEnum names = QMetaEnum::fromType<QAbstractSocket::SocketError>();
    qCritical().noquote() << names.valueToKey(socketError);
    emit connectionError(socketError);
    // Only a handshake failure that follows a refusal of our own is let through without touching
    // the identity.
    if (socketError == QAbstractSocket::SslHandshakeFailedError && !m_relayRefusal.isEmpty()) {
        // We turned the relay down, not the relay us: the device's identity is not at
        // fault, and a stranger on the network must not make the node forget it.
        qWarning().noquote() << "Relay" << linkHost() << "not trusted:" << m_relayRefusal.join(QStringLiteral("; "));
        return;
    }
    switch (socketError) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        // The id and key are cleared in the in-memory identity, which forces a new sign-in. The
        // proxy case below asks for a login but keeps them.
        m_identity.setId(QString());
        m_identity.setKey(QString());
        emit PrivateKeyError(tr("Login is required"));
        if (socketError == QAbstractSocket::SslHandshakeFailedError)
            qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    case QAbstractSocket::ProxyConnectionRefusedError:
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    default:
        break;
    }
}

void KestromLinkClient::messageRecieved(LinkSocket *serverSocket, LinkMessage *message)
{
    Q_UNUSED(serverSocket)
    const int type = message->type();
    // A throw while handling one message is logged and swallowed, so the link stays up.
    try {
        switch (type) {
        case LinkMessage::BadCertificate:
            qDebug() << "Certificate declined by server";
            emit PrivateKeyError(tr("Certificate declined by server"));
            break;
        case LinkMessage::SwitchPort:
            switchPort(*message);
            break;
        case LinkMessage::Ping: {
            LinkMessage reply;
            reply.setType(LinkMessage::PingReply);
            reply.setResult(LinkMessage::OK);
            sendCommand(reply);
            break;
        }
        case LinkMessage::PingReply:
            m_replyTimer->stop();
            break;
        case LinkMessage::ConnectDataSockets:
            startDataLinks(*message);
            break;
        case LinkMessage::UpdateShare:
        case LinkMessage::GetPublicLink:
        case LinkMessage::RemovePublicLink:
            break;
        default:
            // Types inside the protocol range that this side does not handle are logged as
            // misrouted. Types outside the range are dropped silently.
            if (type >= LinkMessage::BadCertificate && type <= LinkMessage::Rename)
                qWarning().noquote() << QStringLiteral("KestromLinkClient: you sent it to wrong guy: ") +
                                            LinkMessage::typeName(type) + QStringLiteral(" from ") + message->origin();
            break;
        }
    } catch (...) {
        qCritical().noquote() << QStringLiteral("Critical error during handling message with type ") +
                                     LinkMessage::typeName(type) + QStringLiteral(" from ") + message->origin();
    }
    // Every message is released here, whether it was handled, ignored or threw.
    message->deleteLater();
}

void KestromLinkClient::startDataLinks(const LinkMessage &message)
{
    bool isNumber = false;
    const int maxConnections = message.params().value(QStringLiteral("maxConnections")).toInt(&isNumber);
    // Without a numeric maxConnections the request is ignored, and the state and the data links
    // stay as they were.
    if (!isNumber)
        return;
    // Linked: from now on share changes reach the relay as they happen.
    m_linkState = 0;
    m_lastError.clear();
    emit linkConnected();
    // Data links check the relay as the command link did, and go on unverified only
    // where the command link was let through.
    QSslConfiguration configuration = SharedTlsConfiguration::current();
    // QueryPeer still requests the relay's certificate but does not fail the handshake on it.
    configuration.setPeerVerifyMode(m_relayUnverified || m_treatSslErrorsAsWarnings ? QSslSocket::QueryPeer
                                                                                       : QSslSocket::VerifyPeer);
    m_dataLinks->begin(maxConnections, linkHost(), m_linkPort, configuration);
    // Keep-alive starts only once the data links are up.
    if (m_commandSocket)
        m_commandSocket->startPingTimer(m_pingInterval);
    sendUpdateShare();
}

void KestromLinkClient::switchPort(const LinkMessage &message)
{
    bool isNumber = false;
    // A non-numeric fuseport, or no command link, leaves the link where it is.
    const int port = message.params().value(QStringLiteral("fuseport")).toInt(&isNumber);
    if (!isNumber || !m_commandSocket)
        return;
    // The disconnected signal runs socketDisconnected, which forgets the socket.
    QPointer<LinkSocket> socket = m_commandSocket;
    socket->disconnectFromHost();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(switchPortWaitMs);
    // The port changes and a reconnect happens only once the old link is closed. If it is still
    // open after the wait, the node stays on the old port.
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState) {
        m_linkState = 3;
        m_linkPort = quint16(port);
        ConnectToCloud();
    } else {
        qWarning() << "Unable correctly disconnect from host";
    }
}

void KestromLinkClient::timeToPing()
{
    if (!m_commandSocket) {
        qCritical() << "Ping: socket closed";
        return;
    }
    // An unanswered ping keeps its deadline: the next tick comes no later than the
    // deadline, and re-arming there would keep a silent link up for ever.
    if (!m_replyTimer->isActive())
        m_replyTimer->start(m_replyTimeout);
    LinkMessage ping;
    ping.setType(LinkMessage::Ping);
    if (!m_commandSocket->writeMessage(ping))
        qCritical() << "Ping: socket error";
}

void KestromLinkClient::resetTimer()
{
    // The reply deadline is cleared and the ping timer restarted, so the next ping comes a full
    // interval from now.
    m_replyTimer->stop();
    if (m_commandSocket)
        m_commandSocket->startPingTimer(m_pingInterval);
}

bool KestromLinkClient::sendCommand(const LinkMessage &message)
{
    // Returns false when there is no command link or the write fails.
    return m_commandSocket && m_commandSocket->writeMessage(message);
}

void KestromLinkClient::sendUpdateShare(const QString &key, const QString &shareName)
{
    if (!m_commandSocket || !m_hostResource)
        return;
    // Attributes are read fresh before each update, so the relay sees the tree as it is now.
    m_hostResource->refresh();
    LinkMessage update;
    update.setType(LinkMessage::UpdateShare);
    QVariantHash params = m_hostResource->attributes();
    params.insert(QStringLiteral("sharename"), m_hostResource->hostName());
    params.insert(QStringLiteral("version"), nodeVersion);
    // For example, key "addfolder" with share "docs" adds params["addfolder"] = "docs" next to the
    // host's own attributes.
    if (!key.isEmpty())
        params.insert(key, shareName);
    update.setParams(params);
    update.setAttributes(m_hostResource->childrenAttributes());
    sendCommand(update);
}

void KestromLinkClient::AddLocalShare(QString shareName, QString sharePath)
{
    // Calls from other threads are queued to this object's thread, where the socket and the tree
    // live. The call then returns at once.
    if (!onThreadOf(this)) {
        QMetaObject::invokeMethod(this, "AddLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName),
                                  Q_ARG(QString, sharePath));
        return;
    }
    // The lock is held through the tree change and the relay notice, so the table and the tree
    // change together.
    std::lock_guard<std::mutex> locker(m_shareMutex);
    const QFileInfo info(sharePath);
    // The tree refuses names that could step out of the host folder; so does the table.
    if (m_shares.contains(shareName) || !PathGuard::isSafeName(shareName) || !info.exists() || !info.isReadable())
        return;
    const QString path = QDir::cleanPath(info.absoluteFilePath());
    m_shares.insert(shareName, path);
    if (m_hostResource)
        m_hostResource->addShare(shareName, path);
    // Before the link reaches state 0, the relay gets the whole table in startDataLinks instead.
    if (m_linkState == 0)
        sendUpdateShare(QStringLiteral("addfolder"), shareName);
}

void KestromLinkClient::AddShare(QString sharePath)
{
    if (!onThreadOf(this)) {
        QMetaObject::invokeMethod(this, "AddShare", Qt::QueuedConnection, Q_ARG(QString, sharePath));
        return;
    }
    // A colon at index 1 or later splits name from path, so "docs:/home/u/docs" gives "docs" and
    // "/home/u/docs". A leading colon does not split.
    const int colon = sharePath.indexOf(QLatin1Char(':'));
    if (colon >= 1) {
        AddLocalShare(sharePath.left(colon), sharePath.mid(colon + 1));
        return;
    }
    // cleanPath drops a trailing slash first, so "/data/photos/" names the share "photos".
    AddLocalShare(QFileInfo(QDir::cleanPath(sharePath)).fileName(), sharePath);
}

void KestromLinkClient::RemoveLocalShare(QString shareName)
{
    if (!onThreadOf(this)) {
        QMetaObject::invokeMethod(this, "RemoveLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName));
        return;
    }
    std::lock_guard<std::mutex> locker(m_shareMutex);
    // Removing a name not in the table does nothing and sends nothing.
    if (!m_shares.remove(shareName))
        return;
    if (m_hostResource)
        m_hostResource->removeShare(shareName);
    if (m_linkState == 0)
        sendUpdateShare(QStringLiteral("removefolder"), shareName);
}

void KestromLinkClient::collectionChanged(QString collectionPath, QString localPath)
{
    if (!m_commandSocket)
        return;
    // A temporary resource built from the local folder supplies the collection's attributes and
    // its children's.
    LocalResource collection(localPath, collectionPath, QString(), false, nullptr);
    LinkMessage notice;
    notice.setType(LinkMessage::CollectionChanged);
    QVariantHash params = collection.attributes();
    params.insert(QStringLiteral("collectionPath"), collectionPath);
    notice.setParams(params);
    notice.setAttributes(collection.childrenAttributes());
    sendCommand(notice);
}

void KestromLinkClient::publicLinkAdded(QString itemPath, QString link, QVariantHash linkData)
{
    // Sent as a finished GetPublicLink with result OK. The incoming handler ignores this type.
    LinkMessage notice;
    notice.setType(LinkMessage::GetPublicLink);
    notice.setResult(LinkMessage::OK);
    notice.insertParam(QStringLiteral("link"), link);
    notice.insertParam(QStringLiteral("linkData"), linkData);
    notice.insertParam(QStringLiteral("itemPath"), itemPath);
    sendCommand(notice);
}
