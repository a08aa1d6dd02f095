#pragma once

#include <QString>

// File-system steps that either finish or leave things as they were. New content is written
// beside its final place under a hidden name and renamed into place only once complete, so an
// existing file is never emptied or half-written by a copy that fails (full disk, read error).
// Paths are absolute local paths; links are never followed unless a function says so.
namespace LocalFileOps {

enum class Existing { Keep, Replace };

// Copies the content (and permission bits) of the regular file `from` to `to`. With Replace an
// existing file at `to` is swapped for the complete copy in one rename; with Keep an existing
// `to` makes it fail. A folder at `to` is never replaced.
bool copyFile(const QString &from, const QString &to, Existing existing);

// Copies the folder `from` to `to`, which must not exist yet (its parent must). Built under a
// hidden name beside `to` and renamed into place when complete; on failure nothing is left.
// With keepLinks, symbolic links are copied as links, whatever they point at. Without it, links
// that resolve below `realRoot` are copied as what they point at and all others are left out.
bool copyFolder(const QString &from, const QString &to, bool keepLinks, const QString &realRoot);

// Moves the item `from` (file, folder or link) to `to`: one rename when both are on the same
// file system, else a complete copy and then the removal of the source. A file may replace a
// file at `to`; a folder replaces nothing. On failure the source is as it was and nothing is
// left at `to` (an existing file there is as it was).
bool move(const QString &from, const QString &to, Existing existing);

// Removes `path`; a folder with everything in it. Links are removed, never followed.
bool removeTree(const QString &path);

// Whether `path` (and, for a folder, everything in it) could be removed by this process.
bool canRemove(const QString &path);

bool isDirectory(const QString &path);   // without following a link
bool existsEntry(const QString &path);   // a link counts, even a dangling one

} // namespace LocalFileOps
