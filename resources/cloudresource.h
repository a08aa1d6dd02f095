#pragma once

#include <QDateTime>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>

// How a resource describes itself to remote clients ("size", "lastModDate", "contentType", ...).
using AttributeMap = QVariantHash;
// A folder listing: child name -> that child's attribute map.
using ChildAttributes = QHash<QString, AttributeMap>;
// Resource name -> error text, filled by copyTo and moveTo.
using CopyErrors = QHash<QString, QString>;

// One node of the resource tree, or a per-request instance of one. The virtual operations keep
// their order: subclasses and callers in other libraries rely on the layout.
//
// findChild returns a node owned by the tree; openInstance returns either a tree node or a new
// instance (isInstance() true) that the caller deletes when done with it.
class CloudResource
{
public:
    CloudResource();
    CloudResource(const CloudResource &) = delete;
    CloudResource &operator=(const CloudResource &) = delete;

    virtual ~CloudResource();
    virtual QString etag() = 0;
    virtual QString lastModifiedText() = 0;
    virtual QString contentType() = 0;
    virtual bool isOpen() = 0;
    virtual qint64 size() = 0;
    virtual bool seek(qint64 position) = 0;
    virtual qint64 pos() = 0;
    virtual qint64 open(QIODevice::OpenMode mode) = 0;
    virtual void close() = 0;
    // Closes, and tells whether everything written went to the disk (a failed flush or close
    // is a lost write).
    virtual bool closeChecked();
    virtual QByteArray readAt(qint64 position, qint64 maxLength) = 0;
    virtual QByteArray read(qint64 maxLength) = 0;
    // Reads into the caller's buffer, so that a reader of many blocks can reuse one;
    // -1 on error, as QIODevice::read.
    virtual qint64 readInto(char *data, qint64 maxLength);
    virtual qint64 write(const QByteArray &data) = 0;
    virtual bool atEnd() = 0;
    virtual bool exists() = 0;
    virtual bool isReadable() = 0;
    virtual bool isWritable() = 0;
    virtual bool isExecutable() = 0;
    virtual bool makeDir() = 0;
    virtual bool parentExists() = 0;
    virtual bool remove(bool recursive);
    virtual bool isDir() = 0;
    virtual bool isFile() = 0;
    virtual QStringList childNames() = 0;
    virtual void refresh() = 0;
    virtual CloudResource *findChild(const QStringList &parts, bool create) = 0;
    virtual CloudResource *openInstance(const QStringList &parts, const QString &query, bool create) = 0;
    virtual QString createPublicLink(const QVariantHash &linkData);
    virtual QString publicLink();
    virtual QString path() = 0;
    virtual bool removeChild(const QString &name) = 0;
    virtual bool clearChildren() = 0;
    virtual void removePublicLink();
    virtual QDateTime createdDate() = 0;
    virtual QDateTime lastModDate() = 0;
    virtual QDateTime lastReadDate() = 0;
    virtual QString name() = 0;
    virtual QUrl url(const QUrl &base) = 0;
    virtual quint32 blockSize() = 0;
    virtual qint64 bytesAvailable() = 0;
    virtual qint64 bytesFree() = 0;
    virtual qint64 bytesTotal() = 0;
    virtual qint64 bytesUsed() = 0;
    virtual QString storageId() = 0;
    virtual void normalizePath() = 0;
    virtual QString describe();
    virtual quint32 nlink() = 0;
    virtual QString uniqueKey() = 0;
    virtual bool isInstance() = 0;
    virtual void invalidateParent() = 0;
    virtual void setAttributes(const AttributeMap &attributes) = 0;
    virtual void updateChildren(const ChildAttributes &listing) = 0;
    virtual AttributeMap attributes() = 0;
    virtual ChildAttributes childrenAttributes() = 0;
    virtual QVariantHash customAttributes();
    virtual QVariantHash linkData();
    virtual bool hasContent();
    virtual QString typeName();
    virtual void copyTo(CloudResource *target, CopyErrors &errors);
    virtual void moveTo(CloudResource *target, CopyErrors &errors);
    virtual bool copyLocal(const QString &destination);
    virtual bool moveLocal(const QString &destination);
    virtual bool renameLocal(const QString &destination);
    virtual QString permissions();
    virtual QString id();
    virtual void setOwnerTag(const QString &tag);
    virtual QString ownerTag();
    virtual QString makeETag(bool quoted, const QString &text, const QString &dateText, qint64 size);

    // Bytes read per step when copyTo moves content between resources (Network/maxFileSize).
    static void setCopyChunkSize(qint64 bytes);
    static qint64 copyChunkSize();

    // "ddd, dd MMM yyyy hh:mm:ss GMT" in the C locale, as HTTP wants it.
    static QString httpDate(const QDateTime &dateTime);

private:
    QString m_id;
    QString m_ownerTag;
    const QString m_idAlphabet;
};
