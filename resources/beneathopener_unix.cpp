/*
 * Opens and changes items by paths below one top folder without reaching outside it. open turns a
 * path into a name relative to the top, or opens a name directly inside an anchored folder.
 * resolve opens the top by its real path and asks openat2 to stay beneath it; if the kernel lacks
 * the call or refuses the lookup, walk resolves one name at a time with O_NOFOLLOW and follows
 * links by hand. The result is checked for its kind and made blocking again. makeFolder,
 * removeEntry and removeTree reach the parent folder the same way and act on the last name with
 * the *at calls.
 */
#include "beneathopener.h"

#include "pathguard.h"
#include "uniquefd.h"

#include <QList>

#include <atomic>
#include <dirent.h>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Links followed while resolving one name, as the kernel counts them.
constexpr int MaxLinks = 40;

// Shared by every opener: once openat2 proves missing, all later lookups use the walk without
// trying it again.
std::atomic<bool> kernelResolves{true};

// Sets errno and returns -1, so a refusal looks to callers like a failed system call.
int fail(int error)
{
    errno = error;
    return -1;
}

// O_PATH takes no other flags than these; openat2 refuses the rest outright.
int withDefaults(int flags)
{
    // With O_PATH, e.g. O_PATH | O_RDWR | O_CREAT becomes O_PATH | O_CLOEXEC.
    if (flags & O_PATH)
        return (flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW)) | O_CLOEXEC;
    // O_NONBLOCK keeps a FIFO or device from blocking the open before its kind is checked;
    // clearNonBlocking takes it away again.
    return flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

long openat2Call(int dirFd, const char *path, int flags, mode_t mode, quint64 resolve)
{
    // openat2 refuses a nonzero mode unless the open can create a file, so the mode is passed on
    // only then.
    open_how how{};
    how.flags = quint64(flags);
    // O_TMPFILE includes O_DIRECTORY: only all of its bits mean a temporary file.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = resolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool kernelMissing(int error)
{
    // ENOSYS: too old a kernel; EPERM: a filter that forbids the call.
    return error == ENOSYS || error == EPERM;
}

int openRetrying(int dirFd, const char *name, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

QByteArray readLinkAt(int dirFd, const char *name)
{
    // A target that fills PATH_MAX bytes may have been cut short, so it counts as unreadable. An
    // empty result stands for "no link" or an error.
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(dirFd, name, target.data(), size_t(target.size()));
    if (length < 0 || length >= target.size())
        return QByteArray();
    target.truncate(int(length));
    return target;
}

QList<QByteArray> components(const QByteArray &path)
{
    // Empty names from repeated slashes and "." are dropped, while ".." is kept for the walk:
    // "a//./b/../c" gives a, b, .., c.
    QList<QByteArray> names;
    for (const QByteArray &name : path.split('/')) {
        if (!name.isEmpty() && name != ".")
            names.append(name);
    }
    return names;
}

bool checkKind(int fd, BeneathOpener::Kind kind)
{
    if (kind == BeneathOpener::AnyKind)
        return true;
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return false;
    if (kind == BeneathOpener::RegularFile && !S_ISREG(status.st_mode)) {
        // A FIFO, socket or device asked for as a file reports ENXIO; a folder reports EISDIR.
        errno = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
        return false;
    }
    if (kind == BeneathOpener::Directory && !S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Blocking again once the kind is known: the content is read and written as usual.
bool clearNonBlocking(int fd, int flags)
{
    // O_PATH descriptors have no status flags to change, and without O_NONBLOCK there is nothing
    // to clear.
    if ((flags & O_PATH) || !(flags & O_NONBLOCK))
        return true;
    const int current = ::fcntl(fd, F_GETFL);
    return current >= 0 && ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) == 0;
}

} // namespace

BeneathOpener::BeneathOpener(const QString &top, const QString &realTop) : m_top(top), m_realTop(realTop)
{
    // Trailing slashes go, but "/" itself stays: "/srv/share//" becomes "/srv/share".
    while (m_top.size() > 1 && m_top.endsWith(QLatin1Char('/')))
        m_top.chop(1);
}

BeneathOpener BeneathOpener::anchoredAt(const QString &folder, int folderFd) const
{
    BeneathOpener anchored = *this;
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    // On a failed duplicate, a resource top or a folder not below the top, the plain copy comes
    // back with no new anchor.
    if (fd < 0 || isResource() || !spells(folder)) {
        if (fd >= 0)
            ::close(fd);
        return anchored;
    }
    anchored.m_anchor = folder;
    while (anchored.m_anchor.size() > 1 && anchored.m_anchor.endsWith(QLatin1Char('/')))
        anchored.m_anchor.chop(1);
    // Copies of the opener share this one descriptor, which is closed when the last copy goes.
    anchored.m_anchorFd = std::shared_ptr<const int>(new int(fd), [](const int *held) {
        ::close(*held);
        delete held;
    });
    return anchored;
}

int BeneathOpener::openInAnchor(const QString &path, int flags, mode_t mode, bool *handled) const
{
    *handled = false;
    // The path must be the anchor, a slash and at least one more character: with anchor "/a/b",
    // "/a/b/c" leaves "c", which PathGuard::isSafeName must accept.
    if (!m_anchorFd || path.size() <= m_anchor.size() + 1 || !path.startsWith(m_anchor) ||
        path.at(m_anchor.size()) != QLatin1Char('/'))
        return -1;
    const QString name = path.mid(m_anchor.size() + 1);
    if (!PathGuard::isSafeName(name))
        return -1;
    const int fd = openRetrying(*m_anchorFd, QFile::encodeName(name).constData(), flags | O_NOFOLLOW, mode);
    if (fd < 0) {
        // A link (refused by O_NOFOLLOW) is resolved from the top; anything else is the answer.
        *handled = errno != ELOOP && errno != ENOTDIR && errno != EMLINK;
        return -1;
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so a link is found by its
    // type and left to the lookup from the top.
    if (flags & O_PATH) {
        struct stat status;
        if (::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
            ::close(fd);
            return -1;
        }
    }
    *handled = true;
    return fd;
}

bool BeneathOpener::kernelResolution()
{
    return kernelResolves.load();
}

void BeneathOpener::setKernelResolution(bool enabled)
{
    kernelResolves.store(enabled);
}

int BeneathOpener::openFlags(QIODevice::OpenMode mode)
{
    // Append and NewOnly imply writing; a mode that neither reads nor writes gives -1.
    if (mode & (QIODevice::Append | QIODevice::NewOnly))
        mode |= QIODevice::WriteOnly;
    if (!(mode & QIODevice::ReadWrite))
        return -1;
    int flags = O_RDONLY;
    // ReadWrite alone gives O_RDWR | O_CREAT without O_TRUNC, while WriteOnly alone gives O_WRONLY
    // | O_CREAT | O_TRUNC.
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags = O_RDWR | O_CREAT;
    else if (mode & QIODevice::WriteOnly)
        flags = O_WRONLY | O_CREAT;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    else if ((mode & QIODevice::WriteOnly) && ((mode & QIODevice::Truncate) || !(mode & QIODevice::ReadOnly)))
        flags |= O_TRUNC;
    if (mode & QIODevice::NewOnly)
        flags |= O_EXCL;
    // ExistingOnly is applied last, so it overrides the O_CREAT set above.
    if (mode & QIODevice::ExistingOnly)
        flags &= ~O_CREAT;
    return flags;
}

bool BeneathOpener::spells(const QString &path) const
{
    bool ok = false;
    relativePath(path, &ok);
    return ok;
}

QByteArray BeneathOpener::relativePath(const QString &path, bool *ok) const
{
    *ok = true;
    // Both spellings of the top are tried. The top itself gives an empty name with ok true, so
    // callers tell "the top" from "outside" by ok alone. With top "/srv/share", "/srv/share/a/b"
    // gives "a/b", and "/srv/shared" matches nothing because the prefix carries the slash.
    for (const QString &top : {m_top, m_realTop}) {
        if (top.isEmpty())
            continue;
        if (path == top)
            return QByteArray();
        const QString prefix = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
        if (path.startsWith(prefix))
            return QFile::encodeName(path.mid(prefix.size()));
    }
    *ok = false;
    return QByteArray();
}

QString BeneathOpener::currentRealTop() const
{
    // With no real top given, it is worked out from m_top again on each call.
    return m_realTop.isEmpty() ? PathGuard::realPath(m_top) : m_realTop;
}

int BeneathOpener::openTop(int flags, mode_t mode) const
{
    const QString realTop = currentRealTop();
    // Only an absolute real path is accepted; an empty or relative one reports ENOENT.
    if (realTop.isEmpty() || !realTop.startsWith(QLatin1Char('/')))
        return fail(ENOENT);
    const QByteArray native = QFile::encodeName(realTop);
    // The real path holds no links; one that does now is no longer the folder that was shared.
    if (kernelResolution()) {
        const long fd = openat2Call(AT_FDCWD, native.constData(), flags, mode,
                                    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0 || !kernelMissing(errno))
            return int(fd);
        setKernelResolution(false);
    }
    // Without openat2, every component is opened below the one before with O_NOFOLLOW, so a link
    // anywhere in the real path makes the open fail.
    UniqueFd current(openRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!current.isValid())
        return -1;
    const QList<QByteArray> names = components(native);
    for (int i = 0; i < names.size(); ++i) {
        // ".." in the real path is refused, not stepped through.
        if (names.at(i) == "..")
            return fail(ENOENT);
        const bool last = i == names.size() - 1;
        // The steps in between are O_PATH folder handles; only the last name gets the caller's
        // flags and mode.
        UniqueFd next(openRetrying(current.get(), names.at(i).constData(),
                                     last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                                     last ? mode : 0));
        if (!next.isValid())
            return -1;
        current = std::move(next);
    }
    return current.release();
}

int BeneathOpener::resolve(const QByteArray &relative, int flags, mode_t mode) const
{
    // The top folder itself (or a file that is its own top): reached by its real path alone.
    if (relative.isEmpty())
        return openTop(flags, mode);
    // The top is opened afresh for every lookup and not kept, so a top replaced since the last
    // lookup is checked again.
    UniqueFd top(openTop(O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!top.isValid())
        return -1;
    if (kernelResolution()) {
        const long fd = openat2Call(top.get(), relative.constData(), flags, mode,
                                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0)
            return int(fd);
        // EXDEV: the kernel saw a step out of the folder, or an absolute link, which may
        // still lead back inside; EAGAIN: a rename raced the lookup. The walk decides both.
        if (kernelMissing(errno))
            setKernelResolution(false);
        else if (errno != EXDEV && errno != EAGAIN && errno != ELOOP)
            return -1;
    }
    // Reached when the kernel declined or kernel resolution is off. The top descriptor is only
    // borrowed here, because walk duplicates it.
    return walk(top.get(), relative, flags, mode);
}

int BeneathOpener::walk(int topFd, const QByteArray &relative, int flags, mode_t mode) const
{
    // The folders reached so far, the top folder first: ".." steps back along them and can
    // never leave the top folder.
    std::vector<UniqueFd> folders;
    // The vector owns its descriptors, so it holds a duplicate and the caller's top descriptor
    // stays untouched.
    folders.emplace_back(::dup(topFd));
    if (!folders.back().isValid())
        return -1;
    QList<QByteArray> pending = components(relative);
    // One count for the whole lookup, absolute links included, checked against MaxLinks (40).
    int links = 0;

    const auto follow = [&](const QByteArray &target) -> bool {
        if (++links > MaxLinks || target.isEmpty()) {
            errno = target.isEmpty() ? ENOENT : ELOOP;
            return false;
        }
        // A relative link's names take the link's place and are read from the folder that held it:
        // with "c" still pending, a link to "../x" makes the pending names .., x, c.
        if (!target.startsWith('/')) {
            pending = components(target) + pending;
            return true;
        }
        // An absolute link may still name a place inside, under any of its spellings: where
        // it leads now is only used to find the names, which are then walked from the top.
        const QString real = PathGuard::realPath(QFile::decodeName(target));
        const QString realTop = m_realTop.isEmpty() ? PathGuard::realPath(m_top) : m_realTop;
        if (!PathGuard::isBelowOrAt(real, realTop)) {
            errno = EXDEV;
            return false;
        }
        const QByteArray below = QFile::encodeName(real.mid(realTop.size()));
        // An absolute target inside the top restarts from the top. With real top "/srv/share" and
        // target "/srv/share/a/b", only the top folder stays and a, b go ahead of the pending
        // names.
        folders.resize(1);
        pending = components(below) + pending;
        return true;
    };

    while (!pending.isEmpty()) {
        const QByteArray name = pending.takeFirst();
        // ".." pops the last folder reached; at the top itself it reports EXDEV.
        if (name == "..") {
            if (folders.size() == 1)
                return fail(EXDEV);
            folders.pop_back();
            continue;
        }
        const int folder = folders.back().get();
        // A name with more after it must be a folder or a link, so it is opened as an O_PATH
        // handle without following and its type is checked before stepping in.
        if (!pending.isEmpty()) {
            UniqueFd step(openRetrying(folder, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!step.isValid())
                return -1;
            struct stat status;
            if (::fstat(step.get(), &status) != 0)
                return -1;
            if (S_ISDIR(status.st_mode)) {
                folders.push_back(std::move(step));
            } else if (S_ISLNK(status.st_mode)) {
                if (!follow(readLinkAt(step.get(), "")))
                    return -1;
            } else {
                // Anything else mid-path, such as a regular file in "file/x", reports ENOTDIR.
                return fail(ENOTDIR);
            }
            continue;
        }
        // The last name: opened without following a link in the same call that checks it.
        const int fd = openRetrying(folder, name.constData(), flags | O_NOFOLLOW, mode);
        if (fd >= 0) {
            if (flags & O_PATH) {
                struct stat status;
                if (::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
                    const QByteArray target = readLinkAt(fd, "");
                    ::close(fd);
                    if (!follow(target))
                        return -1;
                    continue;
                }
            }
            return fd;
        }
        // Without O_PATH, O_NOFOLLOW on a link fails with ELOOP (or ENOTDIR or EMLINK), and only
        // then is the name read as a link. If the target cannot be read, the open's own error is
        // kept.
        if (errno != ELOOP && errno != ENOTDIR && errno != EMLINK)
            return -1;
        const int error = errno;
        const QByteArray target = readLinkAt(folder, name.constData());
        if (target.isEmpty())
            return fail(error);
        if (!follow(target))
            return -1;
    }
    // The names ended at a folder reached by "..", or at the top folder itself.
    return openRetrying(folders.back().get(), ".", flags, mode);
}

int BeneathOpener::open(const QString &path, int flags, Kind kind, mode_t mode) const
{
    // A NUL would cut the encoded C string short, so it is refused together with resource and
    // empty paths.
    if (isResource() || path.isEmpty() || path.contains(QChar(0)))
        return fail(EINVAL);
    flags = withDefaults(flags);
    int fd;
    // An unbound opener opens the path as given, relative to the working folder when not absolute,
    // and only checks the kind.
    if (!isBound()) {
        fd = openRetrying(AT_FDCWD, QFile::encodeName(path).constData(), flags, mode);
    } else {
        bool handled = false;
        fd = openInAnchor(path, flags, mode, &handled);
        // When the anchor does not handle the path, the path must spell something at or below the
        // top, or the answer is EXDEV.
        if (!handled) {
            bool ok = false;
            const QByteArray relative = relativePath(path, &ok);
            if (!ok)
                return fail(EXDEV);
            fd = resolve(relative, flags, mode);
        }
    }
    if (fd < 0)
        return -1;
    // The errno is saved before close, which could overwrite it.
    if (!checkKind(fd, kind) || !clearNonBlocking(fd, flags)) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    return fd;
}

bool BeneathOpener::stat(const QString &path, struct stat *status) const
{
    // O_PATH needs no read permission, and links inside the top are followed, so fstat sees the
    // item they lead to.
    UniqueFd fd(open(path, O_PATH, AnyKind));
    return fd.isValid() && ::fstat(fd.get(), status) == 0;
}

bool BeneathOpener::statusOf(const QString &path, struct statx *status) const
{
    UniqueFd fd(open(path, O_PATH, AnyKind));
    // An empty path with AT_EMPTY_PATH makes statx read the descriptor already reached, not a
    // name.
    return fd.isValid() && ::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, statusMask(), status) == 0;
}

unsigned int BeneathOpener::statusMask()
{
    return STATX_BASIC_STATS | STATX_BTIME;
}

bool BeneathOpener::reaches(const QString &path) const
{
    struct stat status;
    return stat(path, &status);
}

bool BeneathOpener::makeFolder(const QString &path) const
{
    if (isResource())
        return false;
    bool ok = false;
    // Only the top itself is made with mkdir by its real path; anything below it is made inside
    // its parent, reached beneath the top.
    if (isBound() && relativePath(path, &ok).isEmpty() && ok) {
        // The top folder itself: its place is given by the program, not by a request.
        const QString realTop = currentRealTop();
        return !realTop.isEmpty() && ::mkdir(QFile::encodeName(realTop).constData(), 0777) == 0;
    }
    QByteArray name;
    UniqueFd parent(openParent(path, &name));
    return parent.isValid() && ::mkdirat(parent.get(), name.constData(), 0777) == 0;
}

int BeneathOpener::openParent(const QString &path, QByteArray *name) const
{
    QString cleaned = path;
    while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    // "/srv/share/a/b/" gives the parent "/srv/share/a" and the name "b"; a path with no slash is
    // refused.
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return fail(EINVAL);
    const QString last = cleaned.mid(slash + 1);
    if (!PathGuard::isSafeName(last))
        return fail(EINVAL);
    // A name directly under the root has "/" as its parent.
    const QString parent = slash == 0 ? QStringLiteral("/") : cleaned.left(slash);
    // The top folder's own name is not the tree's to change.
    if (isBound() && !spells(parent))
        return fail(EXDEV);
    *name = QFile::encodeName(last);
    // The parent is opened as a real directory descriptor (not O_PATH) for the *at calls that
    // follow.
    return open(parent, O_RDONLY | O_DIRECTORY, Directory);
}

namespace {

// Folders deeper than this are not walked: every level holds a descriptor.
constexpr int MaxRemoveDepth = 256;

bool removeBelow(int parent, const char *name, int depth)
{
    struct stat status;
    // Entries are examined without following links. A link or a file is unlinked, and an entry
    // already gone counts as removed.
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(parent, name, 0) == 0;
    // Past 256 levels the folder is left in place and the answer is false.
    if (depth > MaxRemoveDepth)
        return false;
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat, instead
    // of entering it.
    const int fd = openRetrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    // Every name is read before any removal, so removals cannot change what readdir goes on to
    // return.
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    for (const QByteArray &entry : names)
        complete = removeBelow(fd, entry.constData(), depth + 1) && complete;
    ::closedir(dir);
    // The folder is still tried after a failure below, and removing it then fails because it is
    // not empty.
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && complete;
}

} // namespace

bool BeneathOpener::removeEntry(const QString &path, bool folder) const
{
    if (isResource())
        return false;
    QByteArray name;
    UniqueFd parent(openParent(path, &name));
    // folder selects AT_REMOVEDIR: true removes only an empty folder, false only an entry that is
    // not a folder.
    return parent.isValid() && ::unlinkat(parent.get(), name.constData(), folder ? AT_REMOVEDIR : 0) == 0;
}

bool BeneathOpener::removeTree(const QString &path) const
{
    if (isResource())
        return false;
    QByteArray name;
    UniqueFd parent(openParent(path, &name));
    return parent.isValid() && removeBelow(parent.get(), name.constData(), 0);
}

bool BeneathOpener::openFile(QFile &file, const QString &path, QIODevice::OpenMode mode) const
{
    if (file.isOpen())
        file.close();
    // Resource paths, and ":" paths given to an unbound opener, go to QFile by name.
    if (isResource() || (!isBound() && path.startsWith(QLatin1Char(':')))) {
        file.setFileName(path);
        return file.open(mode);
    }
    const int flags = openFlags(mode);
    if (flags < 0)
        return false;
    const int fd = open(path, flags, RegularFile);
    if (fd < 0)
        return false;
    // On success QFile owns fd through AutoCloseHandle; on failure fd is closed here.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

ContainedFile::ContainedFile(const BeneathOpener &opener, const QString &path, QObject *parent)
    : QFile(path, parent), m_opener(opener), m_path(path)
{
}

bool ContainedFile::open(OpenMode mode)
{
    // Other paths go through openFile, which closes this object and reopens it on a descriptor
    // reached beneath the top.
    if (m_opener.isResource() || (!m_opener.isBound() && m_path.startsWith(QLatin1Char(':'))))
        return QFile::open(mode);
    return m_opener.openFile(*this, m_path, mode);
}
