#pragma once

#include "localresource.h"

#include <QMap>
#include <memory>
#include <mutex>

class HostResource;

// The virtual folder "shared" of a host: every item that carries a public link, each under a
// display name of its own ("N", "N-1", "N-1-2", ...) and resolved to the real item in its share.
class SharedResource : public LocalResource
{
public:
    // The host's own "shared" node.
    explicit SharedResource(HostResource *host);
    // A per-request instance of the host's node.
    SharedResource(SharedResource *source, HostResource *host);
    ~SharedResource() override;

    QStringList childNames() override;
    CloudResource *findChild(const QStringList &parts, bool create) override;
    CloudResource *openInstance(const QStringList &parts, const QString &query, bool create) override;
    void refresh() override;
    void updateChildren(const ChildAttributes &listing) override;
    ChildAttributes childrenAttributes() override;
    AttributeMap attributes() override;

    // The folder is virtual: nothing behind it may be opened, created, copied or removed.
    qint64 open(QIODevice::OpenMode) override { return -1; }
    qint64 write(const QByteArray &) override { return -1; }
    bool makeDir() override { return false; }
    bool remove(bool) override { return false; }
    bool copyLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }
    bool moveLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }
    bool renameLocal(const QString &, const BeneathOpener * = nullptr) override { return false; }

    // Drops the entries of one share when it goes.
    void dropShare(const QString &shareName);

private:
    void dropEntry(const QString &itemPath);

    using Entry = std::shared_ptr<CloudResource>;
    Entry entry(const QString &displayName);

    HostResource *m_host;
    // An entry is held by the map and by every request using it at the moment: one dropped
    // while a request is inside goes when that request is done.
    QMap<QString, Entry> m_entries;             // display name -> item
    QMap<QString, QString> m_displayNames;      // linked item path -> display name
    std::mutex m_mapLock;
};
