/*
 * Serves "/" of the tree. The root owns a name-keyed set of share folders. A theme folder is
 * reached by "customtheme", and a document root by any other first name. All of them use the
 * root's recursive mutex as their tree lock. Lookups check names with PathGuard, pin the matching
 * share under the lock, walk into it without the lock and then unpin it. Dates and volume figures
 * are gathered over the shares.
 */
#include "rootresource.h"

#include "pathguard.h"

#include <QFileInfo>
#include <QUuid>

// Each root gets a fresh random key. The first refresh runs only after both children use the
// shared lock.
RootResource::RootResource(const QString &documentRoot, const QString &theme)
    : m_uniqueKey(QUuid::createUuid().toString())
    , m_documentRoot(documentRoot, QStringLiteral("/"), QString(), true, nullptr)
    , m_theme(theme, QStringLiteral("/"), QString(), true, nullptr)
{
    m_documentRoot.setTreeLock(&m_lock);
    m_theme.setTreeLock(&m_lock);
    rootRefresh();
}

// The root owns its shares and deletes them here; clearChildren instead lets them go once unused.
RootResource::~RootResource()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    qDeleteAll(m_shares);
    m_shares.clear();
}

QString RootResource::etag()
{
    // Apart from fixed arguments, the tag depends only on lastModDate, so it changes when
    // rootRefresh sets a later date.
    return makeETag(true, QStringLiteral("/"), lastModDate().toString(), 4096);
}

QString RootResource::lastModifiedText()
{
    return httpDate(lastModDate());
}

QString RootResource::contentType()
{
    return QStringLiteral("httpd/unix-directory");
}

QStringList RootResource::childNames()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_shares.keys();
}

void RootResource::refresh()
{
    rootRefresh();
}

void RootResource::invalidateParent()
{
    rootRefresh();
}

void RootResource::rootRefresh()
{
    // The document root lives as long as the root: it is read without the lock.
    m_documentRoot.refresh();
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // Takes the latest change and read dates and the earliest creation date over all shares. The
    // change date starts at now and the read date at the epoch, so with no shares they stay at
    // those values.
    m_lastModDate = QDateTime::currentDateTime();
    m_lastReadDate = QDateTime::fromMSecsSinceEpoch(0);
    m_createdDate = QDateTime::currentDateTime();
    for (LocalResource *share : qAsConst(m_shares)) {
        const QDateTime modified = share->lastModDate();
        const QDateTime read = share->lastReadDate();
        const QDateTime created = share->createdDate();
        if (modified > m_lastModDate)
            m_lastModDate = modified;
        if (read > m_lastReadDate)
            m_lastReadDate = read;
        if (created < m_createdDate)
            m_createdDate = created;
    }
}

LocalResource *RootResource::pinnedShare(const QString &name)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    // The share is pinned while the lock is held, so clearChildren cannot let it go before the
    // caller unpins it.
    LocalResource *share = m_shares.value(name);
    if (share)
        share->pin();
    return share;
}

// The lock is held only to find the share: the walk below it takes its own locks and pins,
// and a share removed meanwhile goes when the request is done with it.
CloudResource *RootResource::findChild(const QStringList &parts, bool create)
{
    // Names are checked before any lookup, so ".." or a name with "/" finds nothing. Shares are
    // tried first, so a share called "customtheme" hides the theme, and the document root gets the
    // whole path.
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    if (parts.isEmpty())
        return this;
    const QString first = parts.first();
    if (LocalResource *share = pinnedShare(first)) {
        CloudResource *found = share->findChild(parts.mid(1), create);
        share->unpin();
        return found;
    }
    if (first == QLatin1String("customtheme"))
        return m_theme.findChild(parts.mid(1), false);
    return m_documentRoot.findChild(parts, false);
}

CloudResource *RootResource::openInstance(const QStringList &parts, const QString &query, bool create)
{
    if (!PathGuard::areSafeNames(parts))
        return nullptr;
    if (parts.isEmpty())
        return this;
    const QString first = parts.first();
    if (LocalResource *share = pinnedShare(first)) {
        CloudResource *found = share->openInstance(parts.mid(1), query, create);
        share->unpin();
        return found;
    }
    if (first == QLatin1String("customtheme"))
        return m_theme.openInstance(parts.mid(1), query, create);
    return m_documentRoot.openInstance(parts, query, create);
}

// Shares are not deleted here; each one is released once no request holds it.
bool RootResource::clearChildren()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    for (LocalResource *share : qAsConst(m_shares))
        share->releaseWhenUnused();
    m_shares.clear();
    return true;
}

QDateTime RootResource::createdDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_createdDate;
}

QDateTime RootResource::lastModDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_lastModDate;
}

QDateTime RootResource::lastReadDate()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return m_lastReadDate;
}

QUrl RootResource::url(const QUrl &base)
{
    QUrl result = base;
    result.setPath(QStringLiteral("/"));
    return result;
}

// Prefers the document root's block size, then the first share's, then 512.
quint32 RootResource::blockSize()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_documentRoot.exists())
        return m_documentRoot.blockSize();
    if (!m_shares.isEmpty())
        return m_shares.first()->blockSize();
    return 512;
}

// Counts each share volume once by storageId: two shares on one 500 GB disk add 500 GB, not 1000.
qint64 RootResource::volumeSum(qint64 (CloudResource::*figure)())
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    qint64 sum = m_documentRoot.exists() ? (m_documentRoot.*figure)() : 0;
    QStringList volumesSeen;
    for (LocalResource *share : qAsConst(m_shares)) {
        const QString volume = share->storageId();
        if (volumesSeen.contains(volume))
            continue;
        volumesSeen.append(volume);
        sum += (share->*figure)();
    }
    return sum;
}

qint64 RootResource::bytesAvailable()
{
    return volumeSum(&CloudResource::bytesAvailable);
}

qint64 RootResource::bytesFree()
{
    return volumeSum(&CloudResource::bytesFree);
}

qint64 RootResource::bytesTotal()
{
    return volumeSum(&CloudResource::bytesTotal);
}

qint64 RootResource::bytesUsed()
{
    // Clamped at zero so that differing sums never give a negative count.
    const qint64 used = bytesTotal() - bytesAvailable();
    return used > 0 ? used : 0;
}

quint32 RootResource::nlink()
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    return quint32(m_shares.size() + 2);
}

void RootResource::setOwnerTag(const QString &tag)
{
    CloudResource::setOwnerTag(tag);
    m_documentRoot.setOwnerTag(tag);
}

void RootResource::addShare(const QString &name, const QString &localPath)
{
    // The name is checked, the share is made outside the lock, then the name is checked again.
    // When two calls add the same name at once, the first one inserted stays and the other is
    // deleted.
    if (!PathGuard::isSafeName(name))
        return;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        if (m_shares.contains(name))
            return;
    }
    // Made from the disk outside the lock. Permanent: a remote remove of the share itself must
    // not delete the user's folder.
    auto *share = new LocalResource(localPath, name, QString(), true, nullptr);
    share->setTreeLock(&m_lock);
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    if (m_shares.contains(name)) {
        delete share;
        return;
    }
    m_shares.insert(name, share);
}

QList<QPair<QString, QString>> RootResource::shareFolders() const
{
    // Returns a snapshot of (name, folder) pairs, so callers can resolve paths after the lock is
    // released.
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    QList<QPair<QString, QString>> result;
    for (auto it = m_shares.constBegin(); it != m_shares.constEnd(); ++it)
        result.append({it.key(), it.value()->absoluteFilePath()});
    return result;
}

// Example: ["music", "a", "b.mp3"] with the share at "/srv/music" gives "/srv/music/a/b.mp3", if
// its real path stays inside the share's real path. An unknown share, an unsafe name or an escape
// through a link gives "/".
QString RootResource::localPathFor(const QStringList &parts)
{
    const QString none = QStringLiteral("/");
    if (parts.isEmpty())
        return none;
    QString root;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        LocalResource *share = m_shares.value(parts.first());
        if (!share)
            return none;
        root = share->absoluteFilePath();
    }
    const QStringList below = parts.mid(1);
    if (!PathGuard::areSafeNames(below))
        return none;
    const QString result = root + QLatin1Char('/') + below.join(QLatin1Char('/'));
    const QString realRoot = PathGuard::realPath(root);
    if (!PathGuard::staysInside(result, realRoot))
        return none;
    return result;
}

BeneathOpener RootResource::openerFor(const QStringList &parts)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    LocalResource *share = parts.isEmpty() ? nullptr : m_shares.value(parts.first());
    return share ? share->opener() : BeneathOpener();
}

bool RootResource::holdsShareRoot(const QString &localPath)
{
    // Only the folder part is resolved, so a link named by localPath is judged as the link itself.
    // The result is true when localPath is a share's folder or one of its ancestors: "/srv" holds
    // the share at "/srv/music".
    const QFileInfo item(localPath);
    const QString folder = PathGuard::realPath(item.absolutePath());
    if (folder.isEmpty() || item.fileName().isEmpty())
        return false;
    const QString real = folder == QLatin1String("/") ? folder + item.fileName()
                                                      : folder + QLatin1Char('/') + item.fileName();
    const QList<QPair<QString, QString>> shares = shareFolders();
    for (const auto &share : shares) {
        if (PathGuard::isBelowOrAt(PathGuard::realPath(share.second), real))
            return true;
    }
    return false;
}
