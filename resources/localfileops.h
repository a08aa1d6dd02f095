#pragma once

#include "beneathopener.h"

#include <QString>

// File-system steps that either finish or leave things as they were. New content is written
// beside its final place under a hidden name and renamed into place only once complete, so an
// existing file is never emptied or half-written by a copy that fails (full disk, read error).
//
// Every item is given with the opener of the top folder it lies below: the folders that hold
// the source and the destination are opened beneath their top folders once, and every later
// step names entries relative to those open folders. A folder on the way swapped for a link
// that leads out meanwhile is refused, never followed. An opener without a top folder gives no
// containment (for callers that hand in places of their own), so both sides must be alike: an
// item below a top folder is never copied or moved to a place given without one, nor the other
// way round (EXDEV). Links are never followed unless a function says so.
namespace LocalFileOps {

enum class Existing { Keep, Replace };

// Copies the content (and permission bits) of the regular file `from` to `to`; links inside
// `fromTop` on the way to `from` are followed. With Replace an existing file at `to` is swapped
// for the complete copy in one rename; with Keep an existing `to` makes it fail. A folder at
// `to` is never replaced.
bool copyFile(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
              Existing existing);

// Copies the folder `from` to `to`, which must not exist yet (its parent must). Built under a
// hidden name beside `to` and renamed into place when complete; on failure nothing is left.
// With keepLinks, symbolic links are copied as links, whatever they point at. Without it, links
// that stay below `fromTop` are copied as what they point at and all others are left out.
bool copyFolder(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
                bool keepLinks);

// Moves the item `from` (file, folder or link) to `to`: one rename when both are on the same
// file system, else a complete copy and then the removal of the source. A file may replace a
// file at `to`; a folder replaces nothing. On failure the source is as it was and nothing is
// left at `to` (an existing file there is as it was).
bool move(const BeneathOpener &fromTop, const QString &from, const BeneathOpener &toTop, const QString &to,
          Existing existing);

// Whether the entry `path` exists (a link counts, even a dangling one), looked at in its
// folder reached beneath the top folder.
bool existsEntry(const BeneathOpener &top, const QString &path);

} // namespace LocalFileOps
