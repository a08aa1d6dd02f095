#pragma once

#include <QString>
#include <QStringList>

// Keeps remote requests inside the folder they name: a share, the theme folder or the
// document root. Names are checked as text; places are checked by their real path, so that
// a symbolic link cannot lead a request out of its folder.
class PathGuard
{
public:
    // A single path element that names an entry of a folder: not empty, not "." or "..",
    // without "/" and without NUL. "a..b" and ".hidden" are fine.
    static bool isSafeName(const QString &name);
    static bool areSafeNames(const QStringList &names);

    // The real path of `path` with every symbolic link resolved. A path that does not exist
    // yet resolves through its parent folder; a dangling link, or a missing parent, gives an
    // empty text. Qt resource paths (":/...") hold no links and are returned cleaned.
    static QString realPath(const QString &path);

    // Whether `path` really lies at or below `realRoot` (itself a real path).
    static bool staysInside(const QString &path, const QString &realRoot);
    static bool isBelowOrAt(const QString &realPath, const QString &realRoot);
};
