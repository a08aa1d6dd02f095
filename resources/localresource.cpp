#include "localresource.h"

#include "pathguard.h"
#include "resourcekeys.h"
#include "resourcelinks.h"
#include "resourcepreview.h"

#include <QDir>
#include <mutex>
#include <QUuid>

#include <algorithm>

using namespace ResourceKeys;

namespace {

// Guards every node's instance list and every instance's source pointer. Nothing else is
// locked while it is held, so it can be taken under any node lock.
std::mutex instanceRegistry;

const QString keyEtag = QStringLiteral("etag");
const QString keyBytesToCache = QStringLiteral("bytesToCache");

bool isWritingMode(QIODevice::OpenMode mode)
{
    return mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
}

QStringList rest(const QStringList &parts)
{
    return parts.mid(1);
}

} // namespace

LocalResource::LocalResource(const QString &localPath, const QString &name, const QString &query, bool permanent,
                             LocalResource *parent, const QString &containmentRoot)
    : m_path(parent ? parent->path() + name : name)
    , m_file(localPath, m_path)
    , m_memory(new MemFileBackend)
    , m_device(&m_file)
    , m_name(name)
    , m_parent(parent)
    , m_permanent(permanent)
    , m_query(query)
{
    const QString top = QFileInfo(localPath).absoluteFilePath();
    if (!containmentRoot.isEmpty())
        m_file.setContainment(BeneathOpener(top, containmentRoot));
    else if (parent)
        m_file.setContainment(parent->m_file.opener());
    else
        m_file.setContainment(BeneathOpener(top, PathGuard::realPath(top)));
    m_file.setVolumeRoot(!parent);

    m_uniqueKey = QUuid::createUuid().toString();
    m_storageId = m_file.storageId();
    m_lastModDate = m_createdDate = QDateTime::currentDateTime();
    m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
    m_parentExists = parent ? parent->parentExists() : false;

    m_file.attach(this);
    applyPathRules();
    m_etag = computeETag();
    if (!query.isEmpty()) {
        load();
        ResourcePreview::run(this, query);
        m_instance = true;
    }
}

LocalResource::LocalResource(LocalResource *source, const QString &query)
    : m_path(source->path())
    , m_file(source->absoluteFilePath(), source->path())
    , m_memory(new MemFileBackend(source->m_memory->content(), source->m_memory->contentType()))
    , m_name(source->name())
    , m_instance(true)
    , m_source(nullptr)
    , m_query(query)
{
    std::lock_guard<std::recursive_mutex> sourceLocker(source->m_lock);
    m_file.setContainment(source->m_file.opener());
    m_file.setVolumeRoot(!source->m_parent && !source->m_instance);
    m_uniqueKey = source->m_uniqueKey + QStringLiteral("_copy_%1").arg(query);
    m_storageId = source->m_storageId;
    m_lastModDate = m_createdDate = QDateTime::currentDateTime();
    m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
    m_contentKind = source->m_contentKind;
    m_device = m_contentKind == 2 ? static_cast<IResourceBackend *>(m_memory.get()) : &m_file;
    m_permanent = source->m_permanent;
    m_loaded.store(source->isLoaded());

    // Only the fixed children are carried over: the others come back from the file system the
    // moment they are asked for, and copying every node a share has ever shown would make each
    // request on a busy share pay for a walk of its whole cached tree.
    for (auto it = source->m_children.constBegin(); it != source->m_children.constEnd(); ++it) {
        if (!it.value()->isPermanent())
            continue;
        auto *child = new LocalResource(it.value(), QString());
        it.value()->registerInstance(child);
        m_children.insert(it.key(), child);
    }
    if (source->isLoaded())
        setAttributes(source->attributes());
    else
        load();
    if (!query.isEmpty())
        ResourcePreview::run(this, query);
}

LocalResource::~LocalResource()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    unregisterFromSource();
    m_deleted.store(true);
    // Tree children are owned here; instances belong to whoever asked for them and only
    // lose their link to this node.
    clearChildren();
    detachInstances();
}

void LocalResource::registerInstance(LocalResource *instance)
{
    std::lock_guard<std::mutex> registry(instanceRegistry);
    instance->m_source = this;
    instance->m_instance = true;
    m_instances.append(instance);
}

void LocalResource::unregisterFromSource()
{
    std::lock_guard<std::mutex> registry(instanceRegistry);
    if (m_source) {
        m_source->m_instances.removeOne(this);
        m_source = nullptr;
    }
}

void LocalResource::detachInstances()
{
    std::lock_guard<std::mutex> registry(instanceRegistry);
    for (LocalResource *instance : qAsConst(m_instances))
        instance->m_source = nullptr;
    m_instances.clear();
}

LocalResource *LocalResource::source() const
{
    std::lock_guard<std::mutex> registry(instanceRegistry);
    return m_source;
}

QString LocalResource::absoluteFilePath() const
{
    return m_file.absoluteFilePath();
}

QString LocalResource::query() const
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_query;
}

QString LocalResource::computeETag()
{
    return makeETag(true, m_file.absoluteFilePath() + m_query, m_lastModDate.toString(), m_device->size());
}

void LocalResource::applyPathRules()
{
    if (!m_path.startsWith(QLatin1Char('/')))
        m_path.prepend(QLatin1Char('/'));
    if (m_isDir) {
        if (!m_path.endsWith(QLatin1Char('/')))
            m_path.append(QLatin1Char('/'));
    } else {
        while (m_path.size() > 1 && m_path.endsWith(QLatin1Char('/')))
            m_path.chop(1);
    }
    m_file.setTreePath(m_path);
}

void LocalResource::load()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    m_file.attach(this);
    if (m_contentKind == 2)
        m_memory->attach(this);
    m_etag = computeETag();
    m_loaded.store(true);
}

void LocalResource::ensureLoaded()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!isLoaded())
        load();
}

void LocalResource::reload(bool force)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!force && isLoaded() && m_contentKind == 1)
        m_loaded.store(m_file.lastModified() == m_lastModDate);
    if (!force && isLoaded() && m_exists)
        return;
    if (m_contentKind == 2) {
        m_file.attach(this);
        m_memory->attach(this);
    } else {
        m_file.reload(this);
    }
    m_etag = computeETag();
    m_loaded.store(true);
}

QString LocalResource::etag()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_etag;
}

QString LocalResource::lastModifiedText()
{
    return httpDate(lastModDate());
}

QString LocalResource::contentType()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_contentType;
}

bool LocalResource::isOpen()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->isOpen();
}

qint64 LocalResource::size()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->size();
}

bool LocalResource::seek(qint64 position)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->seek(position);
}

qint64 LocalResource::pos()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->pos();
}

qint64 LocalResource::open(QIODevice::OpenMode mode)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const bool writing = isWritingMode(mode);
    if (writing) {
        m_device = &m_file;
        if (!m_exists)
            m_isFile = true;
        m_openedForWriting = true;
    }
    if (!m_device->open(mode)) {
        m_openedForWriting = false;
        return -1;
    }
    if (writing) {
        m_exists = true;
        m_writable = true;
    }
    return m_device->handle();
}

void LocalResource::close()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    m_device->close();
    if (m_openedForWriting) {
        m_openedForWriting = false;
        m_readable = true;
        m_writable = true;
    }
}

bool LocalResource::closeChecked()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const bool file = m_device == &m_file && m_file.isOpen();
    close();
    return !file || !m_file.closeFailed();
}

QByteArray LocalResource::readAt(qint64 position, qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->readAt(position, maxLength);
}

QByteArray LocalResource::read(qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_device->isOpen() || maxLength < 0)
        return QByteArray();
    return m_device->read(maxLength);
}

qint64 LocalResource::readInto(char *data, qint64 maxLength)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_device->isOpen() || !m_device->isReadable() || maxLength < 0)
        return -1;
    return m_device->read(data, maxLength);
}

qint64 LocalResource::write(const QByteArray &data)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_file.isOpen() || !m_file.isWritable())
        return -1;
    return m_file.write(data);
}

bool LocalResource::atEnd()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_device->atEnd();
}

bool LocalResource::exists()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_exists;
}

bool LocalResource::isReadable()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_readable;
}

bool LocalResource::isWritable()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_writable;
}

bool LocalResource::isExecutable()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_executable;
}

bool LocalResource::makeDir()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (!m_file.makeDir())
        return false;
    m_isDir = m_exists = m_readable = m_writable = true;
    m_isFile = false;
    applyPathRules();
    return true;
}

bool LocalResource::parentExists()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_parentExists;
}

bool LocalResource::remove(bool recursive)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_permanent)
        return false;
    m_deleted.store(true);
    clearChildren();
    return m_file.remove(recursive);
}

bool LocalResource::isDir()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_isDir;
}

bool LocalResource::isFile()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_isFile;
}

QStringList LocalResource::childNames()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    reload(true);
    // Folders first, then by name ignoring case: the order a listing is shown in.
    QList<QPair<bool, QString>> entries;
    entries.reserve(m_children.size());
    for (auto it = m_children.constBegin(); it != m_children.constEnd(); ++it)
        entries.append({!it.value()->isDir(), it.key()});
    std::sort(entries.begin(), entries.end(), [](const QPair<bool, QString> &a, const QPair<bool, QString> &b) {
        if (a.first != b.first)
            return !a.first;
        const int order = a.second.compare(b.second, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a.second < b.second;
    });
    QStringList names;
    names.reserve(entries.size());
    for (const auto &entry : qAsConst(entries))
        names.append(entry.second);
    return names;
}

void LocalResource::refresh()
{
    // An instance re-reads its own item: its node may go away under it on another thread,
    // and the instance sees the same file.
    reload(false);
}

LocalResource *LocalResource::makeChild(const QString &name, const QString &query)
{
    auto *child = new LocalResource(m_file.childLocalPath(name), name, query, false, this);
    if (!child->m_file.isContained()) {
        child->m_deleted.store(true);
        delete child;
        return nullptr;
    }
    return child;
}

CloudResource *LocalResource::findChild(const QStringList &parts, bool create)
{
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (parts.isEmpty()) {
        if (!m_exists || !isLoaded())
            load();
        return this;
    }
    const QString first = parts.first();
    if (LocalResource *child = m_children.value(first))
        return child->findChild(rest(parts), create);
    if (!create)
        return nullptr;
    LocalResource *child = makeChild(first, QString());
    if (!child)
        return nullptr;
    child->load();
    m_children.insert(first, child);
    return child->findChild(rest(parts), create);
}

CloudResource *LocalResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (parts.isEmpty()) {
        auto *instance = new LocalResource(this, query);
        instance->ensureLoaded();
        registerInstance(instance);
        return instance;
    }
    const QString first = parts.first();
    if (LocalResource *child = m_children.value(first))
        return child->openInstance(rest(parts), query, create);

    if (parts.size() > 1) {
        LocalResource *child = makeChild(first, QString());
        if (!child)
            return nullptr;
        m_children.insert(first, child);
        return child->openInstance(rest(parts), query, create);
    }
    LocalResource *instance = makeChild(first, query);
    if (!instance)
        return nullptr;
    // An instance outlives nothing it points at: it keeps its own copy of what it needs.
    instance->m_parent = nullptr;
    instance->ensureLoaded();
    registerInstance(instance);
    return instance;
}

QString LocalResource::createPublicLink(const QVariantHash &linkData)
{
    QString itemPath;
    QString filePath;
    QVariantHash data = linkData;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        if (!ResourceLinks::ready())
            return m_link;
        itemPath = m_path;
        filePath = m_file.absoluteFilePath();
        data.insert(QStringLiteral("title"), m_customAttributes.value(QStringLiteral("title")));
    }
    // Not under the node's lock: the store answers from the main thread, which may need it.
    const QString link = ResourceLinks::requestLink(itemPath, filePath, data);
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    m_link = link;
    return m_link;
}

QString LocalResource::publicLink()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_link;
}

QString LocalResource::path()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_path;
}

bool LocalResource::removeChild(const QString &name)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    LocalResource *child = m_children.take(name);
    if (!child)
        return false;
    child->m_deleted.store(true);
    child->clearChildren();
    delete child;
    return true;
}

bool LocalResource::clearChildren()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const QHash<QString, LocalResource *> children = m_children;
    m_children.clear();
    for (LocalResource *child : children) {
        child->m_deleted.store(true);
        child->clearChildren();
        delete child;
    }
    detachInstances();
    return true;
}

void LocalResource::removePublicLink()
{
    QString itemPath;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        itemPath = m_path;
        m_link.clear();
    }
    if (ResourceLinks::ready())
        ResourceLinks::requestRemoval(itemPath);
}

QDateTime LocalResource::createdDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_createdDate;
}

QDateTime LocalResource::lastModDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_lastModDate;
}

QDateTime LocalResource::lastReadDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_lastReadDate;
}

QString LocalResource::name()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_name;
}

QUrl LocalResource::url(const QUrl &base)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    QUrl result = base;
    result.setPath(m_path);
    if (!m_query.isEmpty())
        result.setQuery(m_query);
    return result;
}

quint32 LocalResource::blockSize()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_blockSize;
}

qint64 LocalResource::bytesAvailable()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_bytesAvailable;
}

qint64 LocalResource::bytesFree()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_bytesFree;
}

qint64 LocalResource::bytesTotal()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_bytesTotal;
}

qint64 LocalResource::bytesUsed()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_bytesUsed;
}

QString LocalResource::storageId()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_storageId;
}

void LocalResource::normalizePath()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    applyPathRules();
}

quint32 LocalResource::nlink()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_nlink;
}

QString LocalResource::uniqueKey()
{
    return m_uniqueKey;
}

bool LocalResource::isInstance()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_instance;
}

void LocalResource::invalidateParent()
{
    if (m_parent) {
        m_parent->setLoaded(false);
        return;
    }
    std::lock_guard<std::mutex> registry(instanceRegistry);
    if (m_source)
        m_source->setLoaded(false);
}

void LocalResource::setAttributes(const AttributeMap &map)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &key = it.key();
        const QVariant &value = it.value();
        if (key == keyLastModDate)
            m_lastModDate = value.toDateTime();
        else if (key == keyCreatedDate)
            m_createdDate = value.toDateTime();
        else if (key == keyLastReadDate)
            m_lastReadDate = value.toDateTime();
        else if (key == keyContentType)
            m_contentType = value.toString();
        else if (key == keyExists)
            m_exists = value.toBool();
        else if (key == keyIsReadable)
            m_readable = value.toBool();
        else if (key == keyIsWritable)
            m_writable = value.toBool();
        else if (key == keyParentExists)
            m_parentExists = value.toBool();
        else if (key == keyIsDir)
            m_isDir = value.toBool();
        else if (key == keyIsFile)
            m_isFile = value.toBool();
        else if (key == keyIsExecutable)
            m_executable = value.toBool();
        else if (key == keyBlockSize)
            m_blockSize = quint32(value.toLongLong());
        else if (key == keyBytesAvailable)
            m_bytesAvailable = value.toLongLong();
        else if (key == keyBytesFree)
            m_bytesFree = value.toLongLong();
        else if (key == keyBytesTotal)
            m_bytesTotal = value.toLongLong();
        else if (key == keyBytesUsed)
            m_bytesUsed = value.toLongLong();
        else if (key == keyNlink)
            m_nlink = quint32(value.toInt());
        else if (key == keyStorageId)
            m_storageId = value.toString();
        else if (key == keyCustomAttributes)
            m_customAttributes = value.toHash();
        else if (key == keyLink)
            m_link = value.toString();
        else if (key == keyLinkData)
            m_linkData = value.toHash();
    }
    m_etag = computeETag();
    applyPathRules();
}

void LocalResource::updateChildren(const ChildAttributes &listing)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    for (auto it = listing.constBegin(); it != listing.constEnd(); ++it) {
        if (LocalResource *child = m_children.value(it.key())) {
            child->setAttributes(it.value());
            continue;
        }
        if (!PathGuard::isSafeName(it.key()))
            continue;
        LocalResource *child = makeChild(it.key(), QString());
        if (!child)
            continue;
        child->setAttributes(it.value());
        m_children.insert(it.key(), child);
    }
    const QStringList names = m_children.keys();
    for (const QString &name : names) {
        if (!listing.contains(name) && !m_children.value(name)->isPermanent())
            removeChild(name);
    }
}

AttributeMap LocalResource::attributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    AttributeMap map;
    map.insert(keySize, m_device->size());
    map.insert(keyLastModDate, m_lastModDate);
    map.insert(keyCreatedDate, m_createdDate);
    map.insert(keyLastReadDate, m_lastReadDate);
    map.insert(keyContentType, m_contentType);
    map.insert(keyExists, m_exists);
    map.insert(keyIsReadable, m_readable);
    map.insert(keyIsWritable, m_writable);
    map.insert(keyParentExists, m_parentExists);
    map.insert(keyIsDir, m_isDir);
    map.insert(keyIsFile, m_isFile);
    map.insert(keyIsExecutable, m_executable);
    map.insert(keyBlockSize, m_blockSize);
    map.insert(keyBytesAvailable, m_bytesAvailable);
    map.insert(keyBytesFree, m_bytesFree);
    map.insert(keyBytesTotal, m_bytesTotal);
    map.insert(keyBytesUsed, m_bytesUsed);
    map.insert(keyNlink, m_nlink);
    map.insert(keyStorageId, m_storageId);
    map.insert(keyEtag, m_etag);
    map.insert(keyCustomAttributes, m_customAttributes);
    if (!m_link.isEmpty()) {
        map.insert(keyLink, m_link);
        map.insert(keyLinkData, m_linkData);
    }
    if (m_contentKind == 2)
        map.insert(keyBytesToCache, m_memory->content());
    return map;
}

ChildAttributes LocalResource::childrenAttributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_file.listing();
}

QVariantHash LocalResource::customAttributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_customAttributes;
}

QVariantHash LocalResource::linkData()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_linkData;
}

bool LocalResource::copyLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_file.copyLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

bool LocalResource::moveLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // A share's own folder (and any fixed item) stays where the user put it.
    if (m_permanent)
        return false;
    return m_file.moveLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

bool LocalResource::renameLocal(const QString &destination, const BeneathOpener *destinationTop)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_permanent)
        return false;
    return m_file.renameLocal(destination, destinationTop ? *destinationTop : BeneathOpener());
}

void LocalResource::addFixedChild(const QString &name, const QString &localPath)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_children.contains(name) || !PathGuard::isSafeName(name))
        return;
    // A fixed child is placed by the program, not by a request: it is its own boundary.
    auto *child = new LocalResource(localPath, name, QString(), true, this,
                                    PathGuard::realPath(QFileInfo(localPath).absoluteFilePath()));
    m_children.insert(name, child);
}

void LocalResource::setMemoryContent(const QByteArray &content, const QString &contentType)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_memory->isOpen())
        m_memory->close();
    m_memory.reset(new MemFileBackend(content, contentType));
    m_contentKind = 2;
    m_device = m_memory.get();
    m_memory->attach(this);
}
