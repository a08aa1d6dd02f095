#include "localdb.h"

#include "linkslog.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QVector>
#include <QtEndian>

#include <algorithm>
#include <chrono>

namespace {

const char *const createStatement =
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE, "
    "expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)";
const char *const deleteStatement = "DELETE from links where linkid = :linkid";
const char *const dateFormat = "yyyy-MM-dd hh:mm:ss";

// A statement that waits this long for another connection's lock is still better
// than one that fails: the file is shared by the store's thread, the workers' own
// connections and whoever inspects it from outside.
const char *const connectOptions = "QSQLITE_BUSY_TIMEOUT=5000";

bool isSet(const QVariantHash &data, const char *key)
{
    const auto it = data.constFind(QLatin1String(key));
    return it != data.constEnd() && it.value().toBool();
}

// Stored in UTC: expiry is compared with SQLite's datetime('now'), which is UTC.
QVariant dateText(const QVariant &value)
{
    return value.toDateTime().toUTC().toString(QLatin1String(dateFormat));
}

// The stored text names a UTC instant; read back unlabelled it would pass for
// local time and move by the zone's offset. Date and time are read apart, so
// that a stored time in a local clock change gap is not shifted either.
QVariant storedDate(const QVariant &value)
{
    if (value.isNull())
        return QVariant();
    const QString text = value.toString();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss"));
    if (text.size() != 19 || !date.isValid() || !time.isValid())
        return value;
    return QDateTime(date, time, Qt::UTC);
}

// Only a date-time can be stored as one; anything else would be stored as no
// date at all, which for an expiry means a link that never expires.
bool isStorableDate(const QVariant &value)
{
    if (value.userType() != QMetaType::QDateTime)
        return false;
    const QDateTime date = value.toDateTime();
    if (!date.isValid())
        return false;
    const int year = date.toUTC().date().year();
    return year >= 1 && year <= 9999;
}

bool sameFile(const QString &stored, const QString &requested)
{
    return !stored.isEmpty() && !requested.isEmpty() && QDir::cleanPath(stored) == QDir::cleanPath(requested);
}

QString withoutPadding(QString link)
{
    while (link.endsWith(QLatin1Char('=')))
        link.chop(1);
    return link;
}

QVariant columnValue(const QSqlQuery &query, int column)
{
    const QVariant value = query.value(column);
    return value.isNull() ? QVariant() : value;
}

LinkRecord recordFrom(const QSqlQuery &query, int firstColumn)
{
    // Columns from firstColumn on: link, expires, discuss, writable, meet, filepath.
    LinkRecord record;
    record.link = withoutPadding(query.value(firstColumn).toString());
    record.data.insert(QStringLiteral("expires"), storedDate(columnValue(query, firstColumn + 1)));
    record.data.insert(QStringLiteral("discuss"), columnValue(query, firstColumn + 2));
    record.data.insert(QStringLiteral("writable"), columnValue(query, firstColumn + 3));
    record.data.insert(QStringLiteral("meet"), storedDate(columnValue(query, firstColumn + 4)));
    record.filePath = query.value(firstColumn + 5).toString();
    return record;
}

QAtomicInteger<quint64> connectionCounter;

} // namespace

// A worker thread's own connection to the link file, removed when the thread ends.
class ThreadConnection
{
public:
    explicit ThreadConnection(const QString &name) : name(name) {}
    ~ThreadConnection()
    {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    Q_DISABLE_COPY(ThreadConnection)

    const QString name;
};

Q_GLOBAL_STATIC(LocalDB, theStore)

LocalDB *LocalDB::instance()
{
    return theStore();
}

LocalDB::LocalDB(const QString &connectionName, QObject *parent) : QObject(parent), m_connectionName(connectionName)
{
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

LocalDB::~LocalDB()
{
    QSqlDatabase::database(m_connectionName, false).close();
    QSqlDatabase::removeDatabase(m_connectionName);
}

qint64 LocalDB::linkIdFor(const QString &text)
{
    QByteArray units;
    units.reserve(text.size() * 2);
    for (const QChar c : text) {
        units.append(char(c.unicode() & 0xff));
        units.append(char(c.unicode() >> 8));
    }
    const QByteArray digest = QCryptographicHash::hash(units, QCryptographicHash::Md5);
    return qFromBigEndian<qint64>(digest.constData()) ^ qFromBigEndian<qint64>(digest.constData() + 8);
}

bool LocalDB::openDatabase(const QString &dataDir)
{
    QDir().mkpath(dataDir);
    const QString path = dataDir + QStringLiteral("/share.db");
    {
        Lock locker(m_mutex);
        m_databasePath = path;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    db.setDatabaseName(path);
    db.setConnectOptions(QLatin1String(connectOptions));
    const bool existed = QFileInfo::exists(path);
    if (!db.open()) {
        qCCritical(lcLinks).noquote() << "Can not open db:" << path;
        return false;
    }
    if (existed) {
        upgradeSchema(db);
        m_ready = true;
        return true;
    }
    QSqlQuery query(db);
    if (!query.exec(QLatin1String(createStatement))) {
        qCCritical(lcLinks).noquote() << "Can not create db:" << path;
        return false;
    }
    m_ready = true;
    return true;
}

void LocalDB::setRequestTimeouts(int addMs, int removeMs)
{
    m_addTimeoutMs = addMs;
    m_removeTimeoutMs = removeMs;
}

QString LocalDB::databasePath() const
{
    Lock locker(m_mutex);
    return m_databasePath;
}

void LocalDB::upgradeSchema(QSqlDatabase &db)
{
    // The table carries no version number: the columns present are its version.
    QSqlRecord columns;
    {
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("SELECT * from links")))
            columns = probe.record();
        else
            qCDebug(lcLinks) << "Can't get links from db";
    }
    static const char *const added[][2] = {
        {"expires", "ALTER TABLE links ADD COLUMN expires DATETIME"},
        {"writable", "ALTER TABLE links ADD COLUMN writable BOOLEAN"},
        {"discuss", "ALTER TABLE links ADD COLUMN discuss BOOLEAN"},
        {"meet", "ALTER TABLE links ADD COLUMN meet DATETIME"},
    };
    for (const auto &column : added) {
        if (columns.contains(QLatin1String(column[0])))
            continue;
        QSqlQuery alter(db);
        if (!alter.exec(QLatin1String(column[1])))
            qCWarning(lcLinks).noquote() << "Error while updating links db:" << alter.lastError().text();
    }
}

QSqlDatabase LocalDB::database()
{
    if (QThread::currentThread() == thread())
        return QSqlDatabase::database(m_connectionName, false);
    if (m_threadConnections.hasLocalData())
        return QSqlDatabase::database(m_threadConnections.localData()->name, false);
    if (!m_ready)
        return QSqlDatabase();

    const QString name = QStringLiteral("%1-%2").arg(m_connectionName).arg(++connectionCounter);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_databasePath);
        db.setConnectOptions(QLatin1String(connectOptions));
        if (!db.open()) {
            qCWarning(lcLinks).noquote() << "Can not open db:" << m_databasePath << db.lastError().text();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            return QSqlDatabase();
        }
    }
    m_threadConnections.setLocalData(new ThreadConnection(name));
    return QSqlDatabase::database(name, false);
}

bool LocalDB::deleteRow(QSqlDatabase &db, qint64 linkId)
{
    QSqlQuery query(db);
    query.prepare(QLatin1String(deleteStatement));
    query.bindValue(QStringLiteral(":linkid"), linkId);
    if (query.exec())
        return true;
    qCWarning(lcLinks).noquote() << "Error while removing link:" << query.lastError().text();
    return false;
}

QString LocalDB::requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData)
{
    if (!m_connected) {
        qCCritical(lcLinks) << "Not connected";
        emit error(itemPath);
        return QString();
    }
    const QString problem = linkDataProblem(linkData);
    if (!problem.isEmpty()) {
        qCWarning(lcLinks).noquote() << "Link refused:" << problem << itemPath;
        emit error(itemPath);
        return QString();
    }
    const bool onStoreThread = QThread::currentThread() == thread();
    if (!takeTurn(onStoreThread, m_addTimeoutMs)) {
        emit error(itemPath);
        return QString();
    }

    Lock locker(m_mutex);
    m_pendingLink.clear();
    m_pendingFilePath = filePath;
    m_pendingItemPath = itemPath;
    m_pendingLinkData = linkData;
    m_retryWanted = false;
    m_attempts = 0;
    const quint64 serial = ++m_lastSerial;
    m_currentSerial = serial;
    const QString key = isSet(linkData, "setKey") ? linkData.value(QStringLiteral("key")).toString() : QString();

    bool answered = false;
    if (onStoreThread) {
        // Nobody else can answer while this thread is here: run the creator now.
        locker.unlock();
        dispatch(serial, Answer::Added, itemPath, key);
        locker.lock();
        answered = m_answeredSerial == serial;
    } else {
        QMetaObject::invokeMethod(
            this, [this, serial, itemPath, key] { dispatch(serial, Answer::Added, itemPath, key); },
            Qt::QueuedConnection);
        answered = waitForAnswer(locker, serial, m_addTimeoutMs);
    }
    // Not answered: the pending item stays set, so that a late answer still
    // records the row for it unless a newer request has taken its place.
    const QString link = answered ? m_pendingLink : QString();
    locker.unlock();
    m_requestLock.unlock();
    return link;
}

void LocalDB::requestRemoval(const QString &itemPath)
{
    if (!m_connected) {
        emit error(itemPath);
        return;
    }
    const bool onStoreThread = QThread::currentThread() == thread();
    if (!takeTurn(onStoreThread, m_removeTimeoutMs)) {
        emit error(itemPath);
        return;
    }

    QVariantHash rowData;
    const QString link = linkForItem(itemPath, rowData);
    Lock locker(m_mutex);
    m_pendingLinkData = rowData;
    m_pendingLink = link;
    m_pendingItemPath = itemPath;
    m_pendingFilePath.clear();
    const quint64 serial = ++m_lastSerial;
    m_currentSerial = serial;

    bool answered = false;
    if (onStoreThread) {
        locker.unlock();
        dispatch(serial, Answer::Removed, itemPath, link);
        locker.lock();
        answered = m_answeredSerial == serial;
    } else {
        QMetaObject::invokeMethod(
            this, [this, serial, itemPath, link] { dispatch(serial, Answer::Removed, itemPath, link); },
            Qt::QueuedConnection);
        answered = waitForAnswer(locker, serial, m_removeTimeoutMs);
    }
    if (!answered) {
        // The link goes whether or not the creator heard about it.
        QSqlDatabase db = database();
        deleteRow(db, linkIdFor(itemPath));
        finishRequest();
    }
    locker.unlock();
    m_requestLock.unlock();
}

bool LocalDB::takeTurn(bool onStoreThread, int timeoutMs)
{
    // On the store's thread a held turn belongs to a worker waiting for this very
    // thread, so waiting for it would only stall both.
    if (m_requestLock.tryLock(onStoreThread ? 0 : timeoutMs))
        return true;
    qCWarning(lcLinks) << "Link request refused: another request is in flight";
    return false;
}

void LocalDB::dispatch(quint64 serial, Answer kind, const QString &itemPath, const QString &argument)
{
    {
        Lock locker(m_mutex);
        if (serial != m_currentSerial) {
            // Its caller gave up and a newer request owns the pending fields now.
            qCDebug(lcLinks).noquote() << "Dropping stale link request for" << itemPath;
            return;
        }
        m_dispatchingSerial = serial;
    }
    if (kind == Answer::Added) {
        // A creator whose link another item holds is asked again (see linkAdded).
        for (;;) {
            invokeAddLink(itemPath, argument);
            Lock locker(m_mutex);
            if (!m_retryWanted || m_currentSerial != serial)
                break;
            m_retryWanted = false;
        }
    } else {
        invokeRemoveLink(argument);
    }
    Lock locker(m_mutex);
    m_dispatchingSerial = 0;
    m_answered.notify_all();
}

bool LocalDB::waitForAnswer(Lock &locker, quint64 serial, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_answeredSerial != serial) {
        if (m_answered.wait_until(locker, deadline) == std::cv_status::no_timeout)
            continue;
        // A creator already running for this request answers within its call:
        // giving up now would hand its answer to the next caller.
        if (m_dispatchingSerial == serial) {
            m_answered.wait(locker);
            continue;
        }
        return m_answeredSerial == serial;
    }
    return true;
}

void LocalDB::finishRequest()
{
    m_pendingFilePath.clear();
    m_pendingItemPath.clear();
    m_answeredSerial = m_currentSerial;
    m_currentSerial = 0;
    m_answered.notify_all();
}

void LocalDB::invokeAddLink(QString fileName, QString key)
{
    if (QThread::currentThread() == thread())
        emit addLink(fileName, key);
    else
        QMetaObject::invokeMethod(this, "invokeAddLink", Qt::QueuedConnection, Q_ARG(QString, fileName),
                                  Q_ARG(QString, key));
}

void LocalDB::invokeRemoveLink(QString linkId)
{
    if (QThread::currentThread() == thread())
        emit removeLink(linkId);
    else
        QMetaObject::invokeMethod(this, "invokeRemoveLink", Qt::QueuedConnection, Q_ARG(QString, linkId));
}

void LocalDB::linkAdded(const QString &strLink)
{
    Lock locker(m_mutex);
    if (m_currentSerial == 0) {
        qCDebug(lcLinks).noquote() << "Ignoring link nobody asked for:" << strLink;
        return;
    }
    const QString link = withoutPadding(strLink);
    const QString itemPath = m_pendingItemPath;
    const qint64 id = linkIdFor(itemPath);
    QSqlDatabase db = database();

    bool exists = false;
    QString storedLink;
    QString storedFile;
    {
        QSqlQuery probe(db);
        probe.prepare(QStringLiteral("SELECT link, filepath from links where linkid = :linkid"));
        probe.bindValue(QStringLiteral(":linkid"), id);
        if (!probe.exec()) {
            qCWarning(lcLinks).noquote() << "Can't get link from db" << probe.lastError().text();
            failRequest(locker);
            return;
        }
        exists = probe.next();
        if (exists) {
            storedLink = withoutPadding(probe.value(0).toString());
            storedFile = probe.value(1).toString();
        }
    }

    const bool setKey = isSet(m_pendingLinkData, "setKey");
    const bool setExpires = isSet(m_pendingLinkData, "setExpires");
    const bool setMeet = isSet(m_pendingLinkData, "setMeet");
    const bool writable = m_pendingLinkData.value(QStringLiteral("writable")).toBool();
    const bool discuss = m_pendingLinkData.value(QStringLiteral("discuss")).toBool();
    const QVariant expires = dateText(m_pendingLinkData.value(QStringLiteral("expires")));
    const QVariant meet = dateText(m_pendingLinkData.value(QStringLiteral("meet")));

    // The row of this item path keeps its link unless a new key is asked for, or
    // the row was made for another file that went by the same path (a share
    // removed and another folder shared under its name): that link is not this
    // file's, and the row is taken over with a new one.
    const bool keepLink = exists && !setKey && !storedLink.isEmpty() && sameFile(storedFile, m_pendingFilePath);
    const QString result = keepLink ? storedLink : link;
    if (!keepLink && linkTaken(db, result, id)) {
        if (m_dispatchingSerial == m_currentSerial && ++m_attempts < maxLinkAttempts) {
            qCDebug(lcLinks).noquote() << "Link already taken, asking for another for" << itemPath;
            m_retryWanted = true;
            return;
        }
        qCWarning(lcLinks).noquote() << "Error while adding link: no free link for" << itemPath;
        failRequest(locker);
        return;
    }

    QSqlQuery query(db);
    if (exists) {
        query.prepare(QStringLiteral("UPDATE links SET %1 filepath = :filepath, writable = :writable, "
                                     "discuss = :discuss, expires = :expires, meet = :meet WHERE linkid = :linkid")
                          .arg(keepLink ? QString() : QStringLiteral("link = :link,")));
        if (!keepLink)
            query.bindValue(QStringLiteral(":link"), result);
        query.bindValue(QStringLiteral(":filepath"), m_pendingFilePath);
        query.bindValue(QStringLiteral(":expires"), setExpires ? expires : QVariant(QVariant::String));
        query.bindValue(QStringLiteral(":meet"), setMeet ? meet : QVariant(QVariant::String));
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        query.bindValue(QStringLiteral(":linkid"), id);
        if (!query.exec()) {
            qCWarning(lcLinks).noquote() << "Error while updating link:" << query.lastQuery()
                                         << query.lastError().text();
            failRequest(locker);
            return;
        }
    } else {
        query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, %1 %2 writable, discuss) "
                                     "VALUES (:linkid, :link, :itempath, :filepath, %3 %4 :writable, :discuss)")
                          .arg(setExpires ? QStringLiteral("expires,") : QString(),
                               setMeet ? QStringLiteral("meet,") : QString(),
                               setExpires ? QStringLiteral(":expires,") : QString(),
                               setMeet ? QStringLiteral(":meet,") : QString()));
        query.bindValue(QStringLiteral(":linkid"), id);
        query.bindValue(QStringLiteral(":link"), result);
        query.bindValue(QStringLiteral(":itempath"), itemPath);
        query.bindValue(QStringLiteral(":filepath"), m_pendingFilePath);
        if (setExpires)
            query.bindValue(QStringLiteral(":expires"), expires);
        if (setMeet)
            query.bindValue(QStringLiteral(":meet"), meet);
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        if (!query.exec()) {
            qCWarning(lcLinks).noquote() << "Error while adding link:" << query.lastError().text();
            failRequest(locker);
            return;
        }
    }
    query.finish();

    // Only what is now in the table is handed out and announced.
    m_pendingLink = result;
    const QVariantHash linkData = m_pendingLinkData;
    finishRequest();
    locker.unlock();
    // Emitted unlocked, so that a receiver on this thread may call back into the store.
    emit publicLinkAdded(itemPath, result, linkData);
}

void LocalDB::failRequest(Lock &locker)
{
    const QString itemPath = m_pendingItemPath;
    m_pendingLink.clear();
    finishRequest();
    locker.unlock();
    emit error(itemPath);
}

bool LocalDB::linkTaken(const QString &link, const QString &itemPath)
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    return linkTaken(db, withoutPadding(link), linkIdFor(itemPath));
}

bool LocalDB::linkTaken(QSqlDatabase &db, const QString &link, qint64 linkId)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT linkid from links where link = :link AND linkid != :linkid"));
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":linkid"), linkId);
    // Not knowing counts as taken: the row is not written on a guess.
    if (!query.exec())
        return true;
    return query.next();
}

QString LocalDB::linkDataProblem(const QVariantHash &linkData)
{
    if (isSet(linkData, "setExpires") && !isStorableDate(linkData.value(QStringLiteral("expires"))))
        return QStringLiteral("Invalid 'expires' attribute");
    if (isSet(linkData, "setMeet") && !isStorableDate(linkData.value(QStringLiteral("meet"))))
        return QStringLiteral("Invalid 'meet' attribute");
    return QString();
}

void LocalDB::linkRemoved(const QString &link)
{
    Q_UNUSED(link)
    Lock locker(m_mutex);
    if (m_currentSerial == 0)
        return;
    m_pendingLink.clear();
    QSqlDatabase db = database();
    deleteRow(db, linkIdFor(m_pendingItemPath));
    finishRequest();
}

void LocalDB::linkError(const QString &error)
{
    Lock locker(m_mutex);
    if (m_currentSerial == 0) {
        qCDebug(lcLinks).noquote() << "Error:" << error;
        return;
    }
    qCDebug(lcLinks).noquote() << "Error while adding" << m_pendingFilePath << ", removing from db.";
    QSqlDatabase db = database();
    deleteRow(db, linkIdFor(m_pendingItemPath));
    qCDebug(lcLinks).noquote() << "Error:" << error;
    m_pendingLink.clear();
    finishRequest();
}

QString LocalDB::linkForItem(const QString &itemPath, QVariantHash &data)
{
    return linkForItem(itemPath, QString(), data);
}

QString LocalDB::linkForItem(const QString &itemPath, const QString &filePath, QVariantHash &data)
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        qCCritical(lcLinks) << "Database error";
        return QString();
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "SELECT link, expires, discuss, writable, meet, filepath from  links where linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), linkIdFor(itemPath));
    if (!query.exec()) {
        qCDebug(lcLinks).noquote() << "Can't get link from db" << query.lastError().text();
        return QString();
    }
    if (!query.next())
        return QString();
    const LinkRecord record = recordFrom(query, 0);
    if (!filePath.isEmpty() && !sameFile(record.filePath, filePath))
        return QString();
    for (auto it = record.data.constBegin(); it != record.data.constEnd(); ++it)
        data.insert(it.key(), it.value());
    return record.link;
}

QHash<QString, LinkRecord> LocalDB::linksInFolder(const QString &folderItemPath, const QString &folderFilePath)
{
    return readLinks(folderItemPath, folderFilePath, false);
}

QHash<QString, LinkRecord> LocalDB::allLinks()
{
    return readLinks(QString(), QString(), true);
}

QHash<QString, LinkRecord> LocalDB::readLinks(const QString &folderItemPath, const QString &folderFilePath,
                                              bool wholeTable)
{
    QHash<QString, LinkRecord> records;
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        qCCritical(lcLinks) << "Database error";
        return records;
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // substr rather than LIKE: LIKE ignores letter case and treats "%" and "_" in
    // names as wildcards.
    query.prepare(wholeTable
                      ? QStringLiteral("SELECT itempath, link, expires, discuss, writable, meet, filepath from links")
                      : QStringLiteral("SELECT itempath, link, expires, discuss, writable, meet, filepath from links "
                                       "where substr(itempath, 1, length(:prefix)) = :prefix"));
    if (!wholeTable)
        query.bindValue(QStringLiteral(":prefix"), folderItemPath);
    if (!query.exec()) {
        qCDebug(lcLinks).noquote() << "Can't get links from db" << query.lastError().text();
        return records;
    }
    while (query.next()) {
        const QString itemPath = query.value(0).toString();
        if (!wholeTable) {
            QStringRef name = itemPath.midRef(folderItemPath.size());
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            if (name.isEmpty() || name.contains(QLatin1Char('/')))
                continue;
            LinkRecord record = recordFrom(query, 1);
            if (!folderFilePath.isEmpty() &&
                !sameFile(record.filePath, folderFilePath + QLatin1Char('/') + name.toString()))
                continue;
            records.insert(itemPath, record);
            continue;
        }
        records.insert(itemPath, recordFrom(query, 1));
    }
    return records;
}

QMap<QString, QString> LocalDB::sharedLinks()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    purgeExpired(db);
    return liveLinks(db, true);
}

QList<QPair<QString, QString>> LocalDB::sharedLinkFiles()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    purgeExpired(db);
    QList<QPair<QString, QString>> files;
    for (const LiveRow &row : liveRows(db))
        files.append({row.itemPath, row.filePath});
    return files;
}

QMap<QString, QString> LocalDB::existingLinks()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    return liveLinks(db, false);
}

QMap<QString, QString> LocalDB::liveLinks(QSqlDatabase &db, bool itemPaths)
{
    QMap<QString, QString> links;
    for (const LiveRow &row : liveRows(db))
        links.insert(row.link, itemPaths ? row.itemPath : row.filePath);
    return links;
}

QVector<LocalDB::LiveRow> LocalDB::liveRows(QSqlDatabase &db)
{
    QVector<LiveRow> rows;
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT link, itempath, filepath from links"))) {
            qCDebug(lcLinks) << "Can't get links from db";
            return {};
        }
        while (query.next())
            rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    }
    // The reading statement is finished before any row is deleted: a connection
    // that holds a read lock while it asks for a write lock can fail at once
    // instead of waiting when another connection writes too.
    QVector<LiveRow> live;
    for (const LiveRow &row : qAsConst(rows)) {
        if (QFileInfo::exists(row.filePath)) {
            live.append(row);
            continue;
        }
        const qint64 id = linkIdFor(row.itemPath);
        qCDebug(lcLinks).noquote() << "Removing link for non-existing" << row.filePath << id;
        deleteRow(db, id);
    }
    // In link order, as the maps made from them.
    std::sort(live.begin(), live.end(), [](const LiveRow &a, const LiveRow &b) { return a.link < b.link; });
    return live;
}

void LocalDB::purgeExpired()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    purgeExpired(db);
}

void LocalDB::purgeExpired(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("DELETE from links where (expires IS NOT NULL) AND expires <= datetime('now')")))
        qCWarning(lcLinks).noquote() << query.lastError().text();
}

void LocalDB::clientConnected()
{
    m_connected = true;
    purgeExpired();
    qCDebug(lcLinks) << "Shared links:" << existingLinks().size();
}
