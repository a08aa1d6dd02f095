#pragma once

#include "beneathopener.h"
#include "cloudresource.h"
#include "iresourcebackend.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <functional>
#include <mutex>

// One local file or folder: its content, its attribute map, its listing, and the file
// operations (copy, move, rename, remove) that keep an item's sidecar files with it.
//
// Every backend knows the real path of the folder it must stay in (its containment root);
// it does not open, list into, or copy from anything that really lies outside it.
class LocalFileBackend : public IResourceBackend
{
    Q_OBJECT

public:
    // What the disk says of one item: read through a descriptor opened beneath the top folder
    // (or the folder already open for a listing), never by its path again.
    // A file time as the disk gave it: turning it into local time is costly, and the facts of
    // a listed entry are read more often than its times are reported.
    class FileTime
    {
    public:
        FileTime() = default;
        explicit FileTime(qint64 msecsSinceEpoch) : m_msecs(msecsSinceEpoch), m_raw(true) {}
        explicit FileTime(const QDateTime &time) : m_time(time) {}
        QDateTime toDateTime() const { return m_raw ? QDateTime::fromMSecsSinceEpoch(m_msecs) : m_time; }
        // Whether the time is the disk's own number, and that number.
        bool isRaw() const { return m_raw; }
        qint64 msecsSinceEpoch() const { return m_msecs; }

    private:
        qint64 m_msecs = 0;
        bool m_raw = false;
        QDateTime m_time;
    };

    struct ItemFacts
    {
        bool exists = false;
        bool dir = false;
        bool file = false;
        qint64 size = 0;
        FileTime modified;
        FileTime created;
        FileTime read;

        static ItemFacts from(const struct statx &status);
        static ItemFacts from(const QFileInfo &item);
        static ItemFacts of(const BeneathOpener &opener, const QString &path);
    };

    LocalFileBackend(const QString &localPath, const QString &treePath);
    ~LocalFileBackend() override;

    bool isSequential() const override { return false; }
    bool open(OpenMode mode) override;
    void close() override;
    // Whether the last close could not hand everything to the disk.
    bool closeFailed() const { return m_closeFailed; }
    // The open(2) flags that carry out `mode`.
    static int openFlags(OpenMode mode);
    qint64 size() const override;
    bool seek(qint64 position) override;
    bool atEnd() const override;

    QByteArray readAt(qint64 position, qint64 maxLength) override;
    bool attach(CloudResource *resource) override;
    bool reload(CloudResource *resource) override;
    QString storageId() const override { return m_storageId; }
    int handle() const override { return m_handle; }
    virtual void refreshCustomAttributes(CloudResource *resource);
    // Reads the item's status now, before the backend is shared between threads.
    void readFacts();

    QString childLocalPath(const QString &name) const;
    bool makeDir();
    // `destinationTop`: the opener of the top folder the destination lies below; without one,
    // this item's own when it spells the destination, and any other destination is refused.
    bool copyLocal(const QString &destination, const BeneathOpener &destinationTop = BeneathOpener());
    bool moveLocal(const QString &destination, const BeneathOpener &destinationTop = BeneathOpener());
    bool renameLocal(const QString &destination, const BeneathOpener &destinationTop = BeneathOpener());
    bool remove(bool recursive);
    ChildAttributes listing();

    QString absoluteFilePath() const { return m_info.absoluteFilePath(); }
    // The item's modification time as it is now; invalid when it is gone or lies outside.
    QDateTime lastModified() const;
    QFileInfo fileInfo() const { return m_info; }
    QString treePath() const;
    void setTreePath(const QString &treePath);
    // Top nodes (shares, theme folder, document root) report their volume's figures.
    void setVolumeRoot(bool volumeRoot) { m_volumeRoot = volumeRoot; }

    QString containmentRoot() const { return m_containmentRoot; }
    // The top folder the item must stay in, and how items below it are opened.
    void setContainment(const BeneathOpener &opener);
    BeneathOpener opener() const { return m_opener; }
    // Whether the item really lies inside the containment root (links resolved), or, when it
    // does not exist yet, would be made inside it.
    bool isContained() const;

    // Sidecar files that carry an item's readme and cover.
    static QString readmePath(const QFileInfo &item);
    static QString coverPath(const QFileInfo &item);
    // Suffix classes: the lower-case suffix looked up as a substring of the class's list.
    static bool isAudio(const QFileInfo &item);
    static bool isImage(const QFileInfo &item);
    static bool isText(const QFileInfo &item);

    // Backends open at this moment, process-wide; the last open's handle number.
    static int openCount();

    // Called with the item's local path before its attributes are read from the disk: lets a
    // test stand for a disk that takes its time. Set it while no request runs.
    using ReadHook = std::function<void(const QString &localPath)>;
    static void setReadHook(ReadHook hook);

protected:
    qint64 readData(char *data, qint64 maxLength) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    class TimeMemo;
    // How a listing reaches one of its entries: beside it, through the folder it holds open.
    struct EntryPlace
    {
        int folderFd = -1;
        const char *name = nullptr;
    };
    AttributeMap itemAttributes(const QFileInfo &item, bool ownItem);
    AttributeMap itemAttributes(const QFileInfo &item, bool ownItem, const BeneathOpener &opener,
                                const ItemFacts &facts, TimeMemo *memo = nullptr, const EntryPlace *place = nullptr);
    // Reads the item's own facts again; the size from the open descriptor while it is open.
    void refreshFacts() const;
    void addVolumeFigures(AttributeMap &map) const;
    // An item's readme and cover files that belong to it alone: no other entry of its folder
    // has the same base name.
    static QStringList exclusiveSidecars(const QFileInfo &item);
    static bool sharesBaseName(const QString &folder, const QString &name);
    static QString sidecarFor(const QString &sidecar, const QString &destination);
    // Gives `destination` the sidecars it does not have yet, unless they would be another's.
    void carrySidecars(const QStringList &sidecars, const QString &destination, const BeneathOpener &destinationTop,
                       bool move) const;
    BeneathOpener destinationOpener(const QString &destination, const BeneathOpener &given) const;
    bool isOwnPlace(const QString &destination) const;

    QFile m_file;
    mutable QFileInfo m_info;
    mutable ItemFacts m_facts;
    mutable std::atomic<bool> m_factsRead{false};
    // The size at the last look, readable while another thread looks again.
    mutable std::atomic<qint64> m_size{0};
    mutable std::mutex m_treePathLock;
    QString m_storageId;
    int m_handle = 0;
    QString m_treePath;
    bool m_written = false;
    bool m_closeFailed = false;
    bool m_volumeRoot = false;
    QString m_containmentRoot;
    BeneathOpener m_opener;
};
