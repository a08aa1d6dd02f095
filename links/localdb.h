#pragma once

#include "linkrecord.h"

#include <QHash>
#include <QMutex>
#include <QList>
#include <QMap>
#include <QPair>
#include <QObject>
#include <QSqlDatabase>
#include <QThreadStorage>
#include <QVector>
#include <QVariantHash>

#include <atomic>
#include <condition_variable>
#include <mutex>

class ThreadConnection;

// The public links of shared items, kept in share.db. Links are made by a link
// creator living on the store's thread; worker threads ask for them through
// requestLink/requestRemoval and block, with a bounded wait, until the creator has
// answered through linkAdded/linkRemoved/linkError.
class LocalDB : public QObject
{
    Q_OBJECT

public:
    // The process-wide store; it belongs to the thread that first asks for it.
    static LocalDB *instance();

    // A store of its own under another connection name, for tools and tests.
    // The connection is registered here and opened by openDatabase.
    explicit LocalDB(const QString &connectionName = QStringLiteral("links"), QObject *parent = nullptr);
    ~LocalDB() override;

    // Row key of an item path, also the key derivation of the link creator:
    // MD5 of the UTF-16LE code units, both 8-byte halves read big-endian and XORed.
    static qint64 linkIdFor(const QString &text);

    // Creates dataDir and opens or creates dataDir/share.db; returns ready().
    bool openDatabase(const QString &dataDir);
    QString databasePath() const;

    // Bounded waits of requestLink and requestRemoval, 15000 and 10000 ms unless set.
    void setRequestTimeouts(int addMs, int removeMs);

    bool ready() const { return m_ready; }
    bool connected() const { return m_connected; }

    // The link made for the item, "" on failure or when not answered in time.
    QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData);
    void requestRemoval(const QString &itemPath);

    // The item's stored link ("" when there is none); fills data with the row's
    // "expires", "discuss", "writable" and "meet".
    QString linkForItem(const QString &itemPath, QVariantHash &data);
    // The same, but only when the link was made for the file at filePath: a link
    // belongs to a file, not to whatever later goes by its item path.
    QString linkForItem(const QString &itemPath, const QString &filePath, QVariantHash &data);
    // link -> item path of every live link, after dropping expired ones.
    QMap<QString, QString> sharedLinks();
    // link -> file path; drops rows whose file has gone but not expired ones.
    QMap<QString, QString> existingLinks();
    // (item path, file path) of every live link in the order of sharedLinks(),
    // after dropping expired ones.
    QList<QPair<QString, QString>> sharedLinkFiles();
    // For listings: the rows of the folder's direct entries, in one query. An
    // entry's item path is folderItemPath (taken as the literal prefix) followed
    // by one name, with or without a trailing "/". Keyed by stored item path;
    // each record holds what linkForItem would report for that item.
    // With folderFilePath, only the rows made for the files of that local folder.
    QHash<QString, LinkRecord> linksInFolder(const QString &folderItemPath, const QString &folderFilePath = QString());
    // Every row, keyed by item path, as linkForItem would report it.
    QHash<QString, LinkRecord> allLinks();
    void purgeExpired();

    // Whether another item's row holds this link (trailing "=" ignored). The link
    // creator asks before it answers; the store checks again when it writes.
    bool linkTaken(const QString &link, const QString &itemPath);
    // Why the link data cannot be stored as asked ("" when it can): an expiry
    // that is asked for but is no date-time would be stored as none.
    static QString linkDataProblem(const QVariantHash &linkData);

    // Link creator protocol: attach, then answer each addLink/removeLink directly.
    Q_INVOKABLE void clientConnected();
    Q_INVOKABLE void linkAdded(const QString &strLink);
    Q_INVOKABLE void linkRemoved(const QString &link);
    Q_INVOKABLE void linkError(const QString &error);

signals:
    void addLink(QString fileName, QString key);
    void removeLink(QString linkId);
    void error(QString linkId);
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);

private slots:
    void invokeAddLink(QString fileName, QString key);
    void invokeRemoveLink(QString linkId);

private:
    enum class Answer { Added, Removed };
    // The request state is shared by the store's thread and the workers waiting on it.
    // It is guarded by standard primitives rather than Qt's: Qt hands a contended lock
    // over, and relocks after a wait, inside its own uninstrumented library, so the
    // thread sanitizer could not tell a real race on these fields from a guarded access.
    using Lock = std::unique_lock<std::mutex>;

    QSqlDatabase database();
    void upgradeSchema(QSqlDatabase &db);
    bool deleteRow(QSqlDatabase &db, qint64 linkId);
    void purgeExpired(QSqlDatabase &db);
    struct LiveRow
    {
        QString link, itemPath, filePath;
    };
    QMap<QString, QString> liveLinks(QSqlDatabase &db, bool itemPaths);
    // The rows whose file is still there, in link order; drops the others.
    QVector<LiveRow> liveRows(QSqlDatabase &db);
    QHash<QString, LinkRecord> readLinks(const QString &folderItemPath, const QString &folderFilePath,
                                         bool wholeTable);
    bool linkTaken(QSqlDatabase &db, const QString &link, qint64 linkId);
    // Ends the request in flight with no link and unlocks.
    void failRequest(Lock &locker);

    bool takeTurn(bool onStoreThread, int timeoutMs);
    void dispatch(quint64 serial, Answer kind, const QString &itemPath, const QString &argument);
    bool waitForAnswer(Lock &locker, quint64 serial, int timeoutMs);
    void finishRequest();

    std::condition_variable m_answered;
    mutable std::mutex m_mutex;
    const QString m_connectionName;
    QString m_pendingLink;
    QString m_pendingFilePath;
    QString m_pendingItemPath;
    QVariantHash m_pendingLinkData;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_ready{false};

    // One request at a time: the pending fields above belong to its holder.
    QMutex m_requestLock;
    // Serial of the request whose pending fields are set and not yet answered
    // (0: none), of the last answered one, and of the one the creator is running.
    quint64 m_lastSerial = 0;
    quint64 m_currentSerial = 0;
    quint64 m_answeredSerial = 0;
    quint64 m_dispatchingSerial = 0;
    // The creator's link of the request in flight was taken: ask it again.
    bool m_retryWanted = false;
    int m_attempts = 0;
    static constexpr int maxLinkAttempts = 16;

    std::atomic<int> m_addTimeoutMs{15000};
    std::atomic<int> m_removeTimeoutMs{10000};
    QString m_databasePath;
    // Qt lets a connection be used only on the thread that made it: other threads
    // get one of their own to the same file, removed when the thread ends.
    QThreadStorage<ThreadConnection *> m_threadConnections;
};
