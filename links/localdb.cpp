/*
 * Sets up the link store's SQLite file: it registers and opens the connection, creates the links
 * table in a new file or adds missing columns to an existing one, and gives each worker thread its
 * own connection. openDatabase must succeed before database() serves worker threads, because it
 * records the file path and sets m_ready; the store's own thread uses the connection registered in
 * the constructor. linkIdFor turns an item path into the 64-bit row key, and deleteRow removes a
 * row by that key.
 */
#include "localdb.h"

#include "linkslog.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QtEndian>


namespace {

// linkid holds linkIdFor(item path). link, itempath and filepath are each UNIQUE, so a second row
// that repeats any of them fails to insert or update.
const char *const createStatement =
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE, "
    "expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)";
const char *const deleteStatement = "DELETE from links where linkid = :linkid";
// A statement that waits this long for another connection's lock is still better
// than one that fails: the file is shared by the store's thread, the workers' own
// connections and whoever inspects it from outside.
const char *const connectOptions = "QSQLITE_BUSY_TIMEOUT=5000";

// One counter for the whole process, so worker connection names such as "links-1" and "links-2"
// never repeat across threads or across stores.
QAtomicInteger<quint64> connectionCounter;

} // namespace

// A worker thread's own connection to the link file, removed when the thread ends.
class ThreadConnection
{
public:
    // QThreadStorage deletes this object when its thread ends, and that runs the destructor below.
    explicit ThreadConnection(const QString &name) : name(name) {}
    ~ThreadConnection()
    {
        // database(name, false) only looks the connection up, without opening it; the connection
        // is closed and then unregistered.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    // A copy's destructor would close and unregister the same connection a second time.
    Q_DISABLE_COPY(ThreadConnection)

    const QString name;
};

// Built on the first call to instance() with the default connection name "links"; being a QObject,
// it belongs to the thread that made that call.
Q_GLOBAL_STATIC(LocalDB, theStore)

LocalDB *LocalDB::instance()
{
    return theStore();
}

// Only registers the connection here; openDatabase sets the file name and opens it.
LocalDB::LocalDB(const QString &connectionName, QObject *parent) : QObject(parent), m_connectionName(connectionName)
{
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

LocalDB::~LocalDB()
{
    QSqlDatabase::database(m_connectionName, false).close();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// Builds UTF-16LE bytes by hand, low byte first, so the key is the same on any host byte order:
// for example "ab" becomes 61 00 62 00. MD5 of these bytes gives 16 bytes, and the result is the
// first 8 read big-endian XOR the last 8 read big-endian.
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
        // Written under m_mutex because databasePath() reads it from other threads.
        Lock locker(m_mutex);
        m_databasePath = path;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    db.setDatabaseName(path);
    db.setConnectOptions(QLatin1String(connectOptions));
    // Checked before open(), because opening creates the file. An existing file goes through
    // upgradeSchema and a new one gets the CREATE statement.
    const bool existed = QFileInfo::exists(path);
    if (!db.open()) {
        qCCritical(lcLinks).noquote() << "Can not open db:" << path;
        return false;
    }
    // upgradeSchema only logs its errors, so the store counts as ready either way.
    if (existed) {
        upgradeSchema(db);
        m_ready = true;
        return true;
    }
    QSqlQuery query(db);
    // If this fails, m_ready stays false and database() gives worker threads no connection.
    if (!query.exec(QLatin1String(createStatement))) {
        qCCritical(lcLinks).noquote() << "Can not create db:" << path;
        return false;
    }
    m_ready = true;
    return true;
}

void LocalDB::setRequestTimeouts(int addMs, int removeMs)
{
    // Both values are read again at each requestLink or requestRemoval, so a change applies to the
    // next request.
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
        // The probe is scoped so that its statement is finished before any ALTER runs on the same
        // connection. If the probe fails, columns stays empty and every ALTER below is tried, each
        // failure only logged.
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("SELECT * from links")))
            columns = probe.record();
        else
            qCDebug(lcLinks) << "Can't get links from db";
    }
    // Pairs of column name and the statement that adds it. A file that has only linkid, link,
    // itempath and filepath gets all four.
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

// Three cases: the store's own thread uses the main connection, a worker that already has a
// connection reuses it, and any other worker gets a new connection. An invalid QSqlDatabase comes
// back when the store is not ready or the open fails, so callers check isOpen().
QSqlDatabase LocalDB::database()
{
    if (QThread::currentThread() == thread())
        return QSqlDatabase::database(m_connectionName, false);
    if (m_threadConnections.hasLocalData())
        return QSqlDatabase::database(m_threadConnections.localData()->name, false);
    if (!m_ready)
        return QSqlDatabase();

    // For example "links-3", built from this store's name and the process-wide counter.
    const QString name = QStringLiteral("%1-%2").arg(m_connectionName).arg(++connectionCounter);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_databasePath);
        db.setConnectOptions(QLatin1String(connectOptions));
        if (!db.open()) {
            qCWarning(lcLinks).noquote() << "Can not open db:" << m_databasePath << db.lastError().text();
            // The local handle is cleared before removeDatabase, so nothing still refers to the
            // connection when it is unregistered.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            return QSqlDatabase();
        }
    }
    // The thread storage owns the ThreadConnection from here on, and the connection is removed
    // when the thread ends.
    m_threadConnections.setLocalData(new ThreadConnection(name));
    return QSqlDatabase::database(name, false);
}

// Returns false only when the statement fails; a key with no row still succeeds, deleting nothing.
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
