/*
 * Checks request path elements as text, and places on disk by their canonical real paths, so that
 * a share, theme or document root request can be held inside its folder. staysInside is realPath
 * followed by isBelowOrAt; callers resolve the root once with realPath and pass it in as realRoot.
 */
#include "pathguard.h"

#include <QDir>
#include <QFileInfo>

bool PathGuard::isSafeName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool PathGuard::areSafeNames(const QStringList &names)
{
    for (const QString &name : names) {
        if (!isSafeName(name))
            return false;
    }
    return true;
}

QString PathGuard::realPath(const QString &path)
{
    if (path.isEmpty() || path.contains(QChar(0)))
        return QString();
    if (path.startsWith(QLatin1Char(':')))
        return QDir::cleanPath(path);
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    if (info.isSymLink())
        return QString(); // dangling: where it would lead is not ours to guess
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty())
        return QString();
    // Example: a missing "/srv/share/new.txt" under an existing "/srv/share" gives
    // "/srv/share/new.txt"; a missing file directly under "/" gets no second slash.
    return parent == QLatin1String("/") ? parent + info.fileName() : parent + QLatin1Char('/') + info.fileName();
}

bool PathGuard::isBelowOrAt(const QString &realPath, const QString &realRoot)
{
    if (realPath.isEmpty() || realRoot.isEmpty())
        return false;
    if (realPath == realRoot)
        return true;
    // The added slash keeps "/srv/shareX" from counting as inside "/srv/share".
    const QString prefix = realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/');
    return realPath.startsWith(prefix);
}

bool PathGuard::staysInside(const QString &path, const QString &realRoot)
{
    return isBelowOrAt(realPath(path), realRoot);
}
