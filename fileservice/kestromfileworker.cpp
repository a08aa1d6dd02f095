#include "kestromfileworker.h"

#include "cloudresource.h"
#include "hostresource.h"
#include "linksocket.h"
#include "localresource.h"
#include "resourcelinks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QThread>

#include <exception>

Q_LOGGING_CATEGORY(lcFileService, "kestrom.fileservice")

namespace {

// Deletes a per-request instance when the handler is done with it, unless the
// handler kept it (in the handle table). Tree nodes belong to the tree.
class InstanceGuard
{
public:
    explicit InstanceGuard(CloudResource *resource = nullptr) : m_resource(resource) {}
    ~InstanceGuard() { reset(); }
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    void reset(CloudResource *resource = nullptr)
    {
        if (m_resource && m_resource->isInstance())
            delete m_resource;
        m_resource = resource;
    }
    CloudResource *get() const { return m_resource; }
    CloudResource *release()
    {
        CloudResource *resource = m_resource;
        m_resource = nullptr;
        return resource;
    }

private:
    CloudResource *m_resource;
};

QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// "." and ".." would walk out of a share once the parts become file-system
// paths; no item of the tree carries such a name.
bool hasDotPart(const QStringList &parts)
{
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return true;
    }
    return false;
}

constexpr qint64 FirstReadChunk = 64 * 1024;

// Names the publicly linked item a request is made beneath (its tree path, host first).
const QString keyLinkPath = QStringLiteral("linkPath");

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

// Whether a link's stored expiry lets it serve now: no expiry, or one still ahead. A value that
// is not a date never counts as "never".
bool linkLive(const QVariantHash &data)
{
    const QVariant expires = data.value(QStringLiteral("expires"));
    if (expires.isNull() || !expires.isValid())
        return true;
    if (expires.userType() != QMetaType::QDateTime)
        return false;
    const QDateTime when = expires.toDateTime();
    return when.isValid() && when > QDateTime::currentDateTimeUtc();
}

bool toInt64(const QVariantHash &params, const QString &key, qint64 *value)
{
    const auto it = params.constFind(key);
    if (it == params.constEnd())
        return false;
    bool ok = false;
    const qint64 converted = it->toLongLong(&ok);
    if (ok)
        *value = converted;
    return ok;
}

} // namespace

struct KestromFileWorker::Target
{
    QString path;      // as the request names it
    QStringList parts; // below the host name
    InstanceGuard item;
    Reply failure;

    CloudResource *resource() const { return item.get(); }
};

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

KestromFileWorker::ResolvedPath KestromFileWorker::checkPath(const QString &path) const
{
    ResolvedPath resolved;
    QStringList parts = splitPath(path);
    if (parts.isEmpty()) {
        qCDebug(lcFileService) << "Empty path";
        resolved.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Empty path"));
        return resolved;
    }
    if (parts.first() != m_hostResource->hostName()) {
        qCDebug(lcFileService).noquote() << "Request to invalid node:" << path;
        resolved.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + path);
        return resolved;
    }
    parts.removeFirst();
    resolved.parts = parts;
    resolved.ok = true;
    return resolved;
}

bool KestromFileWorker::isShareItemPath(const QStringList &parts) const
{
    if (parts.isEmpty() || hasDotPart(parts))
        return false;
    if (parts.first() == QLatin1String("shared"))
        return parts.size() > 1;
    return m_hostResource->childNames().contains(parts.first());
}

CloudResource *KestromFileWorker::resolve(const QStringList &parts, const QString &query, bool flag) const
{
    if (hasDotPart(parts))
        return nullptr;
    return m_hostResource->openInstance(parts, query, flag);
}

CloudResource *KestromFileWorker::resolveBeneathLink(const QString &linkPath, const QString &path,
                                                     const QStringList &parts, const QString &query, bool writing,
                                                     Reply *refusal) const
{
    const Reply notFound = Reply::error(LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
    const auto refuse = [&](const char *why, const Reply &reply) -> CloudResource * {
        qCDebug(lcFileService).noquote() << why << path << "beneath" << linkPath;
        *refusal = reply;
        return nullptr;
    };
    const ResolvedPath link = checkPath(linkPath);
    if (!link.ok) {
        *refusal = link.failure;
        return nullptr;
    }
    // Beneath the linked item by name first: the parts below it are then resolved from it.
    if (!isShareItemPath(link.parts) || hasDotPart(parts) || parts.size() < link.parts.size()
        || parts.mid(0, link.parts.size()) != link.parts)
        return refuse("Outside the public link:", notFound);

    auto *linked = dynamic_cast<LocalResource *>(resolve(link.parts, QString(), false));
    InstanceGuard linkedGuard(linked);
    if (!linked || !linked->isInstance() || !linked->exists() || !isShareItemPath(splitPath(linked->path())))
        return refuse("Linked item not found:", notFound);
    // The store, not the tree's cache, says whether the link lives now, and for which file.
    QVariantHash linkData;
    if (!ResourceLinks::ready()
        || ResourceLinks::linkForItem(linked->path(), linked->absoluteFilePath(), linkData).isEmpty()
        || !linkLive(linkData))
        return refuse("No public link:", notFound);
    if (writing && !linkData.value(QStringLiteral("writable")).toBool())
        return refuse("Read-only public link:",
                      Reply::error(LinkMessage::CantHandle, QStringLiteral("Not writable: ") + path));
    const QStringList below = parts.mid(link.parts.size());
    if (!below.isEmpty() && !linked->isDir())
        return refuse("Below a linked file:", notFound);

    // Rooted at the linked item as it is reached beneath its share now: a link inside it that
    // leads anywhere else, or an entry swapped for one, is refused when it is opened.
    const QString realTop = linked->opener().realPathOf(linked->absoluteFilePath());
    if (realTop.isEmpty())
        return refuse("Linked item not reachable:", notFound);
    linked->containBeneath(BeneathOpener(linked->absoluteFilePath(), realTop));
    if (!linked->exists())
        return refuse("Linked item not found:", notFound);
    // What is made from the linked item keeps its own copy of the containment and outlives it.
    CloudResource *r = linked->openInstance(below, query, false);
    if (!r)
        return refuse("Not found:", notFound);
    return r;
}

KestromFileWorker::Reply KestromFileWorker::resolveDestination(const QStringList &parts,
                                                              const QString &failureText, QString *localPath) const
{
    // Below a share only: the tree maps anything else to the file-system root.
    if (parts.isEmpty() || hasDotPart(parts))
        return Reply::error(LinkMessage::CantHandle, failureText);
    const QString mapped = m_hostResource->localPathFor(parts);
    if (mapped.isEmpty() || mapped == QLatin1String("/"))
        return Reply::error(LinkMessage::CantHandle, failureText);
    *localPath = mapped;
    return Reply::ok();
}

bool KestromFileWorker::nameTarget(const QVariantHash &params, const QString &key, const QString &missingText,
                                   Target *target) const
{
    const auto it = params.constFind(key);
    if (it == params.constEnd()) {
        target->failure = Reply::error(LinkMessage::BadData, missingText);
        return false;
    }
    target->path = it->toString();
    return true;
}

bool KestromFileWorker::checkTarget(Target *target) const
{
    ResolvedPath checked = checkPath(target->path);
    if (!checked.ok) {
        target->failure = checked.failure;
        return false;
    }
    target->parts = checked.parts;
    return true;
}

bool KestromFileWorker::resolveTarget(const QVariantHash &params, Lookup lookup, Target *target,
                                      const char *notFoundLog) const
{
    const QString query = (lookup & WithQuery) ? params.value(QStringLiteral("query")).toString() : QString();
    // A request made through a public link is served beneath the linked item or not at all.
    if (params.contains(keyLinkPath)) {
        CloudResource *r = resolveBeneathLink(params.value(keyLinkPath).toString(), target->path, target->parts,
                                              query, (lookup & Writing), &target->failure);
        if (!r)
            return false;
        target->item.reset(r);
    } else {
        target->item.reset(resolve(target->parts, query, (lookup & Create)));
    }
    CloudResource *r = target->resource();
    if (!r || ((lookup & MustExist) && !r->exists())) {
        target->failure = notFound(target->path, notFoundLog);
        return false;
    }
    return true;
}

bool KestromFileWorker::findTarget(const QVariantHash &params, const QString &key, const QString &missingText,
                                   Lookup lookup, Target *target) const
{
    return nameTarget(params, key, missingText, target) && checkTarget(target)
           && resolveTarget(params, lookup, target);
}

KestromFileWorker::Reply KestromFileWorker::notFound(const QString &path, const char *logText)
{
    qCDebug(lcFileService).noquote() << logText << path;
    return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not found: ") + path);
}

KestromFileWorker::Held KestromFileWorker::heldHandle(const QVariantHash &params) const
{
    Held held;
    const auto it = params.constFind(QStringLiteral("ID"));
    if (it == params.constEnd()) {
        held.failure = Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
        return held;
    }
    held.id = it->toString();
    held.resource = m_handles.value(held.id);
    if (!held.resource)
        held.failure = Reply::error(LinkMessage::CantHandle, QStringLiteral("Unknown fileHandle ") + held.id);
    return held;
}

KestromFileWorker::Reply KestromFileWorker::handlePing(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    int n = 0;
    const auto it = params.constFind(QStringLiteral("ping"));
    if (it != params.constEnd()) {
        bool ok = false;
        const int value = it->toInt(&ok);
        if (ok)
            n = value + 1;
    }
    Reply reply = Reply::ok({{QStringLiteral("ping"), n}});
    reply.type = LinkMessage::PingReply;
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::handleMkDir(const LinkMessage &message)
{
    Target target;
    if (!findTarget(message.params(), QStringLiteral("filePath"), QStringLiteral("Param 'filePath' needed"), Create,
                    &target))
        return target.failure;
    CloudResource *r = target.resource();
    if (!r->makeDir())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't create: ") + r->name());
    return Reply::okWithTable(r->attributes(), r->childrenAttributes());
}

KestromFileWorker::Reply KestromFileWorker::handleRemove(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Param 'filePath' needed"), &target)
        || !checkTarget(&target) || !resolveTarget(params, Create, &target, "Not found:"))
        return target.failure;
    const QString &path = target.path;
    CloudResource *r = target.resource();
    const bool forced = params.value(QStringLiteral("forced"), false).toBool();
    if (!forced && r->isDir() && !r->childNames().isEmpty()) {
        qCDebug(lcFileService).noquote() << "Directory not empty:" << path;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not empty directory"));
    }
    if (holdsShareRoot(r) || !r->remove(forced))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Unable to delete: ") + path);
    return Reply::ok();
}

KestromFileWorker::Reply KestromFileWorker::handleInfo(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!findTarget(params, QStringLiteral("fullpath"), QStringLiteral("Missing 'fullpath' attribute"),
                    WithQuery | MustExist, &target))
        return target.failure;
    CloudResource *r = target.resource();
    const bool children = params.value(QStringLiteral("children")).toBool();
    return Reply::okWithTable(r->attributes(), children ? r->childrenAttributes() : QHash<QString, QVariantHash>());
}

KestromFileWorker::Reply KestromFileWorker::handleOpen(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    const QString &path = target.path;
    if (!params.contains(QStringLiteral("ID"))) {
        qCCritical(lcFileService).noquote() << QStringLiteral("[FileOpen]: Missing 'ID' attribute") + path;
        return Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' attribute"));
    }
    const QString id = params.value(QStringLiteral("ID")).toString();
    const bool read = params.contains(QStringLiteral("read"));
    const bool write = params.contains(QStringLiteral("write"));
    const bool append = params.contains(QStringLiteral("append"));
    const bool truncate = params.contains(QStringLiteral("truncate"));
    const int mode = (read ? 1 : 0) | (write ? 2 : 0) | (append ? 4 : 0) | (truncate ? 8 : 0);

    const Lookup lookup = write || append || truncate ? WithQuery | Writing : WithQuery;
    if (!checkTarget(&target) || !resolveTarget(params, lookup, &target))
        return target.failure;
    CloudResource *r = target.resource();
    if (r->exists() || truncate || write || append) {
        // A tree node opened again (under this identifier or another) is still one open
        // file: it draws on the budget once.
        const bool counted = holdsHandle(r);
        if (!counted && !m_openHandles.take()) {
            if (!m_handleLimitLogged) {
                qCWarning(lcFileService).noquote()
                    << "Open handle limit reached:" << m_openHandles.held() << "on this link,"
                    << m_openHandles.budget().inUse() << "of" << m_openHandles.budget().total() << "on the node";
                m_handleLimitLogged = true;
            }
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't open: ") + r->name());
        }
        const qint64 handle = r->open(QIODevice::OpenMode(mode));
        if (handle == -1) {
            if (!counted)
                m_openHandles.giveBack();
            qCDebug(lcFileService).noquote() << "Can not open:" << path;
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't open: ") + r->name());
        }
        storeHandle(id, target.item.release(), path);
        return Reply::ok({{QStringLiteral("fh"), handle}, {QStringLiteral("size"), qint64(r->size())}});
    }
    qCDebug(lcFileService).noquote() << "File not exists:" << path;
    forgetHandle(id);
    return Reply::error(LinkMessage::CantHandle, QStringLiteral("File doesn't exist ") + r->name());
}

KestromFileWorker::Reply KestromFileWorker::handleClose(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    if (!params.contains(QStringLiteral("ID")))
        return Reply::error(LinkMessage::BadData, QStringLiteral("Missing 'ID' or 'fh' attribute"));
    const QString id = params.value(QStringLiteral("ID")).toString();
    CloudResource *r = m_handles.value(id);
    const QString storedPath = m_paths.value(id);
    m_paths.remove(id);
    m_handles.remove(id);
    if (!r) {
        qCWarning(lcFileService).noquote() << "File not found or already closed"
                                           << (storedPath.isEmpty() ? id : storedPath);
        return Reply::ok();
    }
    m_detached.remove(r);
    // A node still held under another identifier stays open for it, and keeps its share.
    if (holdsHandle(r))
        return Reply::ok();
    m_openHandles.giveBack();
    bool closed = true;
    if (r->isOpen())
        closed = r->closeChecked();
    const QString name = r->name();
    if (r->isInstance())
        delete r;
    if (!closed) {
        // Written bytes the disk did not take are lost: the writer must hear of it.
        qCCritical(lcFileService).noquote() << QStringLiteral("Error closing ") + storedPath;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't close: ") + name);
    }
    return Reply::ok();
}

KestromFileWorker::Reply KestromFileWorker::handlePos(const LinkMessage &message)
{
    const Held held = heldHandle(message.params());
    CloudResource *r = held.resource;
    if (!r)
        return held.failure;
    if (!r->isOpen())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is closed"));
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}});
}

KestromFileWorker::Reply KestromFileWorker::handleSeek(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    CloudResource *r = held.resource;
    if (!r)
        return held.failure;
    qint64 pos = 0;
    if (!toInt64(params, QStringLiteral("pos"), &pos))
        return Reply::error(LinkMessage::BadData, QStringLiteral("Bad pos value"));
    if (!r->seek(pos))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Seek failed"));
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}});
}

KestromFileWorker::Reply KestromFileWorker::handleRead(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    CloudResource *r = held.resource;
    if (!r) {
        if (held.failure.result == LinkMessage::BadData)
            qCDebug(lcFileService) << "no id";
        return held.failure;
    }
    if (!r->isReadable())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is not readble"));
    qint64 pos = 0;
    if (toInt64(params, QStringLiteral("pos"), &pos) && !r->seek(pos))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't seek before read."));

    // The size is the peer's to choose, but a negative one means nothing and a
    // huge one would allocate whatever the peer asks for.
    qint64 size = DefaultReadSize;
    qint64 requested = 0;
    if (toInt64(params, QStringLiteral("maxReadSize"), &requested) && requested > 0)
        size = qMin(requested, MaxReadSizeCap);

    // The reply is sent before the next request is read, so one buffer serves them all:
    // a fresh payload-sized allocation per read costs more than the read itself. It grows
    // with the bytes that actually come, doubling, not with what was asked: a small file
    // read with a large maxReadSize costs no more than a small read.
    // What the file says it holds sets the first step, so that a large file is read in
    // one go; the size is only a hint (the file may have grown), the loop reads on.
    qint64 got = 0;
    const qint64 left = r->size() - r->pos();
    qint64 wanted = qMin(size, qMax(left, FirstReadChunk));
    while (wanted > 0) {
        if (qint64(m_readBuffer.size()) < got + wanted)
            m_readBuffer.resize(size_t(got + wanted));
        const qint64 n = r->readInto(m_readBuffer.data() + got, wanted);
        if (n < 0) {
            qCDebug(lcFileService).noquote() << "Can not read:" << m_paths.value(held.id);
            return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't read: ") + r->name());
        }
        got += n;
        if (n < wanted)
            break;
        wanted = qMin(size - got, got);
    }
    Reply reply;
    reply.type = LinkMessage::FileRead;
    // Nothing read travels as a null payload, as it always has.
    if (got > 0)
        reply.data = QByteArray::fromRawData(m_readBuffer.data(), int(got));
    if (r->atEnd())
        reply.params.insert(QStringLiteral("atEnd"), true);
    reply.params.insert(QStringLiteral("pos"), qint64(r->pos()));
    return reply;
}

KestromFileWorker::Reply KestromFileWorker::handleWrite(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    const Held held = heldHandle(params);
    const QString &id = held.id;
    CloudResource *r = held.resource;
    if (!r) {
        if (held.failure.result != LinkMessage::BadData)
            qCInfo(lcFileService).noquote() << QStringLiteral("Not found ") + id;
        return held.failure;
    }
    if (!r->isWritable()) {
        qCInfo(lcFileService).noquote() << QStringLiteral("Not writable ") + id;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("File is not writable"));
    }
    qint64 pos = 0;
    if (toInt64(params, QStringLiteral("pos"), &pos) && !r->seek(pos)) {
        qCInfo(lcFileService).noquote() << QStringLiteral("Can't seek before write ") + id;
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't seek before write."));
    }
    const qint64 written = r->write(message.data());
    if (written != qint64(message.data().size())) {
        // A short write is a failed one too: the rest never reached the disk.
        qCCritical(lcFileService).noquote() << QStringLiteral("Error writing") + r->name();
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't write: ") + r->name());
    }
    return Reply::ok({{QStringLiteral("pos"), qint64(r->pos())}, {QStringLiteral("bytesWritten"), written}});
}

KestromFileWorker::Reply KestromFileWorker::handleGetPublicLink(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    const QString &path = target.path;
    QVariantHash linkData = params.value(QStringLiteral("linkData")).toHash();
    qCInfo(lcFileService).noquote() << QStringLiteral("[GetPublicLink] Request for ") + path;
    const QString problem = ResourceLinks::linkDataProblem(linkData);
    if (!problem.isEmpty())
        return Reply::error(LinkMessage::BadData, problem);
    if (!checkTarget(&target))
        return target.failure;
    // Links are for the items of shares; the web pages' files, theme files and the
    // folder of links itself are no such items.
    if (!isShareItemPath(target.parts))
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Not a shared item: ") + path);
    if (!resolveTarget(params, Create | MustExist, &target))
        return target.failure;
    CloudResource *r = target.resource();
    if (!isShareItemPath(splitPath(r->path())))
        return notFound(path);
    r->normalizePath();
    const QString link = r->createPublicLink(linkData);
    if (link.isEmpty())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Can't create public link: ") + path);
    return Reply::ok({{QStringLiteral("link"), link}, {QStringLiteral("linkData"), linkData}});
}

KestromFileWorker::Reply KestromFileWorker::handleRemovePublicLink(const LinkMessage &message)
{
    const QVariantHash params = message.params();
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"), QStringLiteral("Missing 'filePath' attribute"), &target))
        return target.failure;
    qCInfo(lcFileService).noquote() << QStringLiteral("[RemovePublicLink] Request for ") + target.path;
    if (!checkTarget(&target) || !resolveTarget(params, Create, &target))
        return target.failure;
    target.resource()->removePublicLink();
    return Reply::ok();
}

KestromFileWorker::Reply KestromFileWorker::handleTransfer(const LinkMessage &message, Transfer transfer)
{
    const QVariantHash params = message.params();
    const bool rename = transfer == Transfer::Rename;
    const QString destinationKey = rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    Target target;
    if (!nameTarget(params, QStringLiteral("filePath"),
                    rename ? QStringLiteral("Param 'filePath' is missing") : QStringLiteral("Param 'filePath' needed"),
                    &target))
        return target.failure;
    if (!params.contains(destinationKey)) {
        return Reply::error(LinkMessage::BadData, rename ? QStringLiteral("Param 'newName' is missing")
                                                         : QStringLiteral("Param 'destPath' needed"));
    }
    const QString &path = target.path;
    const QString destination = params.value(destinationKey).toString();
    QString failureText;
    switch (transfer) {
    case Transfer::Copy:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to copy '%1' to '%2'");
        break;
    case Transfer::Move:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to move '%1' to '%2'");
        break;
    case Transfer::Rename:
        failureText = QCoreApplication::translate("KestromFileWorker", "Unable to rename '%1' to '%2'");
        break;
    }
    failureText = failureText.arg(path, destination);

    if (!checkTarget(&target))
        return target.failure;
    QStringList destinationParts = splitPath(destination);
    if (destinationParts.isEmpty())
        return Reply::error(LinkMessage::CantHandle, failureText);
    if (destinationParts.first() != m_hostResource->hostName())
        return Reply::error(LinkMessage::CantHandle, QStringLiteral("Invalid node: ") + destination);

    if (!resolveTarget(params, transfer == Transfer::Move ? NoLookupFlags : Create, &target, "Not found:"))
        return target.failure;
    CloudResource *r = target.resource();
    QString localPath;
    const Reply destinationCheck = resolveDestination(destinationParts.mid(1), failureText, &localPath);
    if (destinationCheck.result != LinkMessage::OK)
        return destinationCheck;

    // A share's folder stays where the user put it, also when reached through another share.
    if (transfer != Transfer::Copy && holdsShareRoot(r))
        return Reply::error(LinkMessage::CantHandle, failureText);

    // The destination is reached beneath its own share's folder, whatever changes on the way.
    const BeneathOpener destinationTop = m_hostResource->openerFor(destinationParts.mid(1));
    bool done = false;
    switch (transfer) {
    case Transfer::Copy:
        done = r->copyLocal(localPath, &destinationTop);
        break;
    case Transfer::Move:
        done = r->moveLocal(localPath, &destinationTop);
        break;
    case Transfer::Rename:
        done = r->renameLocal(localPath, &destinationTop);
        break;
    }
    return done ? Reply::ok() : Reply::error(LinkMessage::CantHandle, failureText);
}

bool KestromFileWorker::holdsShareRoot(CloudResource *resource) const
{
    auto *local = dynamic_cast<LocalResource *>(resource);
    return local && m_hostResource->holdsShareRoot(local->absoluteFilePath());
}

void KestromFileWorker::storeHandle(const QString &id, CloudResource *resource, const QString &path)
{
    CloudResource *previous = m_handles.value(id);
    // Re-opening an identifier is not a close: the earlier resource stays open
    // until the worker ends, as the remote side never asked to close it.
    if (previous && previous != resource)
        m_detached.insert(previous);
    m_detached.remove(resource);
    m_handles.insert(id, resource);
    m_paths.insert(id, path);
}

bool KestromFileWorker::holdsHandle(CloudResource *resource) const
{
    if (m_detached.contains(resource))
        return true;
    for (CloudResource *held : m_handles) {
        if (held == resource)
            return true;
    }
    return false;
}

void KestromFileWorker::forgetHandle(const QString &id)
{
    CloudResource *previous = m_handles.take(id);
    m_paths.remove(id);
    if (previous)
        m_detached.insert(previous);
}

void KestromFileWorker::releaseResource(CloudResource *resource)
{
    // Tree nodes belong to the tree and may be in use by other workers.
    if (!resource->isInstance())
        return;
    if (resource->isOpen())
        resource->close();
    delete resource;
}
