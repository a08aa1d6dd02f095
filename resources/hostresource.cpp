/*
 * Extends the root resource with a host name and a "shared" folder. Paths whose first element is
 * "shared" go to the SharedResource member after it is refreshed; all others go to RootResource.
 * The shared folder is given the same recursive mutex that guards the share map, so both work
 * under one tree lock. Methods that only touch memory hold that lock for their whole run, while
 * childrenAttributes pins shares under the lock and loads them after releasing it.
 */
#include "hostresource.h"

#include "pathguard.h"

#include <QDir>

HostResource::HostResource(const QString &hostName, const QString &documentRoot, const QString &theme)
    : RootResource(documentRoot, theme)
    , m_hostName(hostName)
    , m_shared(this)
{
    // Done before any other use of m_shared, so the shared folder locks with the host's own mutex.
    m_shared.setTreeLock(&m_lock);
}

// The shared folder goes before the shares (members before the base), so its entries, which
// are instances below the shares, are released while their nodes still exist.
HostResource::~HostResource() = default;

// "shared" reads the link store and resolves linked items: none of it under the lock.
CloudResource *HostResource::findChild(const QStringList &parts, bool create)
{
    // "shared/a/b" reaches the shared folder as "a/b", and a bare "shared" returns the folder
    // itself. create is not passed on, so nothing is created below "shared" through this call.
    if (!parts.isEmpty() && parts.first() == QLatin1String("shared")) {
        m_shared.refresh();
        if (parts.size() == 1)
            return &m_shared;
        return m_shared.findChild(parts.mid(1), false);
    }
    return RootResource::findChild(parts, create);
}

CloudResource *HostResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    if (!parts.isEmpty() && parts.first() == QLatin1String("shared")) {
        m_shared.refresh();
        if (parts.size() == 1) {
            // Unlike findChild, a bare "shared" opens a new SharedResource over m_shared,
            // refreshed before it is returned. Deeper paths keep the caller's create flag.
            auto *instance = new SharedResource(&m_shared, this);
            instance->refresh();
            return instance;
        }
        return m_shared.openInstance(parts.mid(1), query, create);
    }
    return RootResource::openInstance(parts, query, create);
}

bool HostResource::clearChildren()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    for (LocalResource *share : qAsConst(m_shares))
        share->clearChildren(); // memory only: the same lock guards the shares' maps
    return true;
}

AttributeMap HostResource::attributes()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // Each total is read once, so bytesUsed comes from the same two numbers that are reported. It
    // is 0 whenever available is at least total.
    const qint64 total = bytesTotal();
    const qint64 available = bytesAvailable();
    return AttributeMap{
        {QStringLiteral("size"), size()},
        {QStringLiteral("lastModDate"), m_lastModDate},
        {QStringLiteral("createdDate"), m_createdDate},
        {QStringLiteral("lastReadDate"), m_lastReadDate},
        {QStringLiteral("contentType"), QStringLiteral("desktop")},
        {QStringLiteral("exists"), true},
        {QStringLiteral("isReadable"), true},
        {QStringLiteral("isWritable"), false},
        {QStringLiteral("parentExists"), true},
        {QStringLiteral("isDir"), true},
        {QStringLiteral("isFile"), false},
        {QStringLiteral("isExecutable"), true},
        {QStringLiteral("blockSize"), blockSize()},
        {QStringLiteral("bytesAvailable"), available},
        {QStringLiteral("bytesFree"), bytesFree()},
        {QStringLiteral("bytesTotal"), total},
        {QStringLiteral("bytesUsed"), total > available ? total - available : qint64(0)},
        {QStringLiteral("nlink"), quint32(m_shares.size())},
        {QStringLiteral("storageID"), QString::fromLatin1(m_hostName.toUtf8().toBase64())},
    };
}

ChildAttributes HostResource::childrenAttributes()
{
    // Shares are copied out and pinned under the lock, then loaded and asked for attributes after
    // it is released. Each is unpinned after use, in step with releaseWhenUnused in removeShare.
    QList<QPair<QString, LocalResource *>> shares;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        for (auto it = m_shares.constBegin(); it != m_shares.constEnd(); ++it) {
            it.value()->pin();
            shares.append({it.key(), it.value()});
        }
    }
    ChildAttributes result;
    for (const auto &share : qAsConst(shares)) {
        share.second->ensureLoaded();
        result.insert(share.first, share.second->attributes());
        share.second->unpin();
    }
    return result;
}

void HostResource::removeShare(const QString &name)
{
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        // The share leaves the shared folder and the map under one lock. It is handed to
        // releaseWhenUnused rather than deleted, since childrenAttributes may still hold it
        // pinned.
        m_shared.dropShare(name);
        if (LocalResource *share = m_shares.take(name))
            share->releaseWhenUnused();
    }
    // Refreshed after the lock is released, like the other refresh calls here.
    m_shared.refresh();
}

void HostResource::addThemeFile(const QString &name, const QString &path)
{
    m_theme.addFixedChild(name, path);
}

QString HostResource::remotePathFor(const QString &localPath)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // The first share in the map's iteration order that contains the path wins.
    for (auto it = m_shares.constBegin(); it != m_shares.constEnd(); ++it) {
        const QString root = it.value()->absoluteFilePath();
        // A whole path element must match: "/data/music2" is not inside "/data/music".
        if (localPath != root && !localPath.startsWith(root + QLatin1Char('/')))
            continue;
        // On host "h" with share "music" rooted at /data/music, /data/music/a/b.mp3 gives
        // "/h/music/a/b.mp3", and the root itself gives "/h/music/".
        QString remainder = QDir::fromNativeSeparators(localPath.mid(root.size()));
        while (remainder.startsWith(QLatin1Char('/')))
            remainder.remove(0, 1);
        return QStringLiteral("/%1/%2/%3").arg(m_hostName, it.key(), remainder);
    }
    return QString();
}
