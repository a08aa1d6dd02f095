/*
 * Records a folder tree as a sorted map from relative path to a text description, using lstat so
 * links are described rather than followed. walk recurses depth-first with a '/'-joined prefix.
 * take starts it at the root with an empty prefix, so the root itself gets no entry. fileEntry
 * builds, from bytes in memory, the same text walk gives a regular file, for writing expected
 * maps; differences compares two maps.
 */
#include "treesnapshot.h"

#include <QCryptographicHash>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString hashOf(const QByteArray &path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Non-blocking and without following: a FIFO or a swapped link must not hang the test.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // An entry that cannot be opened still appears, as "file:unreadable", so it is never dropped
    // from the snapshot.
    if (fd < 0)
        return QStringLiteral("unreadable");
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        hash.addData(buffer, int(got));
    }
    ::close(fd);
    return QString::fromLatin1(hash.result().toHex());
}

void walk(const QByteArray &folder, const QString &prefix, TreeSnapshot::Entries &entries)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    QList<QByteArray> names;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    // Names are gathered and the directory closed before recursing, so only one directory handle
    // is open at a time however deep the tree.
    for (const QByteArray &name : qAsConst(names)) {
        const QByteArray path = folder + '/' + name;
        const QString relative = prefix + QFile::decodeName(name);
        struct stat st;
        // An entry that vanished since readdir is skipped.
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            entries.insert(relative, TreeSnapshot::dirEntry());
            walk(path, relative + QLatin1Char('/'), entries);
        } else if (S_ISREG(st.st_mode)) {
            entries.insert(relative, QStringLiteral("file:") + hashOf(path));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4097];
            // readlink does not NUL-terminate, so the returned length bounds the text; a failure
            // (-1) is clamped to 0 and gives "link:" with an empty target.
            const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
            entries.insert(relative, TreeSnapshot::linkEntry(QFile::decodeName(QByteArray(target, int(qMax<ssize_t>(length, 0))))));
        } else if (S_ISFIFO(st.st_mode)) {
            entries.insert(relative, QStringLiteral("fifo"));
        } else {
            entries.insert(relative, QStringLiteral("other"));
        }
    }
}

} // namespace

TreeSnapshot::Entries TreeSnapshot::take(const QString &root)
{
    Entries entries;
    walk(QFile::encodeName(root), QString(), entries);
    return entries;
}

QString TreeSnapshot::fileEntry(const QByteArray &content)
{
    return QStringLiteral("file:") + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

QStringList TreeSnapshot::differences(const Entries &expected, const Entries &found)
{
    QStringList lines;
    // Expected keys come first, in key order, then extras; e.g. expected {a: dir} against found
    // {a: file:…, b: dir} gives "a: expected dir, found file:…" then "b: not expected, found dir".
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        if (!found.contains(it.key()))
            lines.append(it.key() + QStringLiteral(": expected ") + it.value() + QStringLiteral(", missing"));
        else if (found.value(it.key()) != it.value())
            lines.append(it.key() + QStringLiteral(": expected ") + it.value() + QStringLiteral(", found ") +
                         found.value(it.key()));
    }
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        if (!expected.contains(it.key()))
            lines.append(it.key() + QStringLiteral(": not expected, found ") + it.value());
    }
    return lines;
}
