#include "localfilebackend.h"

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

// The entries a folder shows, as a directory iterator filtered on folders, files and drives
// shows them: no hidden names, no special files, no links that lead nowhere. The folder is
// read through a descriptor opened beneath the top folder, and a link among its entries
// counts only when it stays inside.
// `visit` is given each name and an opener anchored at the folder, for what it reads beside it.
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
            visit(it.fileName(), opener);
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
        struct stat status;
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (S_ISLNK(status.st_mode) && !here.stat(prefix + name, &status))
            continue;
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
            continue;
        if (readableOnly && ::faccessat(fd, entry->d_name, R_OK, 0) != 0)
            continue;
        visit(name, here);
    }
    ::closedir(dir);
}

int entryCount(const BeneathOpener &opener, const QString &folder)
{
    int count = 0;
    forEachEntry(opener, folder, false, [&count](const QString &, const BeneathOpener &) { ++count; });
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
    m_treePath = treePath;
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

bool LocalFileBackend::open(OpenMode mode)
{
    if (m_file.isOpen())
        close();
    // Opened beneath the top folder, whatever the item became since it was resolved.
    if (!m_opener.openFile(m_file, m_info.absoluteFilePath(), mode)) {
        m_handle = -1;
        return false;
    }
    QIODevice::open(mode | QIODevice::Unbuffered);
    m_written = isWritingMode(mode);
    m_handle = openBackends.fetchAndAddOrdered(1) + 1;
    return true;
}

void LocalFileBackend::close()
{
    if (m_file.isOpen()) {
        openBackends.fetchAndAddOrdered(-1);
        m_handle = 0;
        m_file.close();
        if (m_written)
            m_info.refresh();
    }
    QIODevice::close();
}

qint64 LocalFileBackend::size() const
{
    return m_info.size();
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

bool LocalFileBackend::attach(CloudResource *resource)
{
    m_info.refresh();
    resource->setAttributes(itemAttributes(m_info, true));
    return false;
}

bool LocalFileBackend::reload(CloudResource *resource)
{
    attach(resource);
    if (m_info.isDir())
        resource->updateChildren(listing());
    return false;
}

void LocalFileBackend::refreshCustomAttributes(CloudResource *resource)
{
    m_info.refresh();
    const int entries = m_info.isDir() ? entryCount(m_opener, m_info.absoluteFilePath()) : 0;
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
    return itemAttributes(item, ownItem, m_opener);
}

AttributeMap LocalFileBackend::itemAttributes(const QFileInfo &item, bool ownItem, const BeneathOpener &opener)
{
    QFileInfo info = item;
    if (!info.exists())
        info.refresh();
    AttributeMap map;
    int entries = 0;
    if (info.exists()) {
        const bool dir = info.isDir();
        if (dir)
            entries = entryCount(opener, info.absoluteFilePath());
        map.insert(keySize, info.size());
        map.insert(keyLastModDate, info.lastModified());
        map.insert(keyCreatedDate, createdTime(info));
        map.insert(keyLastReadDate, info.lastRead());
        map.insert(keyContentType, dir ? folderType : MimeTypes::nameForFile(info, opener));
        map.insert(keyExists, true);
        map.insert(keyIsReadable, info.isReadable());
        map.insert(keyIsWritable, info.isWritable());
        // A listed entry's folder is the one being listed: no need to ask the disk.
        map.insert(keyParentExists, ownItem ? QFileInfo::exists(info.absolutePath()) : true);
        map.insert(keyIsDir, dir);
        map.insert(keyIsFile, info.isFile());
        map.insert(keyIsExecutable, info.isExecutable());
        if (ownItem && m_volumeRoot && dir)
            addVolumeFigures(map);
        map.insert(keyNlink, dir ? quint32(entries) : quint32(1));
    } else {
        map.insert(keyExists, false);
        map.insert(keyParentExists, QFileInfo::exists(info.absolutePath()));
    }
    map.insert(keyStorageId, m_storageId);
    map.insert(keyCustomAttributes, ResourcePreview::customAttributes(info, entries, opener));

    if (ownItem && ResourceLinks::ready()) {
        QString itemPath = m_treePath;
        if (info.isDir())
            itemPath = withSlash(itemPath);
        QVariantHash data;
        const QString link = ResourceLinks::linkForItem(itemPath, data);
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
    forEachEntry(m_opener, folder, true, [&](const QString &name, const BeneathOpener &here) {
        result.insert(name, itemAttributes(QFileInfo(prefix + name), false, here));
    });
    if (result.isEmpty() || !ResourceLinks::ready())
        return result;

    // One question to the store for the whole folder.
    const QString base = withSlash(m_treePath);
    const QHash<QString, LinkRecord> links = ResourceLinks::linksInFolder(base);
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

void LocalFileBackend::replaceSidecars(const QFileInfo &source, const QString &destination) const
{
    const QFileInfo target(destination);
    const QString targetReadme = target.absolutePath() + QLatin1Char('/') + target.baseName() + readmeSuffix;
    const QString targetCover = target.absolutePath() + QLatin1Char('/') + target.baseName() + coverSuffix;
    const QString sourceReadme = readmePath(source);
    const QString sourceCover = coverPath(source);

    const auto replace = [&](const QString &from, const QString &to, bool wanted) {
        // Same name on both sides (a rename that keeps the base name): the sidecar already
        // sits where it belongs, and removing it first would lose it.
        if (from == to)
            return;
        if (to != destination && QFileInfo(to).exists())
            QFile::remove(to);
        if (wanted && QFileInfo::exists(from) &&
            (m_containmentRoot.isEmpty() || PathGuard::staysInside(from, m_containmentRoot)))
            QFile::copy(from, to);
    };
    replace(sourceReadme, targetReadme, !isText(source));
    replace(sourceCover, targetCover, !isImage(source));
}

bool LocalFileBackend::copyTree(const QString &from, const QString &to, QStringList &visited) const
{
    const QFileInfo entry(from);
    const QString real = PathGuard::realPath(from);
    // Links that lead out of the folder (or nowhere) are not part of what is copied, just as
    // listings leave them out.
    if (real.isEmpty() || (!m_containmentRoot.isEmpty() && !PathGuard::isBelowOrAt(real, m_containmentRoot)))
        return entry.isSymLink();
    if (!entry.isDir())
        return QFile::copy(from, to);
    if (visited.contains(real))
        return false; // a link back up the tree would copy forever
    if (!QDir().mkpath(to))
        return false;
    visited.append(real);
    const QStringList names =
        QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!copyTree(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, visited))
            return false;
    }
    visited.removeLast();
    return true;
}

bool LocalFileBackend::copyLocal(const QString &destination)
{
    if (!isUsableDestination(destination) || !isContained())
        return false;
    m_info.refresh();
    const QString source = m_info.absoluteFilePath();
    const QString realSource = PathGuard::realPath(source);
    const QString realDestination = PathGuard::realPath(destination);
    if (realSource.isEmpty() || realDestination.isEmpty())
        return false;

    if (m_info.isDir()) {
        if (PathGuard::isBelowOrAt(realDestination, realSource))
            return false; // into itself: it would never end
        QStringList visited;
        return copyTree(source, destination, visited);
    }

    if (realDestination == realSource)
        return false; // removing the destination first would delete the source
    const QFileInfo target(destination);
    if (target.exists() || target.isSymLink())
        QFile::remove(destination);
    if (!QFile::copy(source, destination))
        return false;
    replaceSidecars(m_info, destination);
    return true;
}

bool LocalFileBackend::moveLocal(const QString &destination)
{
    if (!copyLocal(destination))
        return false;
    // A folder's copy is complete at this point, so its source goes as a whole; removing it
    // only when empty would report a move that left everything behind.
    return remove(true);
}

bool LocalFileBackend::renameLocal(const QString &destination)
{
    if (!isUsableDestination(destination) || !isContained())
        return false;
    m_info.refresh();
    const QFileInfo old = m_info;
    const QString realDestination = PathGuard::realPath(destination);
    if (realDestination.isEmpty())
        return false;
    const bool renamed = old.isDir() && !old.isSymLink()
                             ? QDir().rename(old.absoluteFilePath(), destination)
                             : QFile::rename(old.absoluteFilePath(), destination);
    if (!renamed)
        return false;
    if (!old.isDir())
        replaceSidecars(old, destination);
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
    const bool folder = m_info.isDir();
    const QString readme = readmePath(m_info);
    const QString cover = coverPath(m_info);

    if (folder && !recursive) {
        // Deleting the sidecars of a folder that then stays (not empty) would lose them.
        const QStringList names =
            QDir(item).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (name != QLatin1String("Readme.md") && name != QLatin1String("folder.jpg"))
                return false;
        }
    }
    for (const QString &sidecar : {readme, cover}) {
        if (sidecar != item && QFileInfo(sidecar).isFile())
            m_opener.removeEntry(sidecar, false);
    }
    // Removed through the folders reached beneath the top folder: a folder on the way that
    // became a link out since the item was resolved is refused, not followed.
    if (!folder)
        return m_opener.removeEntry(item, false);
    if (recursive)
        return m_opener.removeTree(item);
    return m_opener.removeEntry(item, true);
}
