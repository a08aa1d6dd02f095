#include "localresource.h"

#include "nodecache.h"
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

std::atomic<qint64> cacheBudget{NodeCache::DefaultBudget};
std::atomic<qint64> cacheUsage{0};
std::atomic<int> cacheCount{0};
std::atomic<qint64> cacheDropped{0};

// What a node costs besides its texts: the object, its two backends and the Qt private parts
// behind them, and the allocator's share.
constexpr qint64 nodeOverhead = qint64(sizeof(LocalResource) + sizeof(MemFileBackend)) + 1200;

qint64 textCost(const QString &text)
{
    return 24 + 2 * qint64(text.size());
}

qint64 variantCost(const QVariant &value)
{
    switch (value.type()) {
    case QVariant::String:
        return 32 + textCost(value.toString());
    case QVariant::ByteArray:
        return 32 + 24 + value.toByteArray().size();
    case QVariant::Hash: {
        qint64 cost = 64;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
            cost += 32 + textCost(it.key()) + variantCost(it.value());
        return cost;
    }
    default:
        return 32;
    }
}

} // namespace

// The list of cached nodes, most recently used first. Its lock is a leaf: nothing else is
// taken while it is held, except the instance registry.
class NodeCacheList
{
public:
    static std::mutex &lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static LocalResource *&head()
    {
        static LocalResource *node = nullptr;
        return node;
    }
    static LocalResource *&tail()
    {
        static LocalResource *node = nullptr;
        return node;
    }

    // Needs lock().
    static void unlink(LocalResource *node)
    {
        if (node->m_lruPrev)
            node->m_lruPrev->m_lruNext = node->m_lruNext;
        else
            head() = node->m_lruNext;
        if (node->m_lruNext)
            node->m_lruNext->m_lruPrev = node->m_lruPrev;
        else
            tail() = node->m_lruPrev;
        node->m_lruPrev = node->m_lruNext = nullptr;
    }
    static void linkFront(LocalResource *node)
    {
        node->m_lruPrev = nullptr;
        node->m_lruNext = head();
        if (head())
            head()->m_lruPrev = node;
        head() = node;
        if (!tail())
            tail() = node;
    }

    static void add(LocalResource *node, qint64 cost)
    {
        std::lock_guard<std::mutex> locker(lock());
        if (node->m_cached)
            return;
        node->m_cached = true;
        node->m_cacheCost = cost;
        linkFront(node);
        cacheUsage += cost;
        ++cacheCount;
    }
    static void remove(LocalResource *node)
    {
        std::lock_guard<std::mutex> locker(lock());
        if (!node->m_cached)
            return;
        unlink(node);
        node->m_cached = false;
        cacheUsage -= node->m_cacheCost;
        --cacheCount;
    }
    static void touch(LocalResource *node)
    {
        std::lock_guard<std::mutex> locker(lock());
        if (!node->m_cached || head() == node)
            return;
        unlink(node);
        linkFront(node);
    }
    static void resize(LocalResource *node, qint64 cost)
    {
        std::lock_guard<std::mutex> locker(lock());
        if (!node->m_cached)
            return;
        cacheUsage += cost - node->m_cacheCost;
        node->m_cacheCost = cost;
    }

    // Drops the least recently used nodes of the tree guarded by `tree` (held by the caller)
    // until the cache is within its budget. Only leaves go: a folder goes once its children
    // have. A node is kept while it is pinned, has instances or carries a public link.
    static void trim(std::recursive_mutex *tree)
    {
        if (cacheUsage.load() <= cacheBudget.load())
            return;
        QList<LocalResource *> dropped;
        {
            std::lock_guard<std::mutex> locker(lock());
            std::lock_guard<std::mutex> registry(instanceRegistry);
            // Enough looks to get below the budget, without walking the whole list on every
            // request when most nodes are in use.
            int looks = 256 + cacheCount.load() / 16;
            LocalResource *node = tail();
            while (node && looks-- > 0 && cacheUsage.load() > cacheBudget.load()) {
                LocalResource *previous = node->m_lruPrev;
                if (node->m_treeLock == tree) {
                    const bool needed = node->m_pins.load() > 0 || node->m_permanent || !node->m_parent ||
                                        !node->m_children.isEmpty() || !node->m_instances.isEmpty() ||
                                        node->m_hasLink.load();
                    if (!needed) {
                        unlink(node);
                        node->m_cached = false;
                        cacheUsage -= node->m_cacheCost;
                        --cacheCount;
                        dropped.append(node);
                    }
                }
                node = previous;
            }
        }
        for (LocalResource *node : qAsConst(dropped)) {
            node->m_parent->m_children.remove(node->m_name);
            node->m_deleted.store(true);
            delete node;
        }
        cacheDropped += dropped.size();
    }
};

namespace NodeCache {

void setBudget(qint64 bytes)
{
    cacheBudget.store(qMax<qint64>(0, bytes));
}

qint64 budget()
{
    return cacheBudget.load();
}

qint64 usage()
{
    return cacheUsage.load();
}

int count()
{
    return cacheCount.load();
}

qint64 dropped()
{
    return cacheDropped.load();
}

} // namespace NodeCache

namespace {

// The nodes a request walks through, pinned until it is done, then marked as used with the
// deepest first, so that a folder is always more recent than what lies below it.
class PinnedPath
{
public:
    explicit PinnedPath(LocalResource *top)
    {
        std::lock_guard<std::recursive_mutex> tree(*top->treeLock());
        top->pin();
        m_nodes.append(top);
    }
    ~PinnedPath()
    {
        for (int i = m_nodes.size() - 1; i >= 0; --i)
            touchNode(m_nodes.at(i));
        for (int i = m_nodes.size() - 1; i >= 0; --i)
            m_nodes.at(i)->unpin();
    }
    // `node` comes pinned.
    void push(LocalResource *node) { m_nodes.append(node); }
    static void touchNode(LocalResource *node);

private:
    QList<LocalResource *> m_nodes;
};

} // namespace

void PinnedPath::touchNode(LocalResource *node)
{
    NodeCacheList::touch(node);
}

LocalResource::LocalResource(const QString &localPath, const QString &name, const QString &query, bool permanent,
                             LocalResource *parent, const QString &containmentRoot, bool attach)
    : m_treeLock(parent ? parent->m_treeLock : &m_ownTreeLock)
    , m_underInstance(parent && (parent->m_instance || parent->m_underInstance))
    , m_absolutePath(QFileInfo(localPath).absoluteFilePath())
    , m_path(parent ? parent->path() + name : name)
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

    if (attach)
        m_file.attach(this);
    else
        m_file.readFacts();
    applyPathRules();
    m_etag = computeETag();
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
    , m_memory(new MemFileBackend(source->m_memory->content(), source->m_memory->contentType()))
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
        m_uniqueKey = source->m_uniqueKey + QStringLiteral("_copy_%1").arg(query);
        m_storageId = source->m_storageId;
        m_lastModDate = m_createdDate = QDateTime::currentDateTime();
        m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
        m_contentKind = source->m_contentKind;
        m_device = m_contentKind == 2 ? static_cast<IResourceBackend *>(m_memory.get()) : &m_file;
        m_permanent = source->m_permanent;
        sourceLoaded = source->isLoaded();
        if (sourceLoaded)
            sourceAttributes = source->attributes();
    }
    m_loaded.store(sourceLoaded);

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
    return m_absolutePath;
}

void LocalResource::unpin()
{
    std::unique_lock<std::recursive_mutex> tree(*m_treeLock);
    if (--m_pins == 0 && m_releaseWhenUnused) {
        tree.unlock();
        delete this;
    }
}

void LocalResource::releaseWhenUnused()
{
    if (m_pins.load() == 0)
        delete this;
    else
        m_releaseWhenUnused = true;
}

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

qint64 LocalResource::estimatedCost()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    qint64 cost = nodeOverhead;
    const std::initializer_list<const QString *> texts{&m_path,      &m_name,  &m_etag,         &m_contentType, &m_storageId,
                                                       &m_uniqueKey, &m_query, &m_absolutePath, &m_link};
    for (const QString *text : texts)
        cost += textCost(*text);
    cost += textCost(m_file.treePath());
    cost += 2 * textCost(m_absolutePath); // the backend's file and file info
    cost += variantCost(m_customAttributes) + variantCost(m_linkData);
    return cost;
}

void LocalResource::updateCacheCost()
{
    if (m_parent && !m_underInstance)
        NodeCacheList::resize(this, estimatedCost());
}

void LocalResource::trimCache()
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    NodeCacheList::trim(m_treeLock);
}

QString LocalResource::query() const
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_query;
}

QString LocalResource::computeETag()
{
    return makeETag(true, m_absolutePath + m_query, m_lastModDate.toString(), contentSize());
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

// The file-system work runs under the node's I/O lock only: the attributes are read first and
// then stored under the node's lock for a moment, so nobody else waits for the disk.
void LocalResource::load()
{
    std::lock_guard<std::mutex> io(m_ioLock);
    loadUnderIo();
}

void LocalResource::loadUnderIo()
{
    m_file.attach(this);
    const bool memory = [this] {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        return m_contentKind == 2;
    }();
    if (memory)
        m_memory->attach(this);
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        m_etag = computeETag();
    }
    m_loaded.store(true);
    updateCacheCost();
}

void LocalResource::ensureLoaded()
{
    std::lock_guard<std::mutex> io(m_ioLock);
    if (!isLoaded())
        loadUnderIo();
}

void LocalResource::reload(bool force)
{
    std::lock_guard<std::mutex> io(m_ioLock);
    reloadUnderIo(force);
}

void LocalResource::reloadUnderIo(bool force)
{
    int kind = 1;
    bool exists = false;
    QDateTime cachedModified;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        kind = m_contentKind;
        exists = m_exists;
        cachedModified = m_lastModDate;
    }
    if (!force && isLoaded() && kind == 1)
        m_loaded.store(m_file.lastModified() == cachedModified);
    if (!force && isLoaded() && exists)
        return;
    if (kind == 2) {
        m_file.attach(this);
        m_memory->attach(this);
    } else {
        m_file.reload(this);
    }
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        m_etag = computeETag();
    }
    m_loaded.store(true);
    updateCacheCost();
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
    if (m_permanent)
        return false;
    m_deleted.store(true);
    clearChildren();
    std::lock_guard<std::recursive_mutex> locker(m_lock);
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
    reload(true);
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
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

QString LocalResource::childLocalPath(const QString &name) const
{
    return m_absolutePath + QDir::separator() + name;
}

LocalResource *LocalResource::makeChild(const QString &name, const QString &query)
{
    auto *child = new LocalResource(childLocalPath(name), name, query, false, this);
    if (!child->m_file.isContained()) {
        child->m_deleted.store(true);
        delete child;
        return nullptr;
    }
    return child;
}

LocalResource *LocalResource::pinnedChild(const QString &name)
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    LocalResource *child = m_children.value(name);
    if (child)
        child->pin();
    return child;
}

void LocalResource::insertChild(const QString &name, LocalResource *child)
{
    m_children.insert(name, child);
    if (!m_instance && !m_underInstance)
        NodeCacheList::add(child, child->estimatedCost());
}

LocalResource *LocalResource::buildChild(const QString &name, bool load)
{
    LocalResource *made = makeChild(name, QString());
    if (!made)
        return nullptr;
    if (load)
        made->load();
    std::unique_lock<std::recursive_mutex> tree(*m_treeLock);
    if (LocalResource *existing = m_children.value(name)) {
        // Another request made it meanwhile: theirs stays, so that there is one node per item.
        existing->pin();
        tree.unlock();
        made->m_deleted.store(true);
        delete made;
        return existing;
    }
    insertChild(name, made);
    made->pin();
    return made;
}

CloudResource *LocalResource::findChild(const QStringList &parts, bool create)
{
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    LocalResource *node = this;
    {
        PinnedPath path(this);
        for (const QString &name : parts) {
            LocalResource *child = node->pinnedChild(name);
            if (!child && !create)
                return nullptr;
            if (!child)
                child = node->buildChild(name, true);
            if (!child)
                return nullptr;
            path.push(child);
            node = child;
        }
        if (!node->exists() || !node->isLoaded())
            node->load();
        // While the path is still pinned: what is handed back survives this trim.
        trimCache();
    }
    return node;
}

CloudResource *LocalResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    Q_UNUSED(create)
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    LocalResource *instance = nullptr;
    {
        // Walked with pins, not locks: everything that reads the disk below runs while other
        // requests go on through the tree.
        PinnedPath path(this);
        LocalResource *node = this;
        int walked = 0;
        for (const QString &name : parts) {
            LocalResource *child = node->pinnedChild(name);
            if (!child && walked == parts.size() - 1)
                break; // the item itself is made as an instance below
            if (!child)
                child = node->buildChild(name, false);
            if (!child)
                return nullptr;
            path.push(child);
            node = child;
            ++walked;
        }
        if (walked == parts.size()) {
            instance = new LocalResource(node, query);
        } else {
            instance = node->makeChild(parts.last(), query);
            if (!instance)
                return nullptr;
            // An instance outlives nothing it points at: it keeps its own copy of what it needs.
            instance->m_parent = nullptr;
        }
        instance->ensureLoaded();
        node->registerInstance(instance);
        trimCache();
    }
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
    m_hasLink.store(!m_link.isEmpty());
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
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    LocalResource *child = m_children.value(name);
    // One that a request is inside goes with a later listing.
    if (!child || child->isPinnedBelow())
        return false;
    m_children.remove(name);
    child->m_deleted.store(true);
    child->clearChildren();
    delete child;
    return true;
}

bool LocalResource::clearChildren()
{
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    QList<LocalResource *> children;
    for (auto it = m_children.begin(); it != m_children.end();) {
        // A node a request is inside stays until the request is done with it.
        if (it.value()->isPinnedBelow()) {
            ++it;
            continue;
        }
        children.append(it.value());
        it = m_children.erase(it);
    }
    for (LocalResource *child : qAsConst(children)) {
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
        m_hasLink.store(false);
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
        else if (key == keyLink) {
            m_link = value.toString();
            m_hasLink.store(!m_link.isEmpty());
        }
        else if (key == keyLinkData)
            m_linkData = value.toHash();
    }
    m_etag = computeETag();
    applyPathRules();
}

void LocalResource::updateChildren(const ChildAttributes &listing)
{
    // Known children take the listed attributes under the tree lock (memory only); new ones are
    // made outside it and registered after, unless another request made them meanwhile.
    QStringList missing;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        for (auto it = listing.constBegin(); it != listing.constEnd(); ++it) {
            if (LocalResource *child = m_children.value(it.key()))
                child->setAttributes(it.value());
            else if (PathGuard::isSafeName(it.key()))
                missing.append(it.key());
        }
    }
    QList<LocalResource *> made;
    made.reserve(missing.size());
    for (const QString &name : qAsConst(missing)) {
        // The listing holds only entries that stay inside and has their attributes already.
        auto *child = new LocalResource(childLocalPath(name), name, QString(), false, this, QString(), false);
        child->setAttributes(listing.value(name));
        made.append(child);
    }
    QList<LocalResource *> surplus;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        for (LocalResource *child : qAsConst(made)) {
            if (m_children.contains(child->m_name))
                surplus.append(child);
            else
                insertChild(child->m_name, child);
        }
        const QStringList names = m_children.keys();
        for (const QString &name : names) {
            if (!listing.contains(name) && !m_children.value(name)->isPermanent())
                removeChild(name);
        }
    }
    for (LocalResource *child : qAsConst(surplus)) {
        child->m_deleted.store(true);
        delete child;
    }
    if (!m_instance && !m_underInstance)
        trimCache();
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
    std::lock_guard<std::mutex> io(m_ioLock);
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
    if (!PathGuard::isSafeName(name))
        return;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        if (m_children.contains(name))
            return;
    }
    // A fixed child is placed by the program, not by a request: it is its own boundary.
    auto *child = new LocalResource(localPath, name, QString(), true, this,
                                    PathGuard::realPath(QFileInfo(localPath).absoluteFilePath()));
    std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
    if (m_children.contains(name)) {
        child->m_deleted.store(true);
        delete child;
        return;
    }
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
