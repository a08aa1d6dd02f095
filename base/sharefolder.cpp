/*
 * Names shares and checks folders. resolve makes what was typed absolute, asks problem whether it
 * may be shared, and returns the canonical path. problem in turn uses nameFor to refuse the root.
 */
#include "sharefolder.h"

#include <QDir>
#include <QFileInfo>

namespace ShareFolder {

QString nameFor(const QString &folder)
{
    QString path = QDir::fromNativeSeparators(folder);
    // Keeps one character, so "/" stays "/" and its last section is empty, while "/home/a/"
    // becomes "/home/a" and is named "a".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

QString problem(const QString &folder)
{
    if (folder.isEmpty())
        return QStringLiteral("an empty path: no folder given");
    if (QDir::isRelativePath(folder))
        return QStringLiteral("%1: not an absolute path").arg(folder);
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("%1: no such folder").arg(folder);
    if (!info.isDir())
        return QStringLiteral("%1: not a folder").arg(folder);
    // Listing needs read and search permission.
    if (!info.isReadable() || !info.isExecutable())
        return QStringLiteral("%1: the folder cannot be read").arg(folder);
    // The canonical path has links resolved, so a link that points at "/" is refused as well.
    if (nameFor(info.canonicalFilePath()).isEmpty())
        return QStringLiteral("%1: the root folder cannot be shared").arg(folder);
    return QString();
}

QString resolve(const QString &typed, const QString &workingDir, QString *error)
{
    // An empty entry is refused outright rather than made absolute against workingDir.
    if (typed.isEmpty()) {
        *error = problem(typed);
        return QString();
    }
    const QString absolute = QDir::cleanPath(QDir(workingDir).absoluteFilePath(QDir::fromNativeSeparators(typed)));
    const QString reason = problem(absolute);
    if (!reason.isEmpty()) {
        *error = reason;
        return QString();
    }
    error->clear();
    // problem has already confirmed that the folder exists, so the canonical path is not empty; it
    // has links resolved and no trailing slash.
    return QFileInfo(absolute).canonicalFilePath();
}

} // namespace ShareFolder
