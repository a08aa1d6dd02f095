#pragma once

#include "cloudresource.h"
#include "localresource.h"

#include <QMap>
#include <mutex>

// The virtual top of a tree: the shares, the theme folder ("customtheme") and the web document
// root, which answers every first name that is neither. Share changes and lookups hold the
// root's lock; the nodes below take their own locks after it.
class RootResource : public CloudResource
{
public:
    RootResource(const QString &documentRoot, const QString &theme);
    ~RootResource() override;

    QString etag() override;
    QString lastModifiedText() override;
    QString contentType() override;
    bool isOpen() override { return false; }
    qint64 size() override { return 0; }
    bool seek(qint64) override { return false; }
    qint64 pos() override { return -1; }
    qint64 open(QIODevice::OpenMode) override { return 1; }
    void close() override {}
    QByteArray readAt(qint64, qint64) override { return QByteArray(); }
    QByteArray read(qint64) override { return QByteArray(); }
    qint64 write(const QByteArray &) override { return 0; }
    bool atEnd() override { return false; }
    bool exists() override { return true; }
    bool isReadable() override { return true; }
    bool isWritable() override { return false; }
    bool isExecutable() override { return true; }
    bool makeDir() override { return false; }
    bool parentExists() override { return false; }
    bool remove(bool) override { return false; }
    bool isDir() override { return true; }
    bool isFile() override { return false; }
    QStringList childNames() override;
    void refresh() override;
    CloudResource *findChild(const QStringList &parts, bool create) override;
    CloudResource *openInstance(const QStringList &parts, const QString &query, bool create) override;
    QString createPublicLink(const QVariantHash &) override { return QString(); }
    QString publicLink() override { return QString(); }
    QString path() override { return QStringLiteral("/"); }
    bool removeChild(const QString &) override { return false; }
    bool clearChildren() override;
    void removePublicLink() override {}
    QDateTime createdDate() override;
    QDateTime lastModDate() override;
    QDateTime lastReadDate() override;
    QString name() override { return QStringLiteral("/"); }
    QUrl url(const QUrl &base) override;
    quint32 blockSize() override;
    qint64 bytesAvailable() override;
    qint64 bytesFree() override;
    qint64 bytesTotal() override;
    qint64 bytesUsed() override;
    QString storageId() override { return QString(); }
    void normalizePath() override {}
    quint32 nlink() override;
    QString uniqueKey() override { return m_uniqueKey; }
    bool isInstance() override { return false; }
    void invalidateParent() override;
    void setAttributes(const AttributeMap &) override {}
    void updateChildren(const ChildAttributes &) override {}
    AttributeMap attributes() override { return AttributeMap(); }
    ChildAttributes childrenAttributes() override { return ChildAttributes(); }
    QVariantHash customAttributes() override { return QVariantHash(); }
    QVariantHash linkData() override { return QVariantHash(); }
    bool copyLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }
    bool moveLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }
    bool renameLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }
    void setOwnerTag(const QString &tag) override;

    // A share of that name over a local folder; an existing name is left as it is.
    void addShare(const QString &name, const QString &localPath);
    // The local path that the parts below the host name stand for: "/" when they name no
    // share, or when they would lead out of it (dot-dot, a link to elsewhere).
    QString localPathFor(const QStringList &parts);
    // The opener of the share that `parts` (share name first) lies in; unbound for none.
    BeneathOpener openerFor(const QStringList &parts);

    // Whether the local item at `localPath` is a share's top folder or holds one (shares may
    // lie inside other shares). The item's own name is taken as it is, not followed.
    bool holdsShareRoot(const QString &localPath);

    // Taken first by anything that walks from the root downwards.
    std::recursive_mutex *treeLock() const { return &m_lock; }

    // Share name and local folder of every share, in table order.
    QList<QPair<QString, QString>> shareFolders() const;

protected:
    // The share of that name, pinned; null for none.
    LocalResource *pinnedShare(const QString &name);
    void rootRefresh();
    qint64 volumeSum(qint64 (CloudResource::*figure)());

    mutable std::recursive_mutex m_lock;
    QDateTime m_lastModDate;
    QDateTime m_lastReadDate;
    QDateTime m_createdDate;
    QString m_uniqueKey;
    LocalResource m_documentRoot;
    LocalResource m_theme;
    QMap<QString, LocalResource *> m_shares;
};
