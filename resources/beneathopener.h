#pragma once

#include <QFile>
#include <QString>

#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

// Opens items that lie below one top folder (a share, the theme folder, the document root) so
// that nothing outside it is ever reached, whatever happens on the disk meanwhile.
//
// A name is never looked up from the top of the file system again once it was checked: every
// step is taken relative to the folder already reached, links are read, not followed, and
// followed by hand only while they stay below the top folder. The check and the use are the
// same system call, so an entry swapped for a link that leads out between a listing and an
// open is refused, not followed.
//
// Only the kinds of item asked for are kept: a FIFO, a socket or a device named like a file
// is opened without blocking and refused.
//
// Qt resource folders (":/...") hold neither links nor special files; items there are opened
// by name.
class BeneathOpener
{
public:
    enum Kind { AnyKind, RegularFile, Directory };

    // Without a top folder: no containment, only the kind checks (for callers that hand in
    // single files of their own).
    BeneathOpener() = default;
    // `top`: the top folder as item paths spell it; `realTop`: its real path, without links,
    // as it was when the top folder was taken into the tree. An empty `realTop` is found when
    // needed.
    BeneathOpener(const QString &top, const QString &realTop);

    // The same opener, with `folder` (below the top folder) already open as `folderFd`: names
    // directly in that folder are opened relative to it, without walking from the top again.
    // A name there that is a link is resolved from the top as usual. The descriptor is
    // duplicated; the caller keeps its own.
    BeneathOpener anchoredAt(const QString &folder, int folderFd) const;

    bool isBound() const { return !m_top.isEmpty(); }
    bool isResource() const { return m_top.startsWith(QLatin1Char(':')); }
    QString top() const { return m_top; }
    QString realTop() const { return m_realTop; }

    // Whether `path` names the top folder or something below it, as text.
    bool spells(const QString &path) const;

    // Opens the item at `path` (absolute, at or below the top folder) with the open(2) flags
    // `flags`, keeps it only when it is of `kind`, and returns its descriptor with close-on-exec
    // set and O_NONBLOCK cleared; -1 with errno set on failure (EXDEV: it lies outside).
    // Never usable on resource folders.
    int open(const QString &path, int flags, Kind kind, mode_t mode = 0666) const;
    // The item's status, links inside the top folder followed.
    bool stat(const QString &path, struct stat *status) const;
    // The same, with the birth time where the file system keeps one: statx(2) on the item
    // reached beneath the top folder, never on its path.
    bool statusOf(const QString &path, struct statx *status) const;
    // What statusOf asks for.
    static unsigned int statusMask();
    // Whether the item exists and really lies below the top folder.
    bool reaches(const QString &path) const;
    // The folder that holds `path` (opened as a directory) and the last name of `path`: for
    // operations that act on a name in a folder (mkdirat, unlinkat, renameat).
    int openParent(const QString &path, QByteArray *name) const;
    // Makes the folder `path`, in the folder reached beneath the top folder (or the top folder
    // itself, at its real path).
    bool makeFolder(const QString &path) const;

    // Removes the entry `path` names (a link itself, never what it points at); `folder`: an
    // empty folder. The folder that holds it is reached beneath the top folder.
    bool removeEntry(const QString &path, bool folder) const;
    // Removes `path` and, for a folder, everything in it, walking through descriptors without
    // following any link. Goes on past entries it cannot remove, and then answers false.
    bool removeTree(const QString &path) const;

    // Opens `file` on the item for content, regular files only; Qt's open modes, with Qt's own
    // meaning (a write-only open without Append truncates).
    bool openFile(QFile &file, const QString &path, QIODevice::OpenMode mode) const;

    // open(2) flags for a Qt open mode, as QFile itself would use them; -1 for a mode that
    // neither reads nor writes.
    static int openFlags(QIODevice::OpenMode mode);

    // Whether the kernel resolves names beneath a folder by itself; when not (or when turned
    // off, for tests), names are resolved step by step.
    static bool kernelResolution();
    static void setKernelResolution(bool enabled);

private:
    QString currentRealTop() const;
    int openTop(int flags, mode_t mode) const;
    int resolve(const QByteArray &relative, int flags, mode_t mode) const;
    int walk(int topFd, const QByteArray &relative, int flags, mode_t mode) const;
    QByteArray relativePath(const QString &path, bool *ok) const;

    int openInAnchor(const QString &path, int flags, mode_t mode, bool *handled) const;

    QString m_top;
    QString m_realTop;
    QString m_anchor;
    std::shared_ptr<const int> m_anchorFd;
};

// A file whose content is opened through a BeneathOpener: for readers that open their device
// themselves, and only when they need the content (image readers, type detection by content).
class ContainedFile : public QFile
{
    Q_OBJECT

public:
    ContainedFile(const BeneathOpener &opener, const QString &path, QObject *parent = nullptr);

    using QFile::open;
    bool open(OpenMode mode) override;

private:
    BeneathOpener m_opener;
    QString m_path;
};
