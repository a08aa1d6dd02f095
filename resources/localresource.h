#pragma once

#include "cloudresource.h"
#include "localfilebackend.h"
#include "memfilebackend.h"

#include <QHash>
#include <QList>
#include <mutex>

#include <atomic>
#include <memory>

// A local file or folder that a remote request has reached, or a per-request instance of one.
// Caches the item's attributes, keeps its children as nodes made on demand, and reads and
// writes content through a file backend or, for generated content, a memory backend.
//
// Locking: every operation that touches children, instances or cached state holds the node's
// recursive lock. Locks are taken from the top of the tree downwards; a node never locks its
// parent. The instance lists are guarded by one leaf lock of their own, so that an instance
// can be deleted by its owner while the node it came from goes away on another thread.
class LocalResource : public CloudResource
{
public:
    // A node over a local item. `containmentRoot` is the real path of the folder that the node
    // and everything below it must stay in; empty means "the parent's", or for a node without
    // parent its own real path.
    LocalResource(const QString &localPath, const QString &name, const QString &query, bool permanent,
                  LocalResource *parent, const QString &containmentRoot = QString());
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

protected:
    void load();
    void reload(bool force);
    QString computeETag();
    LocalResource *makeChild(const QString &name, const QString &query);
    void registerInstance(LocalResource *instance);

    mutable std::recursive_mutex m_lock;

private:
    void applyPathRules();
    void unregisterFromSource();
    void detachInstances();

    QString m_path;
    LocalFileBackend m_file;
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
    QString m_uniqueKey;
    quint32 m_nlink = 0;
    std::atomic<bool> m_loaded{false};
    int m_contentKind = 1; // 1: the file, 2: memory
    QString m_query;
};
