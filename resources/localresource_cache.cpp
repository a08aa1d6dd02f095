// The node cache: a process-wide list of tree nodes that nothing needs at the moment, with
// an estimated cost per node, trimmed least recently used first when over its budget.

#include "localresource_p.h"

#include "nodecache.h"

#include <chrono>
#include <limits>

#include <malloc.h>

using LocalResourceShared::instanceRegistry;

namespace {

std::atomic<qint64> cacheBudget{NodeCache::DefaultBudget};
std::atomic<qint64> cacheUsage{0};
std::atomic<int> cacheCount{0};
std::atomic<qint64> cacheDropped{0};

// What a node costs besides its texts: the object with its file backend, the Qt private parts
// behind the backend (its device, file and file info), and the allocator's share. Measured as
// resident memory per node (bench_treewalk --calibrate); counting more than that keeps the
// cache below its budget for nothing.
constexpr qint64 nodeOverhead = qint64(sizeof(LocalResource)) + 560;
// A node served from memory holds a memory backend too, with its buffer, their private parts
// and the content.
constexpr qint64 memoryBackendOverhead = qint64(sizeof(MemFileBackend)) + 650;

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

// The allocator keeps what dropped nodes leave behind for later allocations, scattered between
// pages still in use, and resident memory would stay at its peak however many nodes go. Once
// enough has been dropped it is asked to hand free pages back: at most once a second, as that
// walks the whole heap, and never under a lock that a request waits for.
constexpr qint64 trimAfterBytes = 4 * 1024 * 1024;
constexpr qint64 trimIntervalMsecs = 1000;
std::atomic<qint64> droppedSinceTrim{0};
std::atomic<qint64> lastTrimMsecs{std::numeric_limits<qint64>::min() / 2};

qint64 steadyMsecs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void giveBackFreedMemory(qint64 dropped)
{
    // A small budget drops little at a time: an eighth of it is enough then.
    const qint64 enough = qMin(trimAfterBytes, qMax<qint64>(cacheBudget.load() / 8, 64 * 1024));
    if ((droppedSinceTrim += dropped) < enough)
        return;
    const qint64 now = steadyMsecs();
    qint64 last = lastTrimMsecs.load();
    if (now - last < trimIntervalMsecs || !lastTrimMsecs.compare_exchange_strong(last, now))
        return;
    droppedSinceTrim.store(0);
    ::malloc_trim(0);
}

} // namespace

std::mutex &NodeCacheList::lock()
{
    static std::mutex mutex;
    return mutex;
}

LocalResource *&NodeCacheList::head()
{
    static LocalResource *node = nullptr;
    return node;
}

LocalResource *&NodeCacheList::tail()
{
    static LocalResource *node = nullptr;
    return node;
}

void NodeCacheList::unlink(LocalResource *node)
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

void NodeCacheList::linkFront(LocalResource *node)
{
    node->m_lruPrev = nullptr;
    node->m_lruNext = head();
    if (head())
        head()->m_lruPrev = node;
    head() = node;
    if (!tail())
        tail() = node;
}

void NodeCacheList::add(LocalResource *node, qint64 cost)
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

void NodeCacheList::remove(LocalResource *node)
{
    std::lock_guard<std::mutex> locker(lock());
    if (!node->m_cached)
        return;
    unlink(node);
    node->m_cached = false;
    cacheUsage -= node->m_cacheCost;
    --cacheCount;
}

void NodeCacheList::touch(LocalResource *node)
{
    std::lock_guard<std::mutex> locker(lock());
    if (!node->m_cached || head() == node)
        return;
    unlink(node);
    linkFront(node);
}

void NodeCacheList::resize(LocalResource *node, qint64 cost)
{
    std::lock_guard<std::mutex> locker(lock());
    if (!node->m_cached)
        return;
    cacheUsage += cost - node->m_cacheCost;
    node->m_cacheCost = cost;
}

qint64 NodeCacheList::trim(std::recursive_mutex *tree)
{
    if (cacheUsage.load() <= cacheBudget.load())
        return 0;
    QList<LocalResource *> dropped;
    qint64 droppedCost = 0;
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
                    droppedCost += node->m_cacheCost;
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
    return droppedCost;
}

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
    if (m_memory)
        cost += memoryBackendOverhead + m_memory->content().size();
    return cost;
}

void LocalResource::updateCacheCost()
{
    if (m_parent && !m_underInstance)
        NodeCacheList::resize(this, estimatedCost());
}

void LocalResource::trimCache()
{
    qint64 dropped = 0;
    {
        std::lock_guard<std::recursive_mutex> tree(*m_treeLock);
        dropped = NodeCacheList::trim(m_treeLock);
    }
    if (dropped > 0)
        giveBackFreedMemory(dropped);
}
