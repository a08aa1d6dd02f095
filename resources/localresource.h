#pragma once

#include "cloudresource.h"
#include "localfilebackend.h"
#include "memfilebackend.h"

#include <QHash>
#include <QList>
#include <QUuid>
#include <mutex>

#include <atomic>
#include <memory>

// A local file or folder that a remote request has reached, or a per-request instance of one.
// Caches the item's attributes, keeps its children as nodes made on demand, and reads and
// writes content through a file backend or, for generated content, a memory backend.
//
// Locking, outermost first:
// - the I/O lock of one node serialises the file-system work on that node's own file (loading,
//   reloading, listing); it is never held while another node's I/O lock is taken;
// - the tree lock (one per tree, the root's) guards only the children maps, the pins and the
//   node cache; nothing touches the disk while it is held;
// - the node's own lock guards its cached attributes for a moment at a time;
// - the instance registry and the node cache's list are leaf locks.
// A request walks the tree holding pins instead of locks, so a slow disk under one item stalls
// only the requests for that item.
//
// Tree nodes that nothing else needs are kept in a process-wide cache bounded by a budget
// (NodeCache) and dropped, least recently used first, when it is reached.
class LocalResource : public CloudResource
{
public:
    // A node over a local item. `containmentRoot` is the real path of the folder that the node
    // and everything below it must stay in; empty means "the parent's", or for a node without
    // parent its own real path.
    LocalResource(const QString &localPath, const QString &name, const QString &query, bool permanent,
                  LocalResource *parent, const QString &containmentRoot = QString(), bool attach = true);
    // A per-request instance of `source`.
    LocalResource(LocalResource *source, const QString &query);
    ~LocalResource() override;

    QString etag() override;
    QString lastModifiedText() override;
    QString contentType() override;
    bool isOpen() override;
    qint64 size() override;
    bool seek(qint64 position) override;
    qint64 pos() override;
    qint64 open(QIODevice::OpenMode mode) override;
    void close() override;
    bool closeChecked() override;
    QByteArray readAt(qint64 position, qint64 maxLength) override;
    QByteArray read(qint64 maxLength) override;
    qint64 readInto(char *data, qint64 maxLength) override;
    qint64 write(const QByteArray &data) override;
    bool atEnd() override;
    bool exists() override;
    bool isReadable() override;
    bool isWritable() override;
    bool isExecutable() override;
    bool makeDir() override;
    bool parentExists() override;
    bool remove(bool recursive) override;
    bool isDir() override;
    bool isFile() override;
    QStringList childNames() override;
    void refresh() override;
    CloudResource *findChild(const QStringList &parts, bool create) override;
    CloudResource *openInstance(const QStringList &parts, const QString &query, bool create) override;
    QString createPublicLink(const QVariantHash &linkData) override;
    QString publicLink() override;
    QString path() override;
    bool removeChild(const QString &name) override;
    bool clearChildren() override;
    void removePublicLink() override;
    QDateTime createdDate() override;
    QDateTime lastModDate() override;
    QDateTime lastReadDate() override;
    QString name() override;
    QUrl url(const QUrl &base) override;
    quint32 blockSize() override;
    qint64 bytesAvailable() override;
    qint64 bytesFree() override;
    qint64 bytesTotal() override;
    qint64 bytesUsed() override;
    QString storageId() override;
    void normalizePath() override;
    quint32 nlink() override;
    QString uniqueKey() override;
    bool isInstance() override;
    void invalidateParent() override;
    void setAttributes(const AttributeMap &attributes) override;
    void updateChildren(const ChildAttributes &listing) override;
    AttributeMap attributes() override;
    ChildAttributes childrenAttributes() override;
    QVariantHash customAttributes() override;
    QVariantHash linkData() override;
    bool copyLocal(const QString &destination, const BeneathOpener *destinationTop = nullptr) override;
    bool moveLocal(const QString &destination, const BeneathOpener *destinationTop = nullptr) override;
    bool renameLocal(const QString &destination, const BeneathOpener *destinationTop = nullptr) override;

    // A permanent child over a fixed local path (the theme defaults), kept when listings change.
    void addFixedChild(const QString &name, const QString &localPath);
    // Serve `content` from memory instead of the file (previews, generated files).
    void setMemoryContent(const QByteArray &content, const QString &contentType);

    QString absoluteFilePath() const;
    // How the item and its sidecars are opened: beneath the top folder it belongs to.
    BeneathOpener opener() const { return m_file.opener(); }
    QString query() const;
    bool isPermanent() const { return m_permanent; }
    bool isLoaded() const { return m_loaded.load(); }
    void setLoaded(bool loaded) { m_loaded.store(loaded); }
    void ensureLoaded();
    // For an instance: from now on it, the children and instances made from it, their
    // listings, previews and sidecars are opened beneath `opener`'s top folder; the item's
    // attributes are read again through it.
    void containBeneath(const BeneathOpener &opener);
    // The node an instance was made from; null for tree nodes and for instances whose node
    // has gone.
    LocalResource *source() const;

    // The lock that guards this tree's maps. A top node made by a root shares the root's; it
    // must be set before the node has children.
    std::recursive_mutex *treeLock() const { return m_treeLock; }
    void setTreeLock(std::recursive_mutex *lock) { m_treeLock = lock; }
    // A node that is in use without the tree lock is pinned: never dropped nor deleted.
    // pin() needs the tree lock; unpin() takes it.
    void pin() { ++m_pins; }
    void unpin();
    // For a top node taken out of its root while requests may still be inside it: deleted by
    // the last unpin(), or now when nothing holds it. Needs the tree lock.
    void releaseWhenUnused();
    // Whether this node or any node below it is pinned. Needs the tree lock.
    bool isPinnedBelow() const;
    // The tree children at this moment (for tests and diagnostics).
    int childCount() const;

protected:
    void load();
    void reload(bool force);
    QString computeETag();
    LocalResource *makeChild(const QString &name, const QString &query);
    void registerInstance(LocalResource *instance);
    // Drops what the cache may drop, when it is over its budget. Takes the tree lock.
    void trimCache();

    mutable std::recursive_mutex m_lock;

private:
    friend class NodeCacheList;
    void applyPathRules();
    void unregisterFromSource();
    void detachInstances();
    void loadUnderIo();
    void reloadUnderIo(bool force);
    // The child of that name, pinned; null when there is none. Takes the tree lock.
    LocalResource *pinnedChild(const QString &name);
    // Makes the child from the file system outside every lock, then registers it, unless
    // another request did meanwhile; the child returned is pinned.
    LocalResource *buildChild(const QString &name, bool load);
    // Registers a child in the map and the node cache. Needs the tree lock.
    void insertChild(const QString &name, LocalResource *child);
    qint64 estimatedCost();
    void updateCacheCost();
    qint64 contentSize() const;
    QString childLocalPath(const QString &name) const;

    std::recursive_mutex m_ownTreeLock;
    std::recursive_mutex *m_treeLock = &m_ownTreeLock;
    std::mutex m_ioLock;
    std::atomic<int> m_pins{0};
    bool m_releaseWhenUnused = false; // guarded by the tree lock
    bool m_underInstance = false;     // an instance's child: never cached
    std::atomic<bool> m_hasLink{false};
    // Node cache list, guarded by the cache's list lock.
    LocalResource *m_lruPrev = nullptr;
    LocalResource *m_lruNext = nullptr;
    bool m_cached = false;
    qint64 m_cacheCost = 0;
    const QString m_absolutePath;

    QString m_path;
    LocalFileBackend m_file;
    // Made when the item is served from memory: most nodes never are.
    std::unique_ptr<MemFileBackend> m_memory;
    IResourceBackend *m_device = nullptr;
    QString m_name;
    bool m_instance = false;
    std::atomic<bool> m_deleted{false};
    QVariantHash m_customAttributes;
    QHash<QString, LocalResource *> m_children;
    QList<LocalResource *> m_instances; // guarded by the instance registry lock
    LocalResource *m_source = nullptr;  // guarded by the instance registry lock
    LocalResource *m_parent = nullptr;
    QString m_etag;
    QString m_link;
    QVariantHash m_linkData;
    QString m_contentType;
    QString m_storageId;
    bool m_permanent = false;
    bool m_exists = false;
    bool m_readable = false;
    bool m_writable = false;
    bool m_executable = false;
    bool m_openedForWriting = false;
    QDateTime m_lastModDate;
    QDateTime m_lastReadDate;
    QDateTime m_createdDate;
    bool m_parentExists = false;
    bool m_isDir = false;
    bool m_isFile = false;
    quint32 m_blockSize = 0;
    qint64 m_bytesAvailable = 0;
    qint64 m_bytesUsed = 0;
    qint64 m_bytesFree = 0;
    qint64 m_bytesTotal = 0;
    QUuid m_uuid;
    QString m_uniqueKey; // an instance's own key; a tree node's is its uuid
    quint32 m_nlink = 0;
    std::atomic<bool> m_loaded{false};
    int m_contentKind = 1; // 1: the file, 2: memory
    QString m_query;
};
