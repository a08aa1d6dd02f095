/*
 * Keeps the listing of the "shared" folder in two maps under one mutex: one from linked item path
 * to display name, and one from display name to a shared pointer that holds the resolved item.
 * updateChildren fills the maps from the link store. It resolves new paths through the host
 * outside the lock, checks each against its recorded file, then drops paths that are no longer
 * linked; dropShare drops the paths of one share. A lookup takes the first name below the folder
 * and either returns that entry's item or walks into it. The shared pointers free only per-request
 * instances, so an entry dropped during a request lives on until that request lets go of it.
 */
#include "sharedresource.h"

#include "hostresource.h"
#include "pathguard.h"
#include "resourcelinks.h"

#include <QDir>

namespace {

QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Frees only per-request instances; a node that belongs to the tree is left alone. A null pointer
// is ignored.
void release(CloudResource *resource)
{
    if (resource && resource->isInstance())
        delete resource;
}

// Every entry is wrapped with this deleter, so dropping it from the maps never deletes a tree
// node.
std::shared_ptr<CloudResource> held(CloudResource *resource)
{
    return std::shared_ptr<CloudResource>(resource, release);
}

} // namespace

// The host's node has the fixed path "/shared" and the name "shared"; its maps stay empty until
// refresh or updateChildren runs.
SharedResource::SharedResource(HostResource *host)
    : LocalResource(QStringLiteral("/shared"), QStringLiteral("shared"), QString(), true, nullptr)
    , m_host(host)
{
}

SharedResource::SharedResource(SharedResource *source, HostResource *host)
    : LocalResource(source, QString())
    , m_host(host)
{
    setAttributes(source->attributes());
    // updateChildren ignores the listing it is passed and reads the link store itself, so this
    // instance builds its own entries instead of reusing the source's.
    updateChildren(source->childrenAttributes());
}

SharedResource::~SharedResource()
{
    // Clearing under the lock releases this node's hold on every entry; an instance is deleted
    // only once no request still holds it.
    std::lock_guard<std::mutex> maps(m_mapLock);
    m_entries.clear();
    m_displayNames.clear();
}

SharedResource::Entry SharedResource::entry(const QString &displayName)
{
    std::lock_guard<std::mutex> maps(m_mapLock);
    return m_entries.value(displayName);
}

QStringList SharedResource::childNames()
{
    std::lock_guard<std::mutex> maps(m_mapLock);
    return m_entries.keys();
}

CloudResource *SharedResource::findChild(const QStringList &parts, bool create)
{
    // Any name that PathGuard::areSafeNames rejects ends the lookup with null before the maps are
    // read.
    if (parts.isEmpty() || !PathGuard::areSafeNames(parts))
        return nullptr;
    // This copy of the shared pointer keeps the item alive for the rest of the call, even if
    // another thread drops the entry meanwhile.
    const Entry item = entry(parts.first());
    if (!item)
        return nullptr;
    // A single name gives the linked item itself; more names are looked up below it, so ["N", "a",
    // "b"] asks N's item for ["a", "b"].
    if (parts.size() == 1)
        return item.get();
    return item->findChild(parts.mid(1), create);
}

CloudResource *SharedResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    if (parts.isEmpty() || !PathGuard::areSafeNames(parts))
        return nullptr;
    Entry item;
    QString itemPath;
    {
        std::lock_guard<std::mutex> maps(m_mapLock);
        item = m_entries.value(parts.first());
        if (!item)
            return nullptr;
        // The reverse lookup from display name to linked path runs under the same lock as the
        // entry lookup, so the two always agree.
        itemPath = m_displayNames.key(parts.first());
    }
    if (parts.size() > 1)
        return item->openInstance(parts.mid(1), query, create);
    // A bare display name is reopened through the host by its real path, e.g. "/s/dir/f" becomes
    // ["s", "dir", "f"]; the caller gets a fresh instance rather than the shared entry.
    return m_host->openInstance(splitPath(itemPath), query, create);
}

void SharedResource::refresh()
{
    // First recomputes this folder's own figures from the host, then rebuilds the entries from the
    // link store.
    setAttributes(attributes());
    updateChildren(ChildAttributes());
}

// Neither the tree lock nor the map lock is held while the store is asked or a linked item is
// resolved: both read the disk or wait for another thread.
void SharedResource::updateChildren(const ChildAttributes &)
{
    // Each pair holds a linked item path and the file path recorded for it.
    const QList<QPair<QString, QString>> links = ResourceLinks::sharedLinkFiles();
    QStringList linked;
    QHash<QString, QString> files;
    linked.reserve(links.size());
    for (const auto &link : links) {
        linked.append(link.first);
        files.insert(link.first, link.second);
    }

    // Only paths not yet in the map are resolved, so a known path keeps its display name across
    // refreshes.
    QStringList fresh;
    {
        std::lock_guard<std::mutex> maps(m_mapLock);
        for (const QString &itemPath : qAsConst(linked)) {
            if (!m_displayNames.contains(itemPath))
                fresh.append(itemPath);
        }
    }
    QList<QPair<QString, Entry>> resolved;
    QList<Entry> surplus; // released after the map lock
    for (const QString &itemPath : qAsConst(fresh)) {
        CloudResource *item = m_host->openInstance(splitPath(itemPath), QString(), false);
        // The path alone is not enough: a share removed and another folder shared
        // under its name would hand this link another folder's file.
        auto *local = dynamic_cast<LocalResource *>(item);
        // An item is kept only if it is not the host itself, exists, is a local item, and its
        // cleaned absolute path equals the cleaned recorded path; for example, "/d/./f" matches
        // "/d/f".
        if (!item || item == m_host || !item->exists() || !local ||
            QDir::cleanPath(local->absoluteFilePath()) != QDir::cleanPath(files.value(itemPath))) {
            if (item != m_host)
                release(item);
            continue;
        }
        resolved.append({itemPath, held(item)});
    }

    std::lock_guard<std::mutex> maps(m_mapLock);
    for (const auto &entry : qAsConst(resolved)) {
        // Another updateChildren call may map the same path between the two locked sections. The
        // extra resolution then goes into surplus, which is declared before the guard and so is
        // destroyed after the lock is released.
        if (m_displayNames.contains(entry.first)) {
            surplus.append(entry.second); // another request resolved it meanwhile
            continue;
        }
        QString displayName = entry.second->name();
        int counter = 1;
        // A display name is the item's own name plus suffixes until it is free. With "N" and "N-1"
        // taken, a third item named N tries "N-1", which is taken, and ends as "N-1-2".
        while (m_entries.contains(displayName))
            displayName = QStringLiteral("%1-%2").arg(displayName).arg(counter++);
        m_displayNames.insert(entry.first, displayName);
        m_entries.insert(displayName, entry.second);
    }
    const QStringList known = m_displayNames.keys();
    // Paths gone from the store lose their entries, which frees their display names for later
    // items.
    for (const QString &itemPath : known) {
        if (!linked.contains(itemPath))
            dropEntry(itemPath);
    }
}

// The caller must hold m_mapLock; both maps lose the path together.
void SharedResource::dropEntry(const QString &itemPath)
{
    const QString displayName = m_displayNames.take(itemPath);
    m_entries.remove(displayName);
}

void SharedResource::dropShare(const QString &shareName)
{
    // The slashes on both sides let share "a" match "/a/b.jpg" but not "/ab/c".
    const QString prefix = QLatin1Char('/') + shareName + QLatin1Char('/');
    std::lock_guard<std::mutex> maps(m_mapLock);
    const QStringList known = m_displayNames.keys();
    for (const QString &itemPath : known) {
        if (itemPath.startsWith(prefix))
            dropEntry(itemPath);
    }
}

ChildAttributes SharedResource::childrenAttributes()
{
    // The map is copied under the lock and each item is asked outside it; the copied pointers keep
    // every item alive while its attributes are read.
    QMap<QString, Entry> entries;
    {
        std::lock_guard<std::mutex> maps(m_mapLock);
        entries = m_entries;
    }
    ChildAttributes result;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        result.insert(it.key(), it.value()->attributes());
    return result;
}

AttributeMap SharedResource::attributes()
{
    // Every figure comes from the host. bytesUsed is the total minus the available space and never
    // goes negative: 100 total and 30 available give 70, while 30 total and 100 available give 0.
    const qint64 total = m_host->bytesTotal();
    const qint64 available = m_host->bytesAvailable();
    return AttributeMap{
        {QStringLiteral("size"), m_host->size()},
        {QStringLiteral("lastModDate"), m_host->lastModDate()},
        {QStringLiteral("createdDate"), m_host->createdDate()},
        {QStringLiteral("lastReadDate"), m_host->lastReadDate()},
        {QStringLiteral("contentType"), QStringLiteral("inode/directory")},
        {QStringLiteral("exists"), true},
        {QStringLiteral("isReadable"), true},
        {QStringLiteral("isWritable"), false},
        {QStringLiteral("parentExists"), true},
        {QStringLiteral("isDir"), true},
        {QStringLiteral("isFile"), false},
        {QStringLiteral("isExecutable"), true},
        {QStringLiteral("blockSize"), blockSize()},
        {QStringLiteral("bytesAvailable"), available},
        {QStringLiteral("bytesFree"), m_host->bytesFree()},
        {QStringLiteral("bytesTotal"), total},
        {QStringLiteral("bytesUsed"), total > available ? total - available : qint64(0)},
        {QStringLiteral("nlink"), quint32(m_host->size())},
        {QStringLiteral("storageID"), m_host->storageId()},
    };
}
