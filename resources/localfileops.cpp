#include "localfileops.h"

#include "pathguard.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

Q_LOGGING_CATEGORY(lcFileOps, "kestrom.resources.fileops")

namespace LocalFileOps {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash <= 0)
        return QByteArray("/");
    return path.left(slash);
}

QByteArray nameOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// A hidden name beside `target` that nothing else uses: "." + name + ".kst-XXXXXX".
QByteArray besideTemplate(const QByteArray &target)
{
    return parentOf(target) + "/." + nameOf(target).left(180) + ".kst-XXXXXX";
}

bool lstatOf(const QByteArray &path, struct stat *st)
{
    return ::lstat(path.constData(), st) == 0;
}

// Renames without replacing whatever is at `to`; file systems that cannot promise that get
// a check right before a plain rename.
bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st;
    if (lstatOf(to, &st)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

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

// Writes a complete copy of the regular file `from` to a new hidden file beside `target`;
// returns its path, or an empty text (and nothing left behind) on failure.
QByteArray copyBeside(const QByteArray &from, const QByteArray &target)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0)
        return QByteArray();
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return QByteArray();
    }
    QByteArray temp = besideTemplate(target);
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return QByteArray();
    }
    bool ok = copyContent(in, out);
    ok = ::fchmod(out, st.st_mode & 07777) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return QByteArray();
    }
    return temp;
}

bool removeNative(const QByteArray &path)
{
    struct stat st;
    if (!lstatOf(path, &st))
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.constData()) == 0;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return false;
    bool ok = true;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        ok = removeNative(path + '/' + name) && ok;
    }
    ::closedir(dir);
    return ::rmdir(path.constData()) == 0 && ok;
}

QList<QByteArray> entriesOf(const QByteArray &folder, bool *ok)
{
    QList<QByteArray> names;
    DIR *dir = ::opendir(folder.constData());
    if (!dir) {
        *ok = false;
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

struct TreeCopy
{
    bool keepLinks = false;
    QString realRoot;
    QStringList visited; // real paths of the folders being copied, against link cycles

    bool copyEntry(const QByteArray &from, const QByteArray &to)
    {
        struct stat st;
        if (!lstatOf(from, &st))
            return false;
        if (S_ISLNK(st.st_mode)) {
            if (keepLinks) {
                QByteArray target(PATH_MAX + 1, Qt::Uninitialized);
                const ssize_t length = ::readlink(from.constData(), target.data(), size_t(target.size()));
                if (length < 0 || length > PATH_MAX)
                    return false;
                target.truncate(int(length));
                return ::symlink(target.constData(), to.constData()) == 0;
            }
            // Links that lead out of the folder (or nowhere) are not part of what is copied,
            // just as listings leave them out; those inside are copied as what they show.
            const QString real = PathGuard::realPath(QFile::decodeName(from));
            if (real.isEmpty() || (!realRoot.isEmpty() && !PathGuard::isBelowOrAt(real, realRoot)))
                return true;
            if (::stat(from.constData(), &st) != 0)
                return true;
            if (S_ISDIR(st.st_mode))
                return copyFolderEntry(QFile::encodeName(real), to, st.st_mode);
            return copyFileEntry(QFile::encodeName(real), to, st.st_mode);
        }
        if (S_ISDIR(st.st_mode))
            return copyFolderEntry(from, to, st.st_mode);
        if (S_ISREG(st.st_mode))
            return copyFileEntry(from, to, st.st_mode);
        if (S_ISFIFO(st.st_mode))
            return ::mkfifo(to.constData(), st.st_mode & 07777) == 0;
        // Sockets and devices cannot be made again elsewhere; a copy without them would not
        // be complete.
        errno = ENOTSUP;
        return false;
    }

    bool copyFileEntry(const QByteArray &from, const QByteArray &to, mode_t mode)
    {
        const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (in < 0)
            return false;
        struct stat st;
        if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(in);
            return false;
        }
        const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            ::close(in);
            return false;
        }
        bool ok = copyContent(in, out);
        ok = ::fchmod(out, mode & 07777) == 0 && ok;
        ok = ::close(out) == 0 && ok;
        ::close(in);
        return ok;
    }

    bool copyFolderEntry(const QByteArray &from, const QByteArray &to, mode_t mode)
    {
        const QString real = PathGuard::realPath(QFile::decodeName(from));
        if (real.isEmpty() || visited.contains(real))
            return false; // a link back up the tree would copy for ever
        if (::mkdir(to.constData(), 0700) != 0)
            return false;
        visited.append(real);
        bool ok = false;
        const QList<QByteArray> names = entriesOf(from, &ok);
        for (const QByteArray &name : names) {
            if (!ok)
                break;
            ok = copyEntry(from + '/' + name, to + '/' + name);
        }
        visited.removeLast();
        return ok && ::chmod(to.constData(), mode & 07777) == 0;
    }
};

} // namespace

bool isDirectory(const QString &path)
{
    struct stat st;
    return lstatOf(native(path), &st) && S_ISDIR(st.st_mode);
}

bool existsEntry(const QString &path)
{
    struct stat st;
    return lstatOf(native(path), &st);
}

bool copyFile(const QString &from, const QString &to, Existing existing)
{
    const QByteArray target = native(to);
    struct stat st;
    if (lstatOf(target, &st) && (S_ISDIR(st.st_mode) || existing == Existing::Keep))
        return false;
    const QByteArray temp = copyBeside(native(from), target);
    if (temp.isEmpty())
        return false;
    const bool placed = existing == Existing::Replace ? ::rename(temp.constData(), target.constData()) == 0
                                                      : renameNoReplace(temp, target);
    if (!placed) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return false;
    }
    return true;
}

bool copyFolder(const QString &from, const QString &to, bool keepLinks, const QString &realRoot)
{
    const QByteArray target = native(to);
    struct stat st;
    if (lstatOf(target, &st) || !lstatOf(parentOf(target), &st) || !S_ISDIR(st.st_mode))
        return false;
    QByteArray temp = besideTemplate(target);
    if (!::mkdtemp(temp.data()))
        return false;
    TreeCopy copy;
    copy.keepLinks = keepLinks;
    copy.realRoot = realRoot;
    bool ok = false;
    struct stat source;
    if (::stat(native(from).constData(), &source) == 0 && S_ISDIR(source.st_mode)) {
        ok = true;
        copy.visited.append(PathGuard::realPath(from));
        const QList<QByteArray> names = entriesOf(native(from), &ok);
        for (const QByteArray &name : names) {
            if (!ok)
                break;
            ok = copy.copyEntry(native(from) + '/' + name, temp + '/' + name);
        }
        ok = ok && ::chmod(temp.constData(), source.st_mode & 07777) == 0;
    }
    if (ok && renameNoReplace(temp, target))
        return true;
    const int saved = errno;
    removeNative(temp);
    errno = saved;
    return false;
}

bool canRemove(const QString &path)
{
    const QByteArray item = native(path);
    if (::access(parentOf(item).constData(), W_OK | X_OK) != 0)
        return false;
    struct stat st;
    if (!lstatOf(item, &st))
        return false;
    if (!S_ISDIR(st.st_mode))
        return true;
    if (::access(item.constData(), R_OK | W_OK | X_OK) != 0)
        return false;
    bool ok = false;
    const QList<QByteArray> names = entriesOf(item, &ok);
    for (const QByteArray &name : names) {
        if (!ok)
            break;
        const QByteArray child = item + '/' + name;
        if (lstatOf(child, &st) && S_ISDIR(st.st_mode))
            ok = canRemove(QFile::decodeName(child));
    }
    return ok;
}

bool move(const QString &from, const QString &to, Existing existing)
{
    const QByteArray source = native(from);
    const QByteArray target = native(to);
    struct stat st;
    if (!lstatOf(source, &st))
        return false;
    const bool folder = S_ISDIR(st.st_mode);
    struct stat targetStat;
    const bool targetExists = lstatOf(target, &targetStat);
    if (targetExists && (folder || S_ISDIR(targetStat.st_mode) || existing == Existing::Keep))
        return false;

    const bool renamed = folder || existing == Existing::Keep ? renameNoReplace(source, target)
                                                               : ::rename(source.constData(), target.constData()) == 0;
    if (renamed)
        return true;
    if (errno != EXDEV)
        return false;

    // Another file system: copy, then remove the source. What could stop the removal is
    // asked first, so that a copy is made only when the source can go.
    if (!canRemove(from))
        return false;
    if (folder) {
        if (!copyFolder(from, to, true, QString()))
            return false;
        if (removeNative(source))
            return true;
        // The copy is complete and the source is partly gone: the copy is all there is now.
        qCWarning(lcFileOps).noquote() << "Move: source only partly removed:" << from;
        return false;
    }

    QByteArray temp;
    if (S_ISLNK(st.st_mode)) {
        QByteArray link(PATH_MAX + 1, Qt::Uninitialized);
        const ssize_t length = ::readlink(source.constData(), link.data(), size_t(link.size()));
        if (length < 0 || length > PATH_MAX)
            return false;
        link.truncate(int(length));
        temp = besideTemplate(target);
        // mkstemp names a file; the link takes a name of the same kind.
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(temp.constData());
        if (::symlink(link.constData(), temp.constData()) != 0)
            return false;
    } else if (S_ISREG(st.st_mode)) {
        temp = copyBeside(source, target);
        if (temp.isEmpty())
            return false;
    } else {
        return false;
    }

    // Kept under a second name until the source is gone, so that the old file can come back.
    QByteArray backup;
    if (targetExists) {
        backup = besideTemplate(target);
        const int fd = ::mkostemp(backup.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(backup.constData());
            if (::link(target.constData(), backup.constData()) != 0)
                backup.clear();
        } else {
            backup.clear();
        }
    }
    const bool placed = targetExists ? ::rename(temp.constData(), target.constData()) == 0
                                     : renameNoReplace(temp, target);
    if (!placed) {
        ::unlink(temp.constData());
        if (!backup.isEmpty())
            ::unlink(backup.constData());
        return false;
    }
    if (::unlink(source.constData()) != 0) {
        if (!backup.isEmpty())
            ::rename(backup.constData(), target.constData());
        else
            ::unlink(target.constData());
        return false;
    }
    if (!backup.isEmpty())
        ::unlink(backup.constData());
    return true;
}

bool removeTree(const QString &path)
{
    return removeNative(native(path));
}

} // namespace LocalFileOps
