#include "localfileops.h"

#include "uniquefd.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QPair>
#include <QRandomGenerator>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

Q_LOGGING_CATEGORY(lcFileOps, "kestrom.resources.fileops")

namespace LocalFileOps {

namespace {

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

// Copies everything readable from `in` to `out`, then makes sure the disk has taken it.
bool copyContent(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        if (!writeAll(out, buffer.data(), size_t(got)))
            return false;
    }
    return ::fsync(out) == 0 || errno == EINVAL || errno == EROFS;
}

// Folders deeper than this are not walked: every level holds descriptors.
constexpr int MaxDepth = 256;

int openAt(int dir, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool statAt(int dir, const QByteArray &name, struct stat *st)
{
    return ::fstatat(dir, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A hidden name beside `name` in the same folder: "." + name + ".kst-" and six random letters.
QByteArray hiddenName(const QByteArray &name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray result = "." + name.left(180) + ".kst-";
    for (int i = 0; i < 6; ++i)
        result.append(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return result;
}

// Makes a new entry under a hidden name beside `name` in `dir` with `make`, retrying while the
// name is taken; returns the name used, or an empty text.
template<typename Make>
QByteArray makeHidden(const QByteArray &name, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray hidden = hiddenName(name);
        if (make(hidden))
            return hidden;
        if (errno != EEXIST)
            return QByteArray();
    }
    errno = EEXIST;
    return QByteArray();
}

// Renames without replacing whatever is at the new name; file systems that cannot promise
// that get a check right before a plain rename.
bool renameNoReplaceAt(int fromDir, const QByteArray &from, int toDir, const QByteArray &to)
{
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st;
    if (statAt(toDir, to, &st)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromDir, from.constData(), toDir, to.constData()) == 0;
}

QList<QByteArray> entriesAt(int dirFd, bool *ok)
{
    QList<QByteArray> names;
    *ok = false;
    const int fd = openAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return names;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    *ok = true;
    return names;
}

bool removeAt(int dir, const QByteArray &name, int depth = 0)
{
    struct stat st;
    if (!statAt(dir, name, &st))
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir, name.constData(), 0) == 0;
    if (depth > MaxDepth)
        return false;
    UniqueFd folder(openAt(dir, name.constData(), O_RDONLY | O_DIRECTORY));
    if (!folder.isValid())
        return false;
    bool ok = false;
    const QList<QByteArray> names = entriesAt(folder.get(), &ok);
    for (const QByteArray &entry : names)
        ok = removeAt(folder.get(), entry, depth + 1) && ok;
    return ::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0 && ok;
}

bool canRemoveAt(int dir, const QByteArray &name, int depth = 0)
{
    if (::faccessat(dir, ".", W_OK | X_OK, 0) != 0)
        return false;
    struct stat st;
    if (!statAt(dir, name, &st))
        return false;
    if (!S_ISDIR(st.st_mode))
        return true;
    if (depth > MaxDepth)
        return false;
    UniqueFd folder(openAt(dir, name.constData(), O_RDONLY | O_DIRECTORY));
    if (!folder.isValid() || ::faccessat(folder.get(), ".", R_OK | W_OK | X_OK, 0) != 0)
        return false;
    bool ok = false;
    const QList<QByteArray> names = entriesAt(folder.get(), &ok);
    for (const QByteArray &entry : names) {
        if (!ok)
            break;
        if (statAt(folder.get(), entry, &st) && S_ISDIR(st.st_mode))
            ok = canRemoveAt(folder.get(), entry, depth + 1);
    }
    return ok;
}

// Writes a complete copy of the open regular file `in` to a new hidden file beside `name` in
// `dir`; returns the hidden name, or an empty text (and nothing left behind) on failure.
QByteArray copyBesideAt(int in, int dir, const QByteArray &name)
{
    struct stat st;
    if (::fstat(in, &st) != 0)
        return QByteArray();
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
        return QByteArray();
    }
    UniqueFd out;
    const QByteArray temp = makeHidden(name, [&](const QByteArray &hidden) {
        out.reset(openAt(dir, hidden.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        return out.isValid();
    });
    if (temp.isEmpty())
        return QByteArray();
    bool ok = copyContent(in, out.get());
    ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
    ok = ::close(out.release()) == 0 && ok;
    if (!ok) {
        const int saved = errno;
        ::unlinkat(dir, temp.constData(), 0);
        errno = saved;
        return QByteArray();
    }
    return temp;
}

// Follows the parts of a folder copy: the source is walked through descriptors, never by
// path, and only a link (when links are copied as what they show) is resolved beneath the top
// folder again.
struct TreeCopy
{
    BeneathOpener top;
    bool keepLinks = false;
    QList<QPair<dev_t, ino_t>> visited; // the folders being copied, against link cycles

    bool copyEntry(int fromDir, const QByteArray &name, const QString &fromPath, int toDir, int depth)
    {
        struct stat st;
        if (!statAt(fromDir, name, &st))
            return false;
        if (S_ISLNK(st.st_mode)) {
            if (keepLinks) {
                QByteArray target(PATH_MAX + 1, Qt::Uninitialized);
                const ssize_t length = ::readlinkat(fromDir, name.constData(), target.data(), size_t(target.size()));
                if (length < 0 || length > PATH_MAX)
                    return false;
                target.truncate(int(length));
                return ::symlinkat(target.constData(), toDir, name.constData()) == 0;
            }
            // Links that lead out of the top folder (or nowhere) are not part of what is
            // copied, just as listings leave them out; those inside are copied as what they
            // show, reached beneath the top folder.
            UniqueFd shown(top.open(fromPath, O_RDONLY, BeneathOpener::AnyKind));
            if (!shown.isValid())
                return errno == EXDEV || errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
            if (::fstat(shown.get(), &st) != 0)
                return false;
            if (S_ISDIR(st.st_mode))
                return copyFolderFd(shown.get(), st, fromPath, toDir, name, depth);
            return copyFileFd(shown.get(), st, toDir, name);
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd folder(openAt(fromDir, name.constData(), O_RDONLY | O_DIRECTORY));
            if (!folder.isValid() || ::fstat(folder.get(), &st) != 0)
                return false;
            return copyFolderFd(folder.get(), st, fromPath, toDir, name, depth);
        }
        if (S_ISREG(st.st_mode)) {
            UniqueFd in(openAt(fromDir, name.constData(), O_RDONLY | O_NONBLOCK));
            if (!in.isValid() || ::fstat(in.get(), &st) != 0)
                return false;
            return copyFileFd(in.get(), st, toDir, name);
        }
        if (S_ISFIFO(st.st_mode))
            return ::mkfifoat(toDir, name.constData(), st.st_mode & 07777) == 0;
        // Sockets and devices cannot be made again elsewhere; a copy without them would not
        // be complete.
        errno = ENOTSUP;
        return false;
    }

    bool copyFileFd(int in, const struct stat &st, int toDir, const QByteArray &name)
    {
        if (!S_ISREG(st.st_mode)) {
            errno = ENOTSUP;
            return false;
        }
        UniqueFd out(openAt(toDir, name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (!out.isValid())
            return false;
        bool ok = copyContent(in, out.get());
        ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
        return ::close(out.release()) == 0 && ok;
    }

    // Copies what is in the open folder `from` into a new folder `name` in `toDir`.
    bool copyFolderFd(int from, const struct stat &st, const QString &fromPath, int toDir, const QByteArray &name,
                      int depth)
    {
        const QPair<dev_t, ino_t> id(st.st_dev, st.st_ino);
        if (depth > MaxDepth || visited.contains(id)) {
            errno = ELOOP;
            return false; // a link back up the tree would copy for ever
        }
        if (::mkdirat(toDir, name.constData(), 0700) != 0)
            return false;
        UniqueFd to(openAt(toDir, name.constData(), O_RDONLY | O_DIRECTORY));
        if (!to.isValid())
            return false;
        visited.append(id);
        const bool ok = copyInto(from, fromPath, to.get(), depth);
        visited.removeLast();
        return ok && ::fchmod(to.get(), st.st_mode & 07777) == 0;
    }

    bool copyInto(int from, const QString &fromPath, int to, int depth)
    {
        bool ok = false;
        const QList<QByteArray> names = entriesAt(from, &ok);
        for (const QByteArray &name : names) {
            if (!ok)
                break;
            ok = copyEntry(from, name, fromPath + QLatin1Char('/') + QFile::decodeName(name), to, depth + 1);
        }
        return ok;
    }
};

// The folder that holds `path`, opened beneath its top folder, and the last name of `path`.
struct Place
{
    UniqueFd dir;
    QByteArray name;

    Place(const BeneathOpener &top, const QString &path) { dir.reset(top.openParent(path, &name)); }
    bool isValid() const { return dir.isValid() && !name.isEmpty(); }
};

// Copies the open folder `source` to `name` in `dir`, built under a hidden name and renamed
// into place when complete.
bool copyFolderAt(TreeCopy &copy, int source, const QString &fromPath, int dir, const QByteArray &name)
{
    struct stat st;
    if (::fstat(source, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    struct stat existing;
    if (statAt(dir, name, &existing) || errno != ENOENT) {
        errno = EEXIST;
        return false;
    }
    const QByteArray temp = makeHidden(name, [&](const QByteArray &hidden) {
        return ::mkdirat(dir, hidden.constData(), 0700) == 0;
    });
    if (temp.isEmpty())
        return false;
    bool ok = false;
    {
        UniqueFd to(openAt(dir, temp.constData(), O_RDONLY | O_DIRECTORY));
        if (to.isValid()) {
            copy.visited.append(qMakePair(st.st_dev, st.st_ino));
            ok = copy.copyInto(source, fromPath, to.get(), 0);
            ok = ok && ::fchmod(to.get(), st.st_mode & 07777) == 0;
        }
    }
    if (ok && renameNoReplaceAt(dir, temp, dir, name))
        return true;
    const int saved = errno;
    removeAt(dir, temp);
    errno = saved;
    return false;
}
} // namespace

namespace {
// A contained item goes only to a place reached beneath a top folder as well, and the other way
// round: without the destination's opener every later step would be a path operation.
bool containedAlike(const BeneathOpener &fromTop, const BeneathOpener &toTop)
{
    if (fromTop.isBound() == toTop.isBound())
        return true;
    errno = EXDEV;
    return false;
}
} // namespace

bool existsEntry(const BeneathOpener &top, const QString &path)
{
    Place place(top, path);
    struct stat st;
    return place.isValid() && statAt(place.dir.get(), place.name, &st);
}

bool copyFile(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
              Existing existing)
{
    if (!containedAlike(fromTop, toTop))
        return false;
    Place target(toTop, to);
    if (!target.isValid())
        return false;
    struct stat st;
    if (statAt(target.dir.get(), target.name, &st) && (S_ISDIR(st.st_mode) || existing == Existing::Keep))
        return false;
    UniqueFd in(fromTop.open(from, O_RDONLY, BeneathOpener::RegularFile));
    if (!in.isValid())
        return false;
    const QByteArray temp = copyBesideAt(in.get(), target.dir.get(), target.name);
    if (temp.isEmpty())
        return false;
    const int dir = target.dir.get();
    const bool placed = existing == Existing::Replace
                            ? ::renameat(dir, temp.constData(), dir, target.name.constData()) == 0
                            : renameNoReplaceAt(dir, temp, dir, target.name);
    if (!placed) {
        const int saved = errno;
        ::unlinkat(dir, temp.constData(), 0);
        errno = saved;
        return false;
    }
    return true;
}

bool copyFolder(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
                bool keepLinks)
{
    if (!containedAlike(fromTop, toTop))
        return false;
    Place target(toTop, to);
    if (!target.isValid())
        return false;
    UniqueFd source(fromTop.open(from, O_RDONLY | O_DIRECTORY, BeneathOpener::Directory));
    if (!source.isValid())
        return false;
    TreeCopy copy;
    copy.top = fromTop;
    copy.keepLinks = keepLinks;
    return copyFolderAt(copy, source.get(), from, target.dir.get(), target.name);
}

bool move(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
          Existing existing)
{
    if (!containedAlike(fromTop, toTop))
        return false;
    Place source(fromTop, from);
    Place target(toTop, to);
    if (!source.isValid() || !target.isValid())
        return false;
    const int fromDir = source.dir.get();
    const int toDir = target.dir.get();
    struct stat st;
    if (!statAt(fromDir, source.name, &st))
        return false;
    const bool folder = S_ISDIR(st.st_mode);
    struct stat targetStat;
    const bool targetExists = statAt(toDir, target.name, &targetStat);
    if (targetExists && (folder || S_ISDIR(targetStat.st_mode) || existing == Existing::Keep))
        return false;

    const bool renamed = folder || existing == Existing::Keep
                             ? renameNoReplaceAt(fromDir, source.name, toDir, target.name)
                             : ::renameat(fromDir, source.name.constData(), toDir, target.name.constData()) == 0;
    if (renamed)
        return true;
    if (errno != EXDEV)
        return false;

    // Another file system: copy, then remove the source. What could stop the removal is
    // asked first, so that a copy is made only when the source can go.
    if (!canRemoveAt(fromDir, source.name))
        return false;
    if (folder) {
        UniqueFd tree(openAt(fromDir, source.name.constData(), O_RDONLY | O_DIRECTORY));
        if (!tree.isValid())
            return false;
        TreeCopy copy;
        copy.top = fromTop;
        copy.keepLinks = true;
        if (!copyFolderAt(copy, tree.get(), from, toDir, target.name))
            return false;
        if (removeAt(fromDir, source.name))
            return true;
        // The copy is complete and the source is partly gone: the copy is all there is now.
        qCWarning(lcFileOps).noquote() << "Move: source only partly removed:" << from;
        return false;
    }

    QByteArray temp;
    if (S_ISLNK(st.st_mode)) {
        QByteArray link(PATH_MAX + 1, Qt::Uninitialized);
        const ssize_t length = ::readlinkat(fromDir, source.name.constData(), link.data(), size_t(link.size()));
        if (length < 0 || length > PATH_MAX)
            return false;
        link.truncate(int(length));
        temp = makeHidden(target.name, [&](const QByteArray &hidden) {
            return ::symlinkat(link.constData(), toDir, hidden.constData()) == 0;
        });
        if (temp.isEmpty())
            return false;
    } else if (S_ISREG(st.st_mode)) {
        UniqueFd in(openAt(fromDir, source.name.constData(), O_RDONLY | O_NONBLOCK));
        if (!in.isValid())
            return false;
        temp = copyBesideAt(in.get(), toDir, target.name);
        if (temp.isEmpty())
            return false;
    } else {
        return false;
    }

    // Kept under a second name until the source is gone, so that the old file can come back.
    QByteArray backup;
    if (targetExists) {
        backup = makeHidden(target.name, [&](const QByteArray &hidden) {
            return ::linkat(toDir, target.name.constData(), toDir, hidden.constData(), 0) == 0;
        });
    }
    const bool placed = targetExists ? ::renameat(toDir, temp.constData(), toDir, target.name.constData()) == 0
                                     : renameNoReplaceAt(toDir, temp, toDir, target.name);
    if (!placed) {
        ::unlinkat(toDir, temp.constData(), 0);
        if (!backup.isEmpty())
            ::unlinkat(toDir, backup.constData(), 0);
        return false;
    }
    if (::unlinkat(fromDir, source.name.constData(), 0) != 0) {
        if (!backup.isEmpty())
            ::renameat(toDir, backup.constData(), toDir, target.name.constData());
        else
            ::unlinkat(toDir, target.name.constData(), 0);
        return false;
    }
    if (!backup.isEmpty())
        ::unlinkat(toDir, backup.constData(), 0);
    return true;
}

} // namespace LocalFileOps
