#include "kestromfileworker.h"

#include "kestromfileworker_p.h"
#include "linksocket.h"

#include <QNetworkProxy>
#include <QThread>

#include <exception>

Q_LOGGING_CATEGORY(lcFileService, "kestrom.fileservice")

using namespace FileWorker;

namespace {

// Requests that serve a link's visitor beneath the linked item. Requests on an open handle
// were contained when the handle was opened; every other request that names a path is not
// one a visitor may make, and is refused rather than served as the owner's.
bool servesBeneathLink(int type)
{
    switch (type) {
    case LinkMessage::FileInfo:
    case LinkMessage::FileOpen:
    case LinkMessage::FileClose:
    case LinkMessage::FilePos:
    case LinkMessage::FileSeek:
    case LinkMessage::FileRead:
    case LinkMessage::FileWrite:
    case LinkMessage::Ping:
    case LinkMessage::UpdateShare:
        return true;
    default:
        return false;
    }
}

} // namespace

KestromFileWorker::Reply KestromFileWorker::Reply::none()
{
    Reply reply;
    reply.send = false;
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::Reply::error(int result, const QString &text)
{
    Reply reply;
    reply.result = result;
    reply.text = text;
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::Reply::ok(const QVariantHash &params)
{
    Reply reply;
    reply.params = params;
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::Reply::okWithTable(const QVariantHash &params,
                                                              const QHash<QString, QVariantHash> &attributes)
{
    Reply reply;
    reply.params = params;
    reply.attributes = attributes;
    return reply;
}

KestromFileWorker::KestromFileWorker(HostResource *hostResource) : QObject(nullptr), m_hostResource(hostResource) {}

KestromFileWorker::~KestromFileWorker()
{
    // Handles the remote side never closed would otherwise keep files open (and
    // half-written files unflushed) for the life of the process.
    QSet<CloudResource *> leftOver = m_detached;
    for (CloudResource *resource : qAsConst(m_handles))
        leftOver.insert(resource);
    m_handles.clear();
    m_paths.clear();
    m_detached.clear();
    for (CloudResource *resource : qAsConst(leftOver))
        releaseResource(resource);
    delete m_socket;
}

void KestromFileWorker::setLinkAddress(const QString &host, quint16 port)
{
    m_linkHost = host;
    m_linkPort = port;
}

void KestromFileWorker::setSslConfiguration(const QSslConfiguration &configuration)
{
    m_sslConfiguration = configuration;
    m_sslConfigurationSet = true;
}

void KestromFileWorker::threadStarted()
{
    m_socket = new LinkSocket(true);
    m_socket->setSslConfiguration(m_sslConfigurationSet ? m_sslConfiguration
                                                        : QSslConfiguration::defaultConfiguration());
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &KestromFileWorker::onSslError);
    connect(m_socket, &LinkSocket::newMessage, this, &KestromFileWorker::messageRecieved);
    connect(m_socket, &QSslSocket::encrypted, this, &KestromFileWorker::linkConnected);
    connect(m_socket, &QAbstractSocket::disconnected, this, &KestromFileWorker::onSocketDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &KestromFileWorker::onSocketError);
    m_socket->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy, QString(), 0, QString(), QString()));
    m_socket->connectToHostDirect(m_linkHost, m_linkPort);
}

void KestromFileWorker::stop()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "stop", Qt::QueuedConnection);
        return;
    }
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        // A link still connecting must not come up after its owner let it go.
        if (m_socket)
            m_socket->abort();
        emitDisconnectedOnce();
        return;
    }
    m_socket->disconnectFromHost();
}

void KestromFileWorker::onSslError(QList<QSslError> errorList)
{
    Q_UNUSED(errorList)
    // Data links go on whatever the TLS errors; the command link decides for the
    // device whether the relay is trusted.
    if (auto *socket = qobject_cast<QSslSocket *>(sender()))
        socket->ignoreSslErrors();
}

void KestromFileWorker::onSocketError()
{
    // A link that never came up (refused, handshake failed before connecting)
    // sends no disconnected signal; its owner still has to learn that it ended.
    if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
        emitDisconnectedOnce();
}

void KestromFileWorker::onSocketDisconnected()
{
    emitDisconnectedOnce();
}

void KestromFileWorker::emitDisconnectedOnce()
{
    if (m_disconnectedEmitted)
        return;
    m_disconnectedEmitted = true;
    emit linkDisconnected();
}

void KestromFileWorker::messageRecieved(LinkSocket *serverSocket, LinkMessage *message)
{
    const int type = message->type();
    try {
        const Reply reply = dispatch(*message);
        if (reply.send)
            sendReply(serverSocket, type, reply);
    } catch (const std::exception &) {
        qCCritical(lcFileService).noquote()
            << QStringLiteral("Critical error during handling message with type ") + LinkMessage::typeName(type)
                   + QStringLiteral(" from ") + message->origin();
    } catch (...) {
        qCCritical(lcFileService).noquote()
            << QStringLiteral("Critical error during handling message with type ") + LinkMessage::typeName(type)
                   + QStringLiteral(" from ") + message->origin();
    }
    // The socket may deliver many frames before control returns to the event
    // loop (a reply's wait for the write reads on); a payload held until the
    // deferred delete would pile up a whole upload in memory.
    if (serverSocket == m_socket)
        m_socket->recycle(message->takeData());
    else
        message->takeData();
    message->setParams(QVariantHash());
    message->setAttributes(LinkAttributes());
    message->deleteLater();
}

KestromFileWorker::Reply KestromFileWorker::dispatch(const LinkMessage &message)
{
    const int type = message.type();
    if (message.params().contains(keyLinkPath) && !servesBeneathLink(type)
        && type >= LinkMessage::Null && type <= LinkMessage::Rename) {
        const QString path = message.params().value(QStringLiteral("filePath")).toString();
        qCDebug(lcFileService).noquote() << "Not a request for a public link:" << LinkMessage::typeName(type) << path;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not allowed through a public link: ") + path);
    }
    switch (type) {
    case LinkMessage::Ping:
        return handlePing(message);
    case LinkMessage::MkDir:
        return handleMkDir(message);
    case LinkMessage::Remove:
        return handleRemove(message);
    case LinkMessage::FileInfo:
        return handleInfo(message);
    case LinkMessage::FileOpen:
        return handleOpen(message);
    case LinkMessage::FileClose:
        return handleClose(message);
    case LinkMessage::FilePos:
        return handlePos(message);
    case LinkMessage::FileSeek:
        return handleSeek(message);
    case LinkMessage::FileRead:
        return handleRead(message);
    case LinkMessage::FileWrite:
        return handleWrite(message);
    case LinkMessage::UpdateShare:
        return Reply::none();
    case LinkMessage::GetPublicLink:
        return handleGetPublicLink(message);
    case LinkMessage::RemovePublicLink:
        return handleRemovePublicLink(message);
    case LinkMessage::Copy:
        return handleTransfer(message, Transfer::Copy);
    case LinkMessage::Move:
        return handleTransfer(message, Transfer::Move);
    case LinkMessage::Rename:
        return handleTransfer(message, Transfer::Rename);
    default:
        break;
    }
    if (type >= LinkMessage::Null && type <= LinkMessage::Rename) {
        qCWarning(lcFileService).noquote() << QStringLiteral("FileWorker: you sent it to wrong guy: ") + LinkMessage::typeName(type)
                + QStringLiteral(" from ") + message.origin();
    }
    return Reply::none();
}

void KestromFileWorker::sendReply(LinkSocket *socket, int requestType, const Reply &reply)
{
    LinkMessage message;
    message.setType(LinkMessage::LinkMessageType(reply.type == LinkMessage::Null ? requestType : reply.type));
    message.setResult(LinkMessage::LinkMessageResult(reply.result));
    message.setText(reply.text);
    message.setParams(reply.params);
    message.setAttributes(reply.attributes);
    message.setData(reply.data);
    // A failed send (link gone) is not retried; the relay re-asks on a new link.
    sendLinkMessage(socket, message);
}
