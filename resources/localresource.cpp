// Making nodes and per-request instances, the instance registry, pins, and the item's facts
// as the node keeps them.

#include "localresource_p.h"

#include "pathguard.h"
#include "resourcepreview.h"

#include <QUuid>

using LocalResourceShared::instanceRegistry;

// Holds the state of one node in a tree of local files or folders, and of the instances made from
// a node for a single request with a query. A tree node shares its parent's tree lock and
// containment opener, reads its facts from the file system, and owns its children. An instance
// copies a source node's facts, shares only the fixed children, and is linked to its source
// through the registry below. Pins keep a node alive, and the last unpin deletes a node that was
// asked to go. The global instanceRegistry mutex guards every m_source and m_instances link across
// all nodes, so a link is never read while another thread changes it.
std::mutex LocalResourceShared::instanceRegistry;

LocalResource::LocalResource(const QString &localPath, const QString &name, const QString &query, bool permanent,
                             LocalResource *parent, const QString &containmentRoot, bool attach)
    : m_treeLock(parent ? parent->m_treeLock : &m_ownTreeLock)
    , m_underInstance(parent && (parent->m_instance || parent->m_underInstance))
    , m_absolutePath(QFileInfo(localPath).absoluteFilePath())
    , m_path(parent ? parent->path() + name : name)
    , m_file(localPath, m_path)
    , m_device(&m_file)
    , m_name(name)
    , m_parent(parent)
    , m_permanent(permanent)
    , m_query(query)
{
    // The item's top is its own absolute path. Containment comes from an explicit root if one is
    // given, else from the parent's opener, else from the real path of the top itself.
    const QString top = QFileInfo(localPath).absoluteFilePath();
    if (!containmentRoot.isEmpty())
        m_file.setContainment(BeneathOpener(top, containmentRoot));
    else if (parent)
        m_file.setContainment(parent->m_file.opener());
    else
        m_file.setContainment(BeneathOpener(top, PathGuard::realPath(top)));
    m_file.setVolumeRoot(!parent);

    m_uuid = QUuid::createUuid();
    m_storageId = m_file.storageId();
    m_lastModDate = m_createdDate = QDateTime::currentDateTime();
    m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
    // A root node starts with false here, and each child copies its parent's value.
    m_parentExists = parent ? parent->parentExists() : false;

    // Attaching lets the backend fill in this node's facts itself. Otherwise they are read once
    // now, before the path rules and the ETag are worked out from them.
    if (attach)
        m_file.attach(this);
    else
        m_file.readFacts();
    applyPathRules();
    m_etag = computeETag();
    // A query makes this node an instance at once: it loads, then runs the preview.
    if (!query.isEmpty()) {
        load();
        ResourcePreview::run(this, query);
        m_instance = true;
    }
}

LocalResource::LocalResource(LocalResource *source, const QString &query)
    : m_absolutePath(source->absoluteFilePath())
    , m_path(source->path())
    , m_file(source->absoluteFilePath(), source->path())
    , m_name(source->name())
    , m_instance(true)
    , m_source(nullptr)
    , m_query(query)
{
    // Only the fixed children are carried over: the others come back from the file system the
    // moment they are asked for, and copying every node a share has ever shown would make each
    // request on a busy share pay for a walk of its whole cached tree. Fixed children live as
    // long as their tree.
    QList<QPair<QString, LocalResource *>> fixed;
    {
        // Only the tree lock is held while the fixed children are collected, and it is released
        // before the source's own lock is taken. The two locks are never held together here.
        std::lock_guard<std::recursive_mutex> tree(*source->m_treeLock);
        for (auto it = source->m_children.constBegin(); it != source->m_children.constEnd(); ++it) {
            if (it.value()->isPermanent())
                fixed.append({it.key(), it.value()});
        }
    }
    AttributeMap sourceAttributes;
    bool sourceLoaded = false;
    {
        std::lock_guard<std::recursive_mutex> sourceLocker(source->m_lock);
        m_file.setContainment(source->m_file.opener());
        m_file.setVolumeRoot(!source->m_parent && !source->m_instance);
        m_uniqueKey = source->uniqueKey() + QStringLiteral("_copy_%1").arg(query);
        // The memory content is duplicated, so the instance does not depend on the source's buffer
        // staying alive.
        if (source->m_memory)
            m_memory.reset(new MemFileBackend(source->m_memory->content(), source->m_memory->contentType()));
        m_storageId = source->m_storageId;
        m_lastModDate = m_createdDate = QDateTime::currentDateTime();
        m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
        m_contentKind = source->m_contentKind;
        // When m_contentKind is 2, the device is this instance's memory copy. For any other kind
        // it is the file backend.
        m_device = m_contentKind == 2 ? static_cast<IResourceBackend *>(m_memory.get()) : &m_file;
        m_permanent = source->m_permanent;
        // The attributes are copied only when the source has already loaded them. Otherwise load()
        // below reads them again for this instance.
        sourceLoaded = source->isLoaded();
        if (sourceLoaded)
            sourceAttributes = source->attributes();
    }
    m_loaded.store(sourceLoaded);

    // Each fixed child gets its own instance, with no query, which is registered with that child.
    // Because of this, a later invalidateParent or detachInstances reaches it.
    for (const auto &entry : qAsConst(fixed)) {
        auto *child = new LocalResource(entry.second, QString());
        entry.second->registerInstance(child);
        m_children.insert(entry.first, child);
    }
    if (sourceLoaded)
        setAttributes(sourceAttributes);
    else
        load();
    if (!query.isEmpty())
        ResourcePreview::run(this, query);
}

LocalResource::~LocalResource()
{
    // The tree lock is held while the node leaves the cache and the registry, and while its
    // children are deleted. This keeps other threads from reaching a half-destroyed subtree.
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    NodeCacheList::remove(this);
    unregisterFromSource();
    m_deleted.store(true);
    // Tree children are owned here; instances belong to whoever asked for them and only
    // lose their link to this node.
    clearChildren();
    detachInstances();
}

void LocalResource::registerInstance(LocalResource *instance)
{
    // Setting m_instance here too means that a child made with an empty query still counts as an
    // instance.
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
    // Instances outlive this node. Clearing their m_source keeps them from touching freed memory.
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
    return m_absolutePath;
}

void LocalResource::unpin()
{
    // unique_lock is used so that the lock can be released before delete. m_treeLock may point at
    // this node's own m_ownTreeLock, which must not be destroyed while locked. The destructor then
    // takes the tree lock again for itself.
    std::unique_lock<std::recursive_mutex> tree(*m_treeLock);
    if (--m_pins == 0 && m_releaseWhenUnused) {
        tree.unlock();
        delete this;
    }
}

// With no pins the node goes at once. Otherwise the flag is set, and the unpin that brings the
// count to 0 deletes it.
void LocalResource::releaseWhenUnused()
{
    if (m_pins.load() == 0)
        delete this;
    else
        m_releaseWhenUnused = true;
}

// The walk is depth-first and stops at the first pinned node. A subtree counts as in use when this
// node or any node below it is pinned.
bool LocalResource::isPinnedBelow() const
{
    if (m_pins.load() > 0)
        return true;
    for (LocalResource *child : m_children) {
        if (child->isPinnedBelow())
            return true;
    }
    return false;
}

int LocalResource::childCount() const
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    return m_children.size();
}

qint64 LocalResource::contentSize() const
{
    return m_device->size();
}

QString LocalResource::query() const
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_query;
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

bool LocalResource::parentExists()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_parentExists;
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

// Only the path and the query are set on a copy of base. For example, with the path "/docs/a.txt"
// and the query "v=2", the result is the base's scheme and host with "/docs/a.txt?v=2".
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

// Instances receive a key in the form source key + "_copy_" + query. A tree node leaves
// m_uniqueKey empty and falls back to its UUID text.
QString LocalResource::uniqueKey()
{
    // A tree node's key is made when asked for: it is asked for rarely, and nodes are many.
    return m_uniqueKey.isEmpty() ? m_uuid.toString() : m_uniqueKey;
}

bool LocalResource::isInstance()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_instance;
}

// A tree node marks its parent as unloaded. A node without a parent marks its source instead,
// under the registry lock, because another thread may clear m_source at any moment.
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
