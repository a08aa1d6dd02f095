#include "localfilebackend.h"

#include "customattributes.h"
#include "localfileops.h"
#include "mimetypes.h"
#include "pathguard.h"
#include "resourcekeys.h"
#include "resourcelinks.h"
#include "resourcepreview.h"
#include "storageids.h"

#include <QAtomicInt>
#include <QDir>
#include <QDirIterator>
#include <QStorageInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ResourceKeys;

namespace {

QAtomicInt openBackends;

const QString keyItemPath = QStringLiteral("itemPath");
const QString folderType = QStringLiteral("folder");
const QString readmeSuffix = QStringLiteral(".Readme.md");
const QString coverSuffix = QStringLiteral(".cover.jpg");

bool isWritingMode(QIODevice::OpenMode mode)
{
    return mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
}

bool suffixIn(const QFileInfo &item, const QString &classList)
{
    const QString suffix = item.suffix().toLower();
    return !suffix.isEmpty() && classList.contains(suffix);
}

QDateTime createdTime(const QFileInfo &item)
{
    const QDateTime birth = item.birthTime();
    return birth.isValid() ? birth : item.metadataChangeTime();
}

LocalFileBackend::FileTime timeOf(const statx_timestamp &stamp)
{
    return LocalFileBackend::FileTime(qint64(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000);
}

} // namespace

// The local date-times of the file times one listing meets. The entries of a folder often
// share their times (made and written in the same moment, unpacked or copied together), and
// turning a time into local time looks at the time zone each time. Held for one listing only,
// so that a change of zone shows from the next.
class LocalFileBackend::TimeMemo
{
public:
    QDateTime operator()(const FileTime &time)
    {
        if (!time.isRaw())
            return time.toDateTime();
        const qint64 msecs = time.msecsSinceEpoch();
        Slot &slot = m_slots[quint64(msecs) % SlotCount];
        if (!slot.used || slot.msecs != msecs) {
            slot.time = time.toDateTime();
            slot.msecs = msecs;
            slot.used = true;
        }
        return slot.time;
    }

private:
    static constexpr quint64 SlotCount = 64;
    struct Slot
    {
        qint64 msecs = 0;
        bool used = false;
        QDateTime time;
    };
    Slot m_slots[SlotCount];
};

LocalFileBackend::ItemFacts LocalFileBackend::ItemFacts::from(const struct statx &status)
{
    ItemFacts facts;
    facts.exists = true;
    facts.dir = S_ISDIR(status.stx_mode);
    facts.file = S_ISREG(status.stx_mode);
    facts.size = qint64(status.stx_size);
    facts.modified = timeOf(status.stx_mtime);
    facts.read = timeOf(status.stx_atime);
    const bool born = (status.stx_mask & STATX_BTIME) && (status.stx_btime.tv_sec || status.stx_btime.tv_nsec);
    facts.created = timeOf(born ? status.stx_btime : status.stx_ctime);
    return facts;
}

LocalFileBackend::ItemFacts LocalFileBackend::ItemFacts::from(const QFileInfo &item)
{
    ItemFacts facts;
    facts.exists = item.exists();
    if (!facts.exists)
        return facts;
    facts.dir = item.isDir();
    facts.file = item.isFile();
    facts.size = item.size();
    facts.modified = FileTime(item.lastModified());
    facts.read = FileTime(item.lastRead());
    facts.created = FileTime(createdTime(item));
    return facts;
}

LocalFileBackend::ItemFacts LocalFileBackend::ItemFacts::of(const BeneathOpener &opener, const QString &path)
{
    // Built-in resources hold no links and no descriptors: read by name.
    if (opener.isResource() || path.startsWith(QLatin1Char(':')))
        return from(QFileInfo(path));
    struct statx status;
    if (!opener.statusOf(path, &status))
        return ItemFacts();
    return from(status);
}

namespace {

// The entries a folder shows, as a directory iterator filtered on folders, files and drives
// shows them: no hidden names, no special files, no links that lead nowhere. The folder is
// read through a descriptor opened beneath the top folder, and a link among its entries
// counts only when it stays inside.
// `visit` is given each name, an opener anchored at the folder, for what it reads beside it,
// the entry's status, read through the open folder (for a link inside: what it leads to), and
// where the entry lies: the open folder and the entry's name in it (none for built-in ones).
template<typename Visit>
void forEachEntry(const BeneathOpener &opener, const QString &folder, bool readableOnly, Visit visit)
{
    if (opener.isResource()) {
        QDir::Filters filters = QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot;
        if (readableOnly)
            filters |= QDir::Readable;
        QDirIterator it(folder, filters);
        while (it.hasNext()) {
            it.next();
            visit(it.fileName(), opener, LocalFileBackend::ItemFacts::from(it.fileInfo()), -1, nullptr);
        }
        return;
    }
    const int fd = opener.open(folder, O_RDONLY | O_DIRECTORY, BeneathOpener::Directory);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    const BeneathOpener here = opener.anchoredAt(folder, fd);
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue; // ".", ".." and hidden names
        struct statx status;
        if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, BeneathOpener::statusMask(),
                    &status) != 0)
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (S_ISLNK(status.stx_mode) && !here.statusOf(prefix + name, &status))
            continue;
        if (!S_ISDIR(status.stx_mode) && !S_ISREG(status.stx_mode))
            continue;
        if (readableOnly && ::faccessat(fd, entry->d_name, R_OK, 0) != 0)
            continue;
        visit(name, here, LocalFileBackend::ItemFacts::from(status), fd, entry->d_name);
    }
    ::closedir(dir);
}

int entryCount(const BeneathOpener &opener, const QString &folder)
{
    int count = 0;
    forEachEntry(opener, folder, false,
                 [&count](const QString &, const BeneathOpener &, const LocalFileBackend::ItemFacts &, int,
                          const char *) { ++count; });
    return count;
}

QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// "/" and relative texts are what a destination that names no share turns into.
bool isUsableDestination(const QString &destination)
{
    return !destination.isEmpty() && !destination.contains(QChar(0)) && QDir::isAbsolutePath(destination) &&
           QDir::cleanPath(destination) != QLatin1String("/");
}

} // namespace

LocalFileBackend::LocalFileBackend(const QString &localPath, const QString &treePath)
    : m_file(localPath)
    , m_info(localPath)
    , m_storageId(StorageIds::forPath(localPath))
{
    setTreePath(treePath);
}

LocalFileBackend::~LocalFileBackend()
{
    close();
}

void LocalFileBackend::setTreePath(const QString &treePath)
{
    std::lock_guard<std::mutex> locker(m_treePathLock);
    m_treePath = treePath;
}

QString LocalFileBackend::treePath() const
{
    std::lock_guard<std::mutex> locker(m_treePathLock);
    return m_treePath;
}


void LocalFileBackend::setContainment(const BeneathOpener &opener)
{
    m_opener = opener;
    m_containmentRoot = opener.realTop();
}

bool LocalFileBackend::isContained() const
{
    const QString path = m_info.absoluteFilePath();
    if (m_opener.isResource())
        return PathGuard::staysInside(path, m_containmentRoot);
    if (m_opener.reaches(path))
        return true;
    if (errno != ENOENT)
        return false;
    // Not there yet: contained when its folder is, and the name is not a link that leads
    // nowhere (creating through it would make its target).
    QByteArray name;
    const int folder = m_opener.openParent(path, &name);
    if (folder < 0)
        return false;
    struct stat status;
    const bool free = ::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    ::close(folder);
    return free;
}

int LocalFileBackend::openFlags(OpenMode mode)
{
    // Exactly what was asked: content is cut only for Truncate, writes go to the end only for
    // Append. A plain write-only open keeps the bytes it does not overwrite.
    const bool reading = mode & QIODevice::ReadOnly;
    const bool writing = isWritingMode(mode);
    int flags = O_CLOEXEC;
    if (reading && writing)
        flags |= O_RDWR;
    else if (writing)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (writing)
        flags |= O_CREAT;
    if (mode & QIODevice::Truncate)
        flags |= O_TRUNC;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    return flags;
}

bool LocalFileBackend::open(OpenMode mode)
{
    if (m_file.isOpen())
        close();
    m_closeFailed = false;
    if (!(mode & (QIODevice::ReadOnly | QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate))) {
        m_handle = -1;
        return false;
    }
    if (m_file.fileName().startsWith(QLatin1Char(':'))) {
        // Built-in resources: read-only, and no file descriptor behind them.
        if (isWritingMode(mode) || !m_file.open(QIODevice::ReadOnly)) {
            m_handle = -1;
            return false;
        }
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_written = false;
        m_handle = openBackends.fetchAndAddOrdered(1) + 1;
        return true;
    }
    // Opened beneath the top folder, whatever the item became since it was resolved, and
    // only when it is a regular file (a FIFO would block, a device is no file's content).
    const int fd = m_opener.open(m_info.absoluteFilePath(), openFlags(mode), BeneathOpener::RegularFile);
    if (fd < 0) {
        m_handle = -1;
        return false;
    }
    OpenMode fileMode = QIODevice::Unbuffered;
    if (mode & QIODevice::ReadOnly)
        fileMode |= QIODevice::ReadOnly;
    if (isWritingMode(mode))
        fileMode |= QIODevice::WriteOnly;
    if (mode & QIODevice::Append)
        fileMode |= QIODevice::Append;
    // Unbuffered: every write reaches the disk, or fails, before it is answered.
    if (!m_file.open(fd, fileMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        m_handle = -1;
        return false;
    }
    QIODevice::open(fileMode);
    m_written = isWritingMode(mode);
    if (m_written)
        refreshFacts(); // created or cut: the size is what it is now
    m_handle = openBackends.fetchAndAddOrdered(1) + 1;
    return true;
}

void LocalFileBackend::close()
{
    if (m_file.isOpen()) {
        openBackends.fetchAndAddOrdered(-1);
        m_handle = 0;
        bool synced = true;
        if (m_written && m_file.handle() >= 0) {
            refreshFacts();
            // Written pages may still fail on their way to the disk (a full file system under
            // delayed allocation, a network file system): only fsync tells, and a close that
            // is answered OK promises the bytes are there.
            synced = ::fsync(m_file.handle()) == 0;
        }
        m_file.unsetError();
        m_file.close();
        m_closeFailed = !synced || m_file.error() != QFileDevice::NoError;
    }
    QIODevice::close();
}

qint64 LocalFileBackend::size() const
{
    // Facts are read before a node is shared between requests (readFacts()); later looks
    // happen under the node's I/O lock, and the size they found is read here while they run.
    if (!m_factsRead.load())
        refreshFacts();
    // While open, the descriptor knows best: writes change the size as they go.
    struct stat status;
    if (m_file.isOpen() && m_file.handle() >= 0 && ::fstat(m_file.handle(), &status) == 0)
        return qint64(status.st_size);
    return m_size.load();
}

void LocalFileBackend::readFacts()
{
    refreshFacts();
}

void LocalFileBackend::refreshFacts() const
{
    m_info.refresh();
    if (m_file.isOpen() && m_file.handle() >= 0) {
        struct statx status;
        if (::statx(m_file.handle(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, BeneathOpener::statusMask(),
                    &status) == 0) {
            m_facts = ItemFacts::from(status);
            m_size.store(m_facts.size);
            m_factsRead.store(true);
            return;
        }
    }
    m_facts = ItemFacts::of(m_opener, m_info.absoluteFilePath());
    m_size.store(m_facts.size);
    m_factsRead.store(true);
}

QDateTime LocalFileBackend::lastModified() const
{
    return ItemFacts::of(m_opener, m_info.absoluteFilePath()).modified.toDateTime();
}

bool LocalFileBackend::seek(qint64 position)
{
    if (!m_file.isOpen() || !m_file.seek(position))
        return false;
    return QIODevice::seek(position);
}

bool LocalFileBackend::atEnd() const
{
    return m_file.atEnd();
}

QByteArray LocalFileBackend::readAt(qint64 position, qint64 maxLength)
{
    if (!seek(position))
        return QByteArray();
    return read(maxLength);
}

qint64 LocalFileBackend::readData(char *data, qint64 maxLength)
{
    return m_file.read(data, maxLength);
}

qint64 LocalFileBackend::writeData(const char *data, qint64 length)
{
    return m_file.write(data, length);
}

namespace {
LocalFileBackend::ReadHook readHook;
}

void LocalFileBackend::setReadHook(ReadHook hook)
{
    readHook = std::move(hook);
}

bool LocalFileBackend::attach(CloudResource *resource)
{
    if (readHook)
        readHook(m_info.absoluteFilePath());
    refreshFacts();
    resource->setAttributes(itemAttributes(m_info, true));
    return false;
}

bool LocalFileBackend::reload(CloudResource *resource)
{
    attach(resource);
    // A folder that is gone, or now lies outside, has no children to show any more.
    resource->updateChildren(m_facts.dir ? listing() : ChildAttributes());
    return false;
}

void LocalFileBackend::refreshCustomAttributes(CloudResource *resource)
{
    refreshFacts();
    const int entries = m_facts.dir ? entryCount(m_opener, m_info.absoluteFilePath()) : 0;
    resource->setAttributes(
        {{keyCustomAttributes, ResourcePreview::customAttributes(m_info, entries, m_opener)}});
}

QString LocalFileBackend::childLocalPath(const QString &name) const
{
    return m_info.absoluteFilePath() + QDir::separator() + name;
}

bool LocalFileBackend::makeDir()
{
    return m_opener.makeFolder(m_info.absoluteFilePath());
}

AttributeMap LocalFileBackend::itemAttributes(const QFileInfo &item, bool ownItem)
{
    if (!m_factsRead.load())
        refreshFacts();
    return itemAttributes(item, ownItem, m_opener, m_facts);
}

AttributeMap LocalFileBackend::itemAttributes(const QFileInfo &item, bool ownItem, const BeneathOpener &opener,
                                              const ItemFacts &facts, TimeMemo *memo, const EntryPlace *place)
{
    QFileInfo info = item;
    // A listing's entry is new to its QFileInfo, which reads the disk when first asked.
    if (!place && !info.exists())
        info.refresh();
    AttributeMap map;
    int entries = 0;
    QString contentType;
    // Kind, size and dates come from the item reached beneath the top folder: an entry swapped
    // for a link that leads out since it was checked tells nothing of what lies outside.
    if (facts.exists) {
        const bool dir = facts.dir;
        if (dir)
            entries = entryCount(opener, info.absoluteFilePath());
        map.insert(keySize, facts.size);
        if (memo) {
            map.insert(keyLastModDate, (*memo)(facts.modified));
            map.insert(keyCreatedDate, (*memo)(facts.created));
            map.insert(keyLastReadDate, (*memo)(facts.read));
        } else {
            map.insert(keyLastModDate, facts.modified.toDateTime());
            map.insert(keyCreatedDate, facts.created.toDateTime());
            map.insert(keyLastReadDate, facts.read.toDateTime());
        }
        if (!dir)
            contentType = MimeTypes::nameForFile(info, opener);
        map.insert(keyContentType, dir ? folderType : contentType);
        map.insert(keyExists, true);
        // Asked beside the entry through the folder the listing holds open, with the same
        // question the path would be asked; the listing holds only entries found readable so.
        const bool beside = place && place->folderFd >= 0;
        map.insert(keyIsReadable, beside ? true : info.isReadable());
        map.insert(keyIsWritable,
                   beside ? ::faccessat(place->folderFd, place->name, W_OK, 0) == 0 : info.isWritable());
        // A listed entry's folder is the one being listed: no need to ask the disk.
        map.insert(keyParentExists, ownItem ? QFileInfo::exists(info.absolutePath()) : true);
        map.insert(keyIsDir, dir);
        map.insert(keyIsFile, facts.file);
        map.insert(keyIsExecutable,
                   beside ? ::faccessat(place->folderFd, place->name, X_OK, 0) == 0 : info.isExecutable());
        if (ownItem && m_volumeRoot && dir)
            addVolumeFigures(map);
        map.insert(keyNlink, dir ? quint32(entries) : quint32(1));
    } else {
        map.insert(keyExists, false);
        map.insert(keyParentExists, QFileInfo::exists(info.absolutePath()));
    }
    map.insert(keyStorageId, m_storageId);
    // The type is looked up once per entry: it is the listing's costliest part.
    const bool typeKnown = !contentType.isEmpty() && !info.isDir();
    map.insert(keyCustomAttributes, typeKnown ? CustomAttributes::forItem(info, opener, contentType)
                                              : ResourcePreview::customAttributes(info, entries, opener));

    if (ownItem && ResourceLinks::ready()) {
        QString itemPath = treePath();
        if (facts.dir)
            itemPath = withSlash(itemPath);
        QVariantHash data;
        const QString link = ResourceLinks::linkForItem(itemPath, info.absoluteFilePath(), data);
        if (!link.isEmpty()) {
            map.insert(keyLink, link);
            map.insert(keyLinkData, data);
            map.insert(keyItemPath, itemPath);
        }
    }
    return map;
}

void LocalFileBackend::addVolumeFigures(AttributeMap &map) const
{
    const QStorageInfo volume(m_info.absoluteFilePath());
    const qint64 available = volume.bytesAvailable();
    const qint64 total = volume.bytesTotal();
    map.insert(keyBlockSize, quint32(volume.blockSize()));
    map.insert(keyBytesAvailable, available);
    map.insert(keyBytesFree, volume.bytesFree());
    map.insert(keyBytesTotal, total);
    map.insert(keyBytesUsed, total > available ? total - available : qint64(0));
}

ChildAttributes LocalFileBackend::listing()
{
    ChildAttributes result;
    // Streamed rather than read into a sorted list first: the result is a hash, so the only
    // thing worth holding is the attribute maps themselves.
    const QString folder = m_info.absoluteFilePath();
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    TimeMemo memo;
    forEachEntry(m_opener, folder, true,
                 [&](const QString &name, const BeneathOpener &here, const ItemFacts &facts, int folderFd,
                     const char *nativeName) {
                     const EntryPlace place{folderFd, nativeName};
                     result.insert(name, itemAttributes(QFileInfo(prefix + name), false, here, facts, &memo,
                                                        folderFd >= 0 ? &place : nullptr));
                 });
    if (result.isEmpty() || !ResourceLinks::ready())
        return result;

    // One question to the store for the whole folder.
    const QString base = withSlash(treePath());
    const QHash<QString, LinkRecord> links = ResourceLinks::linksInFolder(base, m_info.absoluteFilePath());
    for (auto link = links.constBegin(); link != links.constEnd(); ++link) {
        QString name = link.key().mid(base.size());
        const bool folderPath = name.endsWith(QLatin1Char('/'));
        if (folderPath)
            name.chop(1);
        auto entry = result.find(name);
        if (entry == result.end() || entry->value(keyIsDir).toBool() != folderPath || link->link.isEmpty())
            continue;
        entry->insert(keyLink, link->link);
        entry->insert(keyLinkData, link->data);
        entry->insert(keyItemPath, link.key());
    }
    return result;
}

QString LocalFileBackend::readmePath(const QFileInfo &item)
{
    if (isText(item))
        return item.absoluteFilePath();
    if (item.isDir())
        return item.absoluteFilePath() + QStringLiteral("/Readme.md");
    return item.absolutePath() + QLatin1Char('/') + item.baseName() + readmeSuffix;
}

QString LocalFileBackend::coverPath(const QFileInfo &item)
{
    if (isImage(item))
        return item.absoluteFilePath();
    if (item.isDir())
        return item.absoluteFilePath() + QStringLiteral("/folder.jpg");
    return item.absolutePath() + QLatin1Char('/') + item.baseName() + coverSuffix;
}

bool LocalFileBackend::isAudio(const QFileInfo &item)
{
    return suffixIn(item, QStringLiteral("mp3,wav,flac,ogg,m4a,m4b"));
}

bool LocalFileBackend::isImage(const QFileInfo &item)
{
    return suffixIn(item, QStringLiteral("jpeg,jpg,png,bmp,gif"));
}

bool LocalFileBackend::isText(const QFileInfo &item)
{
    return suffixIn(item, QStringLiteral("md,txt"));
}

int LocalFileBackend::openCount()
{
    return openBackends.loadAcquire();
}

QStringList LocalFileBackend::exclusiveSidecars(const QFileInfo &item)
{
    QStringList result;
    if (item.isDir() || sharesBaseName(item.absolutePath(), item.fileName()))
        return result;
    const QString own = item.absoluteFilePath();
    for (const QString &sidecar : {readmePath(item), coverPath(item)}) {
        // The item itself (a text is its own readme, a picture its own cover) is not a sidecar;
        // neither is a link, which may lead anywhere.
        const QFileInfo info(sidecar);
        if (sidecar != own && info.isFile() && !info.isSymLink())
            result.append(sidecar);
    }
    return result;
}

bool LocalFileBackend::sharesBaseName(const QString &folder, const QString &name)
{
    const QString base = name.left(name.indexOf(QLatin1Char('.')));
    if (base.isEmpty())
        return false;
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry == name || entry == base + readmeSuffix || entry == base + coverSuffix)
            continue;
        if (entry.left(entry.indexOf(QLatin1Char('.'))) == base)
            return true;
    }
    return false;
}

QString LocalFileBackend::sidecarFor(const QString &sidecar, const QString &destination)
{
    const QFileInfo target(destination);
    const QString base = target.fileName().left(target.fileName().indexOf(QLatin1Char('.')));
    const QString suffix = sidecar.endsWith(readmeSuffix) ? readmeSuffix : coverSuffix;
    return target.absolutePath() + QLatin1Char('/') + base + suffix;
}

void LocalFileBackend::carrySidecars(const QStringList &sidecars, const QString &destination,
                                     const BeneathOpener &destinationTop, bool move) const
{
    if (sidecars.isEmpty())
        return;
    const QFileInfo target(destination);
    // Another item beside the destination with the same base name would take them for its own.
    if (sharesBaseName(target.absolutePath(), target.fileName()))
        return;
    for (const QString &sidecar : sidecars) {
        const QString to = sidecarFor(sidecar, destination);
        if (to == sidecar || LocalFileOps::existsEntry(destinationTop, to))
            continue; // never over a file that is already there
        if (!m_containmentRoot.isEmpty() && !PathGuard::staysInside(sidecar, m_containmentRoot))
            continue;
        if (move)
            LocalFileOps::move(m_opener, sidecar, destinationTop, to, LocalFileOps::Existing::Keep);
        else
            LocalFileOps::copyFile(m_opener, sidecar, destinationTop, to, LocalFileOps::Existing::Keep);
    }
}

BeneathOpener LocalFileBackend::destinationOpener(const QString &destination, const BeneathOpener &given) const
{
    if (given.isBound() || !m_opener.isBound() || m_opener.isResource())
        return given;
    // Within this item's own top folder; anywhere else needs the opener of the destination's.
    return m_opener.spells(destination) ? m_opener : given;
}

bool LocalFileBackend::isOwnPlace(const QString &destination) const
{
    const QString realSource = PathGuard::realPath(m_info.absoluteFilePath());
    return !realSource.isEmpty() && PathGuard::realPath(destination) == realSource;
}

bool LocalFileBackend::copyLocal(const QString &destination, const BeneathOpener &destinationTop)
{
    if (!isUsableDestination(destination) || !isContained() || m_opener.isResource())
        return false;
    const BeneathOpener to = destinationOpener(destination, destinationTop);
    if (m_opener.isBound() && !to.isBound())
        return false; // outside its own top folder, and no opener for the one it goes to
    m_info.refresh();
    if (!m_info.exists())
        return false; // nothing to copy: the destination stays as it is
    const QString source = m_info.absoluteFilePath();
    const QString realSource = PathGuard::realPath(source);
    const QString realDestination = PathGuard::realPath(destination);
    if (realSource.isEmpty() || realDestination.isEmpty())
        return false;

    if (m_info.isDir()) {
        if (PathGuard::isBelowOrAt(realDestination, realSource))
            return false; // into itself: it would never end
        return LocalFileOps::copyFolder(m_opener, source, to, destination, false);
    }

    if (realDestination == realSource)
        return false; // a file is not copied onto itself
    const QStringList sidecars = exclusiveSidecars(m_info);
    if (!LocalFileOps::copyFile(m_opener, source, to, destination, LocalFileOps::Existing::Replace))
        return false;
    carrySidecars(sidecars, destination, to, false);
    return true;
}

bool LocalFileBackend::moveLocal(const QString &destination, const BeneathOpener &destinationTop)
{
    if (!isUsableDestination(destination) || !isContained() || m_opener.isResource())
        return false;
    const BeneathOpener to = destinationOpener(destination, destinationTop);
    if (m_opener.isBound() && !to.isBound())
        return false; // outside its own top folder, and no opener for the one it goes to
    m_info.refresh();
    const QString source = m_info.absoluteFilePath();
    if (!LocalFileOps::existsEntry(m_opener, source))
        return false;
    const QString realDestination = PathGuard::realPath(destination);
    if (realDestination.isEmpty())
        return false;
    if (isOwnPlace(destination) && !m_info.isSymLink())
        return false; // onto itself: nothing to do, and nothing must be lost trying
    if (m_info.isDir() && !m_info.isSymLink() && PathGuard::isBelowOrAt(realDestination, PathGuard::realPath(source)))
        return false; // into itself
    const QStringList sidecars = m_info.isDir() ? QStringList() : exclusiveSidecars(m_info);
    if (!LocalFileOps::move(m_opener, source, to, destination, LocalFileOps::Existing::Replace))
        return false;
    carrySidecars(sidecars, destination, to, true);
    return true;
}

bool LocalFileBackend::renameLocal(const QString &destination, const BeneathOpener &destinationTop)
{
    if (!isUsableDestination(destination) || !isContained() || m_opener.isResource())
        return false;
    const BeneathOpener to = destinationOpener(destination, destinationTop);
    if (m_opener.isBound() && !to.isBound())
        return false; // outside its own top folder, and no opener for the one it goes to
    m_info.refresh();
    const QFileInfo old = m_info;
    const QString source = old.absoluteFilePath();
    if (!LocalFileOps::existsEntry(m_opener, source))
        return false;
    const QString realDestination = PathGuard::realPath(destination);
    if (realDestination.isEmpty())
        return false;
    if (isOwnPlace(destination) && !old.isSymLink())
        return false;
    if (old.isDir() && !old.isSymLink() && PathGuard::isBelowOrAt(realDestination, PathGuard::realPath(source)))
        return false;
    const QStringList sidecars = old.isDir() ? QStringList() : exclusiveSidecars(old);
    // A new name never takes the place of another item.
    if (!LocalFileOps::move(m_opener, source, to, destination, LocalFileOps::Existing::Keep))
        return false;
    // A renamed item's sidecars are copied: the old ones stay where they were.
    carrySidecars(sidecars, destination, to, false);
    return true;
}

bool LocalFileBackend::remove(bool recursive)
{
    if (!isContained())
        return false;
    m_info.refresh();
    const QString item = m_info.absoluteFilePath();
    if (m_info.isSymLink())
        return m_opener.removeEntry(item, false); // the link goes, never what it points at
    if (!m_info.exists())
        return false; // nothing of anyone else's goes in its name
    // Removed through the folders reached beneath the top folder: a folder on the way that
    // became a link out since the item was resolved is refused, not followed.
    if (m_info.isDir())
        return recursive ? m_opener.removeTree(item) : m_opener.removeEntry(item, true);
    const QStringList sidecars = exclusiveSidecars(m_info);
    if (!m_opener.removeEntry(item, false))
        return false;
    for (const QString &sidecar : sidecars)
        m_opener.removeEntry(sidecar, false);
    return true;
}
