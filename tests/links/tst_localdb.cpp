/*
 * Tests LocalDB, a SQLite store of shared links keyed by item path, with the test thread acting as
 * the store's own thread. FakeCreator answers the store's addLink and removeLink signals through
 * linkAdded, linkError or linkRemoved, and records what it was asked. onWorker and addRow run
 * requests on a separate thread while this thread's event loop turns, which is how requests get
 * their answers. Each test gets a fresh temporary tree and a store with a new name, and reads the
 * file back through an inspector connection of its own. The cases cover schema, date checks,
 * repeated requests, taken links, time-outs, purging, folder listings and threads.
 */
#include "localdb.h"
#include "temptree.h"
#include "threadjoin.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QtTest>

#include <memory>

#include <time.h>

namespace {

// The exact text a new file's table must have in sqlite_master, compared character for character,
// down to the missing space before filepath.
const char createStatement[] =
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE, "
    "expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)";

// Stands in for the token maker: answers the store on its own thread, the way the
// real creator does, with a link that names the item so answers can be matched.
class FakeCreator : public QObject
{
    Q_OBJECT
public:
    // Answer replies to both signals. Fail answers an addition with linkError and a removal not at
    // all. Silent answers nothing, so time-outs run out.
    enum Mode { Answer, Fail, Silent };

    // Direct connections run the slots on whichever thread emits, so each answer is given inside
    // the emission. clientConnected marks the store as having a creator; without it, requests
    // fail, as requestWithoutCreatorFails shows.
    explicit FakeCreator(LocalDB *store, Mode mode = Answer) : m_store(store), mode(mode)
    {
        connect(store, &LocalDB::addLink, this, &FakeCreator::addLink, Qt::DirectConnection);
        connect(store, &LocalDB::removeLink, this, &FakeCreator::removeLink, Qt::DirectConnection);
        store->clientConnected();
    }

    // The /shared/ prefix plus the base64 of "itemPath|key" without trailing '='. Each item and
    // key gives its own link, which tests can compute in advance, and an empty key still leaves
    // the '|' in.
    static QString linkFor(const QString &itemPath, const QString &key)
    {
        return QStringLiteral("/shared/") + QString::fromLatin1((itemPath + QLatin1Char('|') + key).toUtf8().toBase64(QByteArray::OmitTrailingEquals));
    }

    void addLink(const QString &itemPath, const QString &key)
    {
        // Every call is recorded whatever the mode, so tests can count how often the store asked.
        added.append({itemPath, key});
        // A script of answers, the last one repeated once the others are used.
        if (mode == Answer && !script.isEmpty())
            m_store->linkAdded(script.size() > 1 ? script.takeFirst() : script.first());
        else if (mode == Answer && fresh)
            m_store->linkAdded(linkFor(itemPath, key) + QStringLiteral("-%1").arg(added.size()));
        else if (mode == Answer)
            m_store->linkAdded(linkFor(itemPath, key) + padding);
        else if (mode == Fail)
            m_store->linkError(QStringLiteral("no token"));
    }
    void removeLink(const QString &link)
    {
        removed.append(link);
        // Only Answer confirms a removal; under Fail or Silent the store must end the wait itself.
        if (mode == Answer)
            m_store->linkRemoved(link);
    }

    LocalDB *m_store;
    Mode mode;
    // Text appended to each plain Answer link.
    QString padding;
    // Every answer a new link, as the real creator's are.
    bool fresh = false;
    QStringList script;
    // Each addLink call as a pair of item path and key.
    QList<QPair<QString, QString>> added;
    QStringList removed;
};

// Runs `work` on a thread of its own while this thread's event loop keeps the store
// answering; returns when it has finished.
template <typename Work>
void onWorker(Work work)
{
    // join makes the thread, and its finished count of 1 at the end shows the work ran through.
    ThreadJoin join;
    std::unique_ptr<QThread> worker(join.create(work));
    worker->start();
    // QTRY spins this thread's event loop while it polls, so calls queued to the store keep being
    // handled. A plain wait here would leave a worker's request unanswered until its time-out.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
    worker->wait();
    QCOMPARE(join.finished(), 1);
}

} // namespace

class TestLocalDB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void processWideStore();
    void linkIdFor_data();
    void linkIdFor();

    void newFileGetsTheTable();
    void oldTableIsUpgraded_data();
    void oldTableIsUpgraded();
    void unopenableFileIsNotReady();

    void requestWithoutCreatorFails();
    void requestFromWorkerStoresRow();
    void requestOnStoreThreadRunsCreator();
    void paddingIsStripped();
    void datesThatAreNotDatesAreRefused_data();
    void datesThatAreNotDatesAreRefused();
    void requestAgain_data();
    void requestAgain();
    void expiryIsStoredInUtc();
    void expiryReadsBackAsStored_data();
    void expiryReadsBackAsStored();
    void expiryMustBeADate_data();
    void expiryMustBeADate();
    void takenLinkIsNotHandedOut_data();
    void takenLinkIsNotHandedOut();
    void linkBelongsToItsFile();
    void creatorErrorRemovesRow();
    void addTimesOut();
    void lateAnswerWritesRowForItsItem();
    void staleRequestIsDropped();
    void storeThreadNeverWaitsOnItself();

    void removalAnswered();
    void removalTimesOutAndStoreDeletes();
    void removalWithoutLinkStillAsksCreator();

    void expiredLinksArePurged();
    void missingFilesAreRemoved();
    void linksInFolder();
    void concurrentRequests();
    void workerConnectionsGoWithTheirThreads();
    void outsideWriterIsWaitedFor();

private:
    QString addRow(const QString &itemPath, const QString &filePath, const QVariantHash &data = {});
    QSqlDatabase inspector();
    QVariantList row(const QString &itemPath);
    int rowCount();

    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<LocalDB> m_store;
    // Gives each test's store a name of its own: links-test-1, links-test-2 and so on.
    int m_serial = 0;
};

void TestLocalDB::initTestCase()
{
    // Qt's test mode moves the standard locations to test folders, so the suite stays out of the
    // user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void TestLocalDB::init()
{
    m_tree.reset(new TempTree);
    m_store.reset(new LocalDB(QStringLiteral("links-test-%1").arg(++m_serial)));
    // Generous enough for a loaded machine; the tests of time-outs shorten them.
    m_store->setRequestTimeouts(10000, 10000);
}

void TestLocalDB::cleanup()
{
    // The store goes first and the temporary tree last, so neither the store nor the inspector
    // still has the file open when its folder is removed.
    m_store.reset();
    if (QSqlDatabase::contains(QStringLiteral("inspector"))) {
        // Fetched without opening, then closed and removed, so the next test's inspector starts
        // from a new connection.
        QSqlDatabase::database(QStringLiteral("inspector"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("inspector"));
    }
    m_tree.reset();
}

// A connection of the test's own, as any outside reader of the file would have.
QSqlDatabase TestLocalDB::inspector()
{
    // Made on first use, on the same data/share.db the store uses when it is opened on the tree's
    // data folder, as newFileGetsTheTable checks.
    if (!QSqlDatabase::contains(QStringLiteral("inspector"))) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspector"));
        db.setDatabaseName(m_tree->filePath(QStringLiteral("data/share.db")));
        db.open();
    }
    return QSqlDatabase::database(QStringLiteral("inspector"));
}

// link, filepath, expires, writable, discuss, meet of the item's row; empty when none.
QVariantList TestLocalDB::row(const QString &itemPath)
{
    QSqlQuery query(inspector());
    // linkid comes seventh, after the six columns listed above.
    query.prepare(QStringLiteral("SELECT link, filepath, expires, writable, discuss, meet, linkid FROM links "
                                 "WHERE itempath = ?"));
    query.addBindValue(itemPath);
    if (!query.exec() || !query.next())
        return {};
    QVariantList values;
    for (int column = 0; column < 7; ++column)
        values << (query.isNull(column) ? QVariant() : query.value(column));
    return values;
}

int TestLocalDB::rowCount()
{
    QSqlQuery query(inspector());
    query.exec(QStringLiteral("SELECT count(*) FROM links"));
    query.next();
    return query.value(0).toInt();
}

QString TestLocalDB::addRow(const QString &itemPath, const QString &filePath, const QVariantHash &data)
{
    QString link;
    // requestLink waits for the creator's answer, and that answer only comes through this thread.
    // Running the request on a worker keeps this thread free to deliver it.
    onWorker([&] { link = m_store->requestLink(itemPath, filePath, data); });
    return link;
}

void TestLocalDB::processWideStore()
{
    // instance() gives one store per process, living on the thread that made it and registering a
    // connection named links.
    LocalDB *store = LocalDB::instance();
    QCOMPARE(LocalDB::instance(), store);
    QCOMPARE(store->thread(), QThread::currentThread());
    QVERIFY(QSqlDatabase::contains(QStringLiteral("links")));
    // Not ready before a database is opened, and not connected before a creator calls
    // clientConnected.
    QVERIFY(!store->ready());
    QVERIFY(!store->connected());
}

void TestLocalDB::linkIdFor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("id");
    // Reference values from an independent MD5 over the UTF-16LE bytes.
    QTest::newRow("empty") << QString() << Q_INT64_C(4439851323553804410);
    QTest::newRow("slash") << QStringLiteral("/") << Q_INT64_C(-5476038749304569814);
    QTest::newRow("file") << QStringLiteral("/share/file.txt") << Q_INT64_C(3095938040280488003);
    // Only the letter case differs from the row above, yet the id differs, so ids are
    // case-sensitive.
    QTest::newRow("letter case differs") << QStringLiteral("/share/File.txt") << Q_INT64_C(-7992316433360074632);
    QTest::newRow("cyrillic and umlaut") << QString::fromUtf8("/Документы/ä.txt") << Q_INT64_C(5747920925919268112);
    // One character outside the BMP, hashed as its two UTF-16 code units.
    QTest::newRow("surrogate pair") << QString::fromUtf8("\xF0\x9F\x98\x80") << Q_INT64_C(6544106733212755270);
}

void TestLocalDB::linkIdFor()
{
    QFETCH(QString, text);
    QFETCH(qint64, id);
    QCOMPARE(LocalDB::linkIdFor(text), id);
}

void TestLocalDB::newFileGetsTheTable()
{
    const QString dataDir = m_tree->filePath(QStringLiteral("data"));
    // The data folder does not exist yet, so openDatabase must create it as well as the file.
    QVERIFY(!QFileInfo::exists(dataDir));
    QVERIFY(m_store->openDatabase(dataDir));
    QVERIFY(m_store->ready());
    QCOMPARE(m_store->databasePath(), dataDir + QStringLiteral("/share.db"));

    QSqlQuery query(inspector());
    QVERIFY(query.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QString::fromLatin1(createStatement));
    // Exactly one table is created.
    QVERIFY(!query.next());
}

void TestLocalDB::oldTableIsUpgraded_data()
{
    QTest::addColumn<QString>("oldTable");
    QTest::newRow("four columns")
        << "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE)";
    QTest::newRow("expires already there") << "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, "
                                              "itempath TEXT UNIQUE,filepath TEXT UNIQUE, expires DATETIME)";
}

void TestLocalDB::oldTableIsUpgraded()
{
    QFETCH(QString, oldTable);
    m_tree->addDir(QStringLiteral("data"));
    const QString file = m_tree->addFile(QStringLiteral("data/kept.txt"));
    {
        QSqlQuery query(inspector());
        QVERIFY(query.exec(oldTable));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath) "
                                          "VALUES (7, '/shared/abc', '/s/kept.txt', '%1')")
                               .arg(file)));
    }
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));

    QSqlQuery columns(inspector());
    QVERIFY(columns.exec(QStringLiteral("PRAGMA table_info(links)")));
    QStringList names;
    while (columns.next())
        names << columns.value(1).toString();
    // The missing columns are added after the old ones, in the order createStatement gives them.
    QCOMPARE(names, QStringList({"linkid", "link", "itempath", "filepath", "expires", "writable", "discuss", "meet"}));

    QSqlQuery rows(inspector());
    QVERIFY(rows.exec(QStringLiteral("SELECT linkid, link, expires, writable, discuss, meet FROM links")));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toInt(), 7);
    QCOMPARE(rows.value(1).toString(), QStringLiteral("/shared/abc"));
    // The old row keeps its id and link, and the added columns start out NULL.
    for (int column = 2; column < 6; ++column)
        QVERIFY(rows.value(column).isNull());
}

void TestLocalDB::unopenableFileIsNotReady()
{
    // A folder where the file should be cannot be opened as a database.
    m_tree->addDir(QStringLiteral("data/share.db"));
    // Either wording is accepted, since which one is logged depends on how the open fails.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Can not (open|create) db:")));
    QVERIFY(!m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    QVERIFY(!m_store->ready());
    QVariantHash data;
    // A store that is not ready logs the error and finds nothing.
    QTest::ignoreMessage(QtCriticalMsg, "Database error");
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), data), QString());
}

void TestLocalDB::requestWithoutCreatorFails()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    QSignalSpy errors(m_store.get(), &LocalDB::error);
    QSignalSpy asked(m_store.get(), &LocalDB::addLink);
    // There is no FakeCreator here, so clientConnected was never called.
    QTest::ignoreMessage(QtCriticalMsg, "Not connected");
    QCOMPARE(m_store->requestLink(QStringLiteral("/s/a"), QStringLiteral("/tmp/a"), {}), QString());
    m_store->requestRemoval(QStringLiteral("/s/a"));
    // One error each for the link and the removal, the first naming the item.
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("/s/a"));
    QCOMPARE(asked.count(), 0);
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::requestFromWorkerStoresRow()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    const QString file = m_tree->addFile(QStringLiteral("docs/a.txt"));
    // title is not a column. The row keeps only writable, while the announcement carries the whole
    // hash.
    QVariantHash data{{"writable", true}, {"title", "A"}};

    const QString link = addRow(QStringLiteral("/s/a.txt"), file, data);
    // No key was given, so the link is the one for an empty key.
    QCOMPARE(link, FakeCreator::linkFor(QStringLiteral("/s/a.txt"), QString()));
    QCOMPARE(row(QStringLiteral("/s/a.txt")),
             QVariantList({link, file, QVariant(), 1, 0, QVariant(), LocalDB::linkIdFor(QStringLiteral("/s/a.txt"))}));
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(0).toString(), QStringLiteral("/s/a.txt"));
    QCOMPARE(announced.at(0).at(1).toString(), link);
    QCOMPARE(announced.at(0).at(2).value<QVariantHash>(), data);

    QVariantHash read;
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a.txt"), read), link);
    // linkForItem fills the hash from the row, with expires and meet present but null.
    QCOMPARE(read.value("writable").toInt(), 1);
    QCOMPARE(read.value("discuss").toInt(), 0);
    QVERIFY(read.contains("expires") && read.value("expires").isNull());
    QVERIFY(read.contains("meet") && read.value("meet").isNull());
}

void TestLocalDB::requestOnStoreThreadRunsCreator()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString file = m_tree->addFile(QStringLiteral("a.txt"));
    // On the store's own thread the creator answers inside the addLink emission, so the answer is
    // already in when the call returns.
    const QString link = m_store->requestLink(QStringLiteral("/s/a.txt"), file, {});
    QCOMPARE(link, FakeCreator::linkFor(QStringLiteral("/s/a.txt"), QString()));
    QCOMPARE(row(QStringLiteral("/s/a.txt")).value(0).toString(), link);

    m_store->requestRemoval(QStringLiteral("/s/a.txt"));
    // Removal asks the creator with the item's stored link, and its answer deletes the row.
    QCOMPARE(creator.removed, QStringList{link});
    QCOMPARE(rowCount(), 0);

    // With a silent creator the same call on the store thread returns no link.
    creator.mode = FakeCreator::Silent;
    QCOMPARE(m_store->requestLink(QStringLiteral("/s/a.txt"), file, {}), QString());
}

void TestLocalDB::paddingIsStripped()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    // Each answer arrives as the item's link plus "=="; the store hands out and stores it without
    // them.
    creator.padding = QStringLiteral("==");
    const QString link = addRow(QStringLiteral("/s/ab"), m_tree->addFile(QStringLiteral("ab")));
    QCOMPARE(link, FakeCreator::linkFor(QStringLiteral("/s/ab"), QString()));
    QCOMPARE(row(QStringLiteral("/s/ab")).value(0).toString(), link);
}

void TestLocalDB::datesThatAreNotDatesAreRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    for (const char *field : {"expires", "meet"}) {
        // For each of expires and meet: text, a plain number, and the set flag with no value at
        // all.
        QTest::addRow("%s: text", field) << field << QVariant(QStringLiteral("tomorrow"));
        QTest::addRow("%s: number", field) << field << QVariant(1893456000);
        QTest::addRow("%s: missing", field) << field << QVariant();
    }
}

// A date that is set must be a date-time: stored as no date at all it would make a link
// that never expires. Refused, a request leaves the table as it was, for a new item and for
// one that already has a link.
void TestLocalDB::datesThatAreNotDatesAreRefused()
{
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    // fresh makes each answer a new link, so any change to the row would show.
    creator.fresh = true;
    const QString file = m_tree->addFile(QStringLiteral("a.txt"));
    const QDateTime before(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    const QString first = addRow(QStringLiteral("/s/a"), file,
                                 {{"setExpires", true}, {"expires", before}, {"setMeet", true}, {"meet", before}});
    QVERIFY(!first.isEmpty());
    const QVariantList stored = row(QStringLiteral("/s/a"));

    // The flag that makes the store read the field: setMeet for meet, setExpires for expires.
    const QString flag = field == QLatin1String("meet") ? QStringLiteral("setMeet") : QStringLiteral("setExpires");
    QVariantHash data{{flag, true}};
    // The missing row keeps the flag but leaves the field out.
    if (value.isValid())
        data.insert(field, value);
    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    // linkDataProblem must report the problem and name the field.
    QCOMPARE(LocalDB::linkDataProblem(data), QStringLiteral("Invalid '%1' attribute").arg(field));
    QCOMPARE(addRow(QStringLiteral("/s/a"), file, data), QString());
    // The refused request leaves the existing row exactly as it was, dates included.
    QCOMPARE(row(QStringLiteral("/s/a")), stored);
    const QString other = m_tree->addFile(QStringLiteral("b.txt"));
    QCOMPARE(addRow(QStringLiteral("/s/b"), other, data), QString());
    QVERIFY(row(QStringLiteral("/s/b")).isEmpty());
    // No row for the new item either, and nothing announced.
    QCOMPARE(rowCount(), 1);
    QCOMPARE(announced.count(), 0);
}

void TestLocalDB::requestAgain_data()
{
    QTest::addColumn<QVariantHash>("second");
    QTest::addColumn<bool>("linkReplaced");
    QTest::addColumn<QVariant>("expires");
    QTest::addColumn<QVariant>("meet");

    const QDateTime when(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // Without setExpires or setMeet, a second request clears both dates to NULL.
    QTest::newRow("plain: old link kept, dates cleared")
        << QVariantHash{{"writable", false}, {"discuss", true}} << false << QVariant() << QVariant();
    QTest::newRow("setKey replaces link") << QVariantHash{{"setKey", true}, {"key", "k"}} << true << QVariant()
                                          << QVariant();
    QTest::newRow("setKey false keeps link") << QVariantHash{{"setKey", false}, {"key", "k"}} << false << QVariant()
                                             << QVariant();
    // setMeet given as the string "true" still counts as set. Both dates are stored as UTC text in
    // the form yyyy-MM-dd hh:mm:ss.
    QTest::newRow("dates set") << QVariantHash{{"setExpires", true}, {"expires", when}, {"setMeet", "true"},
                                               {"meet", when}}
                               << false << QVariant("2031-05-06 07:08:09") << QVariant("2031-05-06 07:08:09");
    // Dates without their set flags are ignored, and the old dates are cleared.
    QTest::newRow("dates given but not set") << QVariantHash{{"expires", when}, {"meet", when}} << false << QVariant()
                                             << QVariant();
}

void TestLocalDB::requestAgain()
{
    QFETCH(QVariantHash, second);
    QFETCH(bool, linkReplaced);
    QFETCH(QVariant, expires);
    QFETCH(QVariant, meet);

    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    creator.fresh = true;
    const QString file = m_tree->addFile(QStringLiteral("a.txt"));
    const QDateTime before(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    const QString first = addRow(QStringLiteral("/s/a"), file,
                                 {{"writable", true}, {"setExpires", true}, {"expires", before},
                                  {"setMeet", true}, {"meet", before}});
    // The first request's expiry, midnight UTC on 2030-01-01, is stored as 2030-01-01 00:00:00.
    QCOMPARE(row(QStringLiteral("/s/a")).value(2).toString(), QStringLiteral("2030-01-01 00:00:00"));

    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    const QString again = addRow(QStringLiteral("/s/a"), file, second);
    // The caller and the cloud get the link the table holds: the old one unless
    // a new key was asked for.
    if (linkReplaced)
        QVERIFY(again.startsWith(FakeCreator::linkFor(QStringLiteral("/s/a"), "k")));
    else
        QCOMPARE(again, first);
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(1).toString(), again);

    const QVariantList stored = row(QStringLiteral("/s/a"));
    QCOMPARE(stored.value(0).toString(), again);
    QCOMPARE(stored.value(2), expires);
    // writable and discuss come from the second request alone; a key it leaves out becomes false
    // rather than keeping the first request's value.
    QCOMPARE(stored.value(3).toBool(), second.value("writable").toBool());
    QCOMPARE(stored.value(4).toBool(), second.value("discuss").toBool());
    QCOMPARE(stored.value(5), meet);
    // Still one row, since the second request updates the item's existing row.
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::expiryIsStoredInUtc()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QDateTime eastern(QDate(2031, 1, 1), QTime(3, 0), Qt::OffsetFromUTC, 5 * 3600);
    addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")),
           {{"setExpires", true}, {"expires", eastern}});
    // 03:00 at UTC+5 is 22:00 UTC on the previous day, hence 2030-12-31 22:00:00.
    QCOMPARE(row(QStringLiteral("/s/a")).value(2).toString(), QStringLiteral("2030-12-31 22:00:00"));
}

void TestLocalDB::expiryReadsBackAsStored_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<bool>("utc");

    for (const char *zone : {"UTC", "Europe/Berlin", "America/Los_Angeles", "Asia/Kolkata"}) {
        // Zones east and west of UTC and one with a half-hour offset, each at noon in winter and
        // late evening in summer.
        QTest::addRow("%s noon local", zone) << QByteArray(zone) << QDate(2031, 1, 1) << QTime(12, 0) << false;
        QTest::addRow("%s summer local", zone) << QByteArray(zone) << QDate(2031, 7, 15) << QTime(23, 30) << false;
        // The stored text names a local time that does not exist here.
        QTest::addRow("%s spring gap", zone) << QByteArray(zone) << QDate(2031, 3, 30) << QTime(2, 30) << true;
        // 30 March and 9 March 2031 are the spring-forward Sundays in Europe and in the US, so
        // 02:30 falls in a gap there. These rows are built in UTC, where the time exists.
        QTest::addRow("%s spring gap west", zone) << QByteArray(zone) << QDate(2031, 3, 9) << QTime(2, 30) << true;
    }
}

// The expiry that was asked for comes back as the same instant, whatever the zone
// the node runs in.
void TestLocalDB::expiryReadsBackAsStored()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QFETCH(bool, utc);

    const QByteArray previous = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    // TZ is set and tzset() called, so local times convert through the chosen zone from here on.
    qputenv("TZ", zone);
    tzset();
    // Restores TZ, or unsets it if it was not set, however the test leaves, so later tests run in
    // the machine's own zone.
    auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    });

    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    // Local time in the chosen zone, or UTC for the gap rows.
    const QDateTime expires(date, time, utc ? Qt::UTC : Qt::LocalTime);
    QVERIFY(expires.isValid());
    const QString file = m_tree->addFile(QStringLiteral("dir/a"));
    QVERIFY(!addRow(QStringLiteral("/s/a"), file,
                    {{"setExpires", true}, {"expires", expires}, {"setMeet", true}, {"meet", expires}})
                 .isEmpty());

    QVariantHash data;
    QVERIFY(!m_store->linkForItem(QStringLiteral("/s/a"), data).isEmpty());
    // QDateTime compares instants, so a UTC value read back equals the local one asked for when
    // both name the same moment.
    QCOMPARE(data.value("expires").toDateTime(), expires);
    QCOMPARE(data.value("meet").toDateTime(), expires);
    // linksInFolder is held to the same rule.
    const QHash<QString, LinkRecord> listed = m_store->linksInFolder(QStringLiteral("/s/"));
    QCOMPARE(listed.value(QStringLiteral("/s/a")).data.value("expires").toDateTime(), expires);
}

void TestLocalDB::expiryMustBeADate_data()
{
    QTest::addColumn<QVariantHash>("data");
    // Each row sets setExpires with something that is not a valid date-time value: an ISO string
    // that would parse as one, a missing value, an invalid QDateTime and the year 12000 among
    // them.
    QTest::newRow("text") << QVariantHash{{"setExpires", true}, {"expires", "tomorrow"}};
    QTest::newRow("date as text") << QVariantHash{{"setExpires", true}, {"expires", "2031-01-01T00:00:00Z"}};
    QTest::newRow("number") << QVariantHash{{"setExpires", true}, {"expires", 1924992000}};
    QTest::newRow("map") << QVariantHash{{"setExpires", true}, {"expires", QVariantHash{{"at", 1}}}};
    QTest::newRow("absent") << QVariantHash{{"setExpires", true}};
    QTest::newRow("invalid date-time") << QVariantHash{{"setExpires", true}, {"expires", QDateTime()}};
    QTest::newRow("year out of range")
        << QVariantHash{{"setExpires", true}, {"expires", QDateTime(QDate(12000, 1, 1), QTime(0, 0), Qt::UTC)}};
}

// A link asked to expire is never stored as one that does not.
void TestLocalDB::expiryMustBeADate()
{
    QFETCH(QVariantHash, data);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    QSignalSpy errors(m_store.get(), &LocalDB::error);
    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    // Refused before any row is written: one error, no row and no announcement.
    QCOMPARE(addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")), data), QString());
    QCOMPARE(rowCount(), 0);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(announced.count(), 0);
}

void TestLocalDB::takenLinkIsNotHandedOut_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("setKey");
    QTest::addColumn<QString>("expected");

    const QString taken = QStringLiteral("/shared/taken");
    // taken plus "==" is the taken link once padding is stripped, so the request must retry until
    // /shared/free comes.
    QTest::newRow("new item, free after a retry") << QStringList{taken + "==", "/shared/free"} << false
                                                  << QStringLiteral("/shared/free");
    // A one-item script repeats its answer forever, so the link never comes free and the request
    // must fail.
    QTest::newRow("new item, never free") << QStringList{taken} << false << QString();
    // With setKey the item already has a link, and two taken answers come before a free one.
    QTest::newRow("new key, free after retries") << QStringList{taken, taken, "/shared/free"} << true
                                                 << QStringLiteral("/shared/free");
    QTest::newRow("new key, never free") << QStringList{taken} << true << QString();
}

// Another item's link is never handed out, stored or announced for this one.
void TestLocalDB::takenLinkIsNotHandedOut()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, setKey);
    QFETCH(QString, expected);

    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    // Item a gets /shared/taken first, so that link belongs to it.
    creator.script = QStringList{QStringLiteral("/shared/taken")};
    const QString fileA = m_tree->addFile(QStringLiteral("a"));
    const QString fileB = m_tree->addFile(QStringLiteral("b"));
    QCOMPARE(addRow(QStringLiteral("/s/a"), fileA), QStringLiteral("/shared/taken"));
    QString before;
    // For the new-key rows, b first gets a link of its own for the request to replace.
    if (setKey) {
        creator.script = QStringList{QStringLiteral("/shared/b-before")};
        before = addRow(QStringLiteral("/s/b"), fileB);
        QCOMPARE(before, QStringLiteral("/shared/b-before"));
    }

    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    QSignalSpy errors(m_store.get(), &LocalDB::error);
    creator.script = answers;
    const QVariantHash data = setKey ? QVariantHash{{"setKey", true}, {"key", "k"}} : QVariantHash();
    const QString link = addRow(QStringLiteral("/s/b"), fileB, data);
    QCOMPARE(link, expected);

    QCOMPARE(row(QStringLiteral("/s/a")).value(0).toString(), QStringLiteral("/shared/taken"));
    // On failure b's row is unchanged: b-before for the new-key rows, and no row for a new item,
    // whose missing row reads back as an empty string.
    QCOMPARE(row(QStringLiteral("/s/b")).value(0).toString(), expected.isEmpty() ? before : expected);
    QCOMPARE(announced.count(), expected.isEmpty() ? 0 : 1);
    // A failure is reported once, as an error and never as an announcement.
    QCOMPARE(errors.count(), expected.isEmpty() ? 1 : 0);
    if (!expected.isEmpty())
        QCOMPARE(announced.at(0).at(1).toString(), expected);
}

void TestLocalDB::linkBelongsToItsFile()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    creator.fresh = true;
    const QString first = m_tree->addFile(QStringLiteral("first/a"));
    const QString second = m_tree->addFile(QStringLiteral("second/a"));
    const QString link = addRow(QStringLiteral("/s/a"), first);

    QVariantHash data;
    // This overload finds the link only when the row's file path matches too.
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), first, data), link);
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), second, data), QString());
    // With a folder given, linksInFolder keeps only rows for files in that folder.
    QCOMPARE(m_store->linksInFolder(QStringLiteral("/s/"), m_tree->filePath(QStringLiteral("first"))).size(), 1);
    QVERIFY(m_store->linksInFolder(QStringLiteral("/s/"), m_tree->filePath(QStringLiteral("second"))).isEmpty());

    // The other file under the same item path gets a link of its own.
    const QString other = addRow(QStringLiteral("/s/a"), second);
    QVERIFY(!other.isEmpty());
    QVERIFY(other != link);
    // The row now names the second file with a new link.
    QCOMPARE(row(QStringLiteral("/s/a")).mid(0, 2), QVariantList({other, second}));
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), first, data), QString());
    // The item path keeps one row, since the new file replaced the old one.
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::creatorErrorRemovesRow()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString file = m_tree->addFile(QStringLiteral("a"));
    QVERIFY(!addRow(QStringLiteral("/s/a"), file).isEmpty());
    // A failing creator for an item that already has a link removes its row instead of keeping the
    // old link.
    creator.mode = FakeCreator::Fail;
    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    QCOMPARE(addRow(QStringLiteral("/s/a"), file), QString());
    QCOMPARE(rowCount(), 0);
    QCOMPARE(announced.count(), 0);
}

void TestLocalDB::addTimesOut()
{
    // Both time-outs cut to 400 ms. With a silent creator the request ends empty after asking
    // once, and no row is written.
    m_store->setRequestTimeouts(400, 400);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get(), FakeCreator::Silent);
    QCOMPARE(addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a"))), QString());
    QCOMPARE(creator.added.size(), 1);
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::lateAnswerWritesRowForItsItem()
{
    m_store->setRequestTimeouts(400, 400);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get(), FakeCreator::Silent);
    const QString file = m_tree->addFile(QStringLiteral("a"));
    QCOMPARE(addRow(QStringLiteral("/s/a"), file), QString());
    // The creator answers after its caller gave up: the row is still the item's.
    m_store->linkAdded(QStringLiteral("/shared/late"));
    QCOMPARE(row(QStringLiteral("/s/a")).value(0).toString(), QStringLiteral("/shared/late"));
    QCOMPARE(row(QStringLiteral("/s/a")).value(1).toString(), file);
    // A second answer has nobody to go to.
    m_store->linkAdded(QStringLiteral("/shared/stray"));
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::staleRequestIsDropped()
{
    m_store->setRequestTimeouts(400, 400);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString fileA = m_tree->addFile(QStringLiteral("a"));
    const QString fileB = m_tree->addFile(QStringLiteral("b"));
    QString linkA, linkB;
    // The store's thread is busy while the first caller waits: its request is
    // still queued when the second caller comes.
    ThreadJoin join;
    std::unique_ptr<QThread> first(
        join.create([&] { linkA = m_store->requestLink(QStringLiteral("/s/a"), fileA, {}); }));
    first->start();
    // wait() blocks this thread without running its event loop, so the store cannot take up a's
    // request before a's 400 ms run out.
    QVERIFY(first->wait(10000));
    QCOMPARE(join.finished(), 1);
    // The second caller gets a generous time-out.
    m_store->setRequestTimeouts(10000, 10000);
    std::unique_ptr<QThread> second(
        join.create([&] { linkB = m_store->requestLink(QStringLiteral("/s/b"), fileB, {}); }));
    second->start();
    // QTRY runs the event loop, and the queued requests are handled now.
    QTRY_VERIFY_WITH_TIMEOUT(second->isFinished(), 10000);
    second->wait();
    QCOMPARE(join.finished(), 2);

    QCOMPARE(linkA, QString());
    QCOMPARE(linkB, FakeCreator::linkFor(QStringLiteral("/s/b"), QString()));
    // The last request the creator saw was b's, whatever became of a's.
    QCOMPARE(creator.added.last().first, QStringLiteral("/s/b"));
    QCOMPARE(row(QStringLiteral("/s/b")).value(0).toString(), linkB);
    QCOMPARE(row(QStringLiteral("/s/b")).value(1).toString(), fileB);
    // Depending on which came first, the first request was answered late for its
    // own item or dropped; it never answered the second caller.
    if (creator.added.size() == 2) {
        QCOMPARE(creator.added.first().first, QStringLiteral("/s/a"));
        QCOMPARE(row(QStringLiteral("/s/a")).value(1).toString(), fileA);
    } else {
        QCOMPARE(rowCount(), 1);
    }
}

void TestLocalDB::storeThreadNeverWaitsOnItself()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    m_store->setRequestTimeouts(30000, 30000);
    // Silent, so the worker's request stays open until this thread answers it.
    FakeCreator creator(m_store.get(), FakeCreator::Silent);
    QString workerLink;
    ThreadJoin join;
    std::unique_ptr<QThread> worker(join.create(
        [&] { workerLink = m_store->requestLink(QStringLiteral("/s/w"), m_tree->filePath("w"), {}); }));
    worker->start();
    // The worker's request has reached the creator, which keeps it waiting.
    QTRY_COMPARE(creator.added.size(), 1);

    QSignalSpy errors(m_store.get(), &LocalDB::error);
    // A request on the store's own thread while another is open is refused with a warning and an
    // error. Waiting would be for an answer that this very thread has to deliver.
    QTest::ignoreMessage(QtWarningMsg, "Link request refused: another request is in flight");
    QCOMPARE(m_store->requestLink(QStringLiteral("/s/main"), m_tree->filePath("m"), {}), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("/s/main"));

    // The answer given on this thread goes to the worker's request.
    m_store->linkAdded(QStringLiteral("/shared/answer"));
    QTRY_VERIFY(worker->isFinished());
    worker->wait();
    QCOMPARE(join.finished(), 1);
    QCOMPARE(workerLink, QStringLiteral("/shared/answer"));
    // The row is written for the worker's item and file.
    QCOMPARE(row(QStringLiteral("/s/w")).value(1).toString(), m_tree->filePath("w"));
}

void TestLocalDB::removalAnswered()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString link = addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")));
    addRow(QStringLiteral("/s/b"), m_tree->addFile(QStringLiteral("b")));
    // The removal runs on a worker and the creator confirms it; b's row is untouched.
    onWorker([&] { m_store->requestRemoval(QStringLiteral("/s/a")); });
    QCOMPARE(creator.removed, QStringList{link});
    QCOMPARE(row(QStringLiteral("/s/a")), QVariantList());
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::removalTimesOutAndStoreDeletes()
{
    m_store->setRequestTimeouts(400, 400);
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString link = addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")));
    // Silent from here on: the removal is asked for but never confirmed, and after the 400 ms
    // time-out the store deletes the row itself.
    creator.mode = FakeCreator::Silent;
    onWorker([&] { m_store->requestRemoval(QStringLiteral("/s/a")); });
    QCOMPARE(creator.removed, QStringList{link});
    QCOMPARE(rowCount(), 0);
}

void TestLocalDB::removalWithoutLinkStillAsksCreator()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    addRow(QStringLiteral("/s/b"), m_tree->addFile(QStringLiteral("b")));
    onWorker([&] { m_store->requestRemoval(QStringLiteral("/s/none")); });
    // An unknown item has no link, so the creator is asked with an empty one and no row goes.
    QCOMPARE(creator.removed, QStringList{QString()});
    QCOMPARE(rowCount(), 1);
}

void TestLocalDB::expiredLinksArePurged()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // One expired a minute ago, one is due tomorrow, and one has no expiry.
    const QString past = addRow(QStringLiteral("/s/past"), m_tree->addFile(QStringLiteral("past")),
                                {{"setExpires", true}, {"expires", now.addSecs(-60)}});
    const QString future = addRow(QStringLiteral("/s/future"), m_tree->addFile(QStringLiteral("future")),
                                  {{"setExpires", true}, {"expires", now.addDays(1)}});
    const QString never = addRow(QStringLiteral("/s/never"), m_tree->addFile(QStringLiteral("never")));

    // Nothing expires by itself: existingLinks does not purge.
    QCOMPARE(m_store->existingLinks().size(), 3);
    QMap<QString, QString> shared;
    // sharedLinks maps each link to its item path and drops the expired row from the table.
    onWorker([&] { shared = m_store->sharedLinks(); });
    QCOMPARE(shared, (QMap<QString, QString>{{future, "/s/future"}, {never, "/s/never"}}));
    QCOMPARE(rowCount(), 2);
    // The expired item did get a link, so its row was there to be purged.
    QVERIFY(!past.isEmpty());
}

void TestLocalDB::missingFilesAreRemoved()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString fileGone = m_tree->addFile(QStringLiteral("gone.txt"));
    const QString folder = m_tree->addDir(QStringLiteral("folder"));
    addRow(QStringLiteral("/s/gone.txt"), fileGone);
    const QString kept = addRow(QStringLiteral("/s/folder/"), folder);
    // The file goes but the folder stays.
    QVERIFY(QFile::remove(fileGone));

    QMap<QString, QString> existing;
    onWorker([&] { existing = m_store->existingLinks(); });
    // existingLinks maps links to file paths and removes the row whose file is gone; a folder
    // counts as existing.
    QCOMPARE(existing, (QMap<QString, QString>{{kept, folder}}));
    QCOMPARE(rowCount(), 1);
    // Called on this thread, sharedLinks sees only the row that is left.
    QCOMPARE(m_store->sharedLinks(), (QMap<QString, QString>{{kept, "/s/folder/"}}));
}

void TestLocalDB::linksInFolder()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    // Direct children of /s/dir/, including a subfolder item and a name with % and _ that must
    // match as plain characters.
    const QStringList inside{"/s/dir/a.txt", "/s/dir/sub/", "/s/dir/50%_b"};
    // A deeper item, another letter case, the folder itself with and without slash, and a sibling
    // that shares the prefix.
    const QStringList outside{"/s/dir/sub/deep.txt", "/s/Dir/c.txt", "/s/dir", "/s/dirx/d.txt", "/s/dir/"};
    for (const QString &itemPath : inside + outside)
        addRow(itemPath, m_tree->addFile(QString::number(LocalDB::linkIdFor(itemPath))),
               {{"writable", itemPath.size() % 2 == 0}});

    QHash<QString, LinkRecord> listed;
    onWorker([&] { listed = m_store->linksInFolder(QStringLiteral("/s/dir/")); });
    QStringList keys = listed.keys();
    keys.sort();
    QStringList expected = inside;
    expected.sort();
    QCOMPARE(keys, expected);
    for (const QString &itemPath : inside) {
        QVariantHash data;
        // Each listed record carries the same link and data that linkForItem gives.
        QCOMPARE(listed.value(itemPath).link, m_store->linkForItem(itemPath, data));
        QCOMPARE(listed.value(itemPath).data, data);
    }
    // allLinks lists all eight rows, the outside items included.
    QCOMPARE(m_store->allLinks().size(), inside.size() + outside.size());
    QVERIFY(m_store->linksInFolder(QStringLiteral("/t/")).isEmpty());
}

void TestLocalDB::concurrentRequests()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    // 8 workers times 10 requests make 80 rows; the add time-out is raised above the default set
    // in init.
    m_store->setRequestTimeouts(15000, 10000);
    FakeCreator creator(m_store.get());
    constexpr int workers = 8;
    constexpr int perWorker = 10;
    QStringList files;
    for (int i = 0; i < workers * perWorker; ++i)
        files << m_tree->addFile(QStringLiteral("f%1").arg(i));

    QVector<QStringList> links(workers);
    ThreadJoin join;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int w = 0; w < workers; ++w) {
        // Each worker captures its own w and writes only links[w], so no list is shared between
        // threads.
        threads.emplace_back(join.create([&, w] {
            for (int i = 0; i < perWorker; ++i) {
                const int n = w * perWorker + i;
                const QString itemPath = QStringLiteral("/s/f%1").arg(n);
                links[w] << m_store->requestLink(itemPath, files.at(n), {});
                // Reads from worker threads run beside the requests.
                QVariantHash data;
                if (m_store->linkForItem(itemPath, data) != links[w].last())
                    links[w].last() = QStringLiteral("read back differs");
                m_store->sharedLinks();
            }
        }));
        threads.back()->start();
    }
    // All eight must finish within two minutes, with this thread's event loop running so the store
    // keeps answering.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(threads.begin(), threads.end(), [](auto &t) { return t->isFinished(); }),
                             120000);
    for (auto &thread : threads)
        thread->wait();
    QCOMPARE(join.finished(), workers);
    for (int w = 0; w < workers; ++w) {
        for (int i = 0; i < perWorker; ++i) {
            const QString itemPath = QStringLiteral("/s/f%1").arg(w * perWorker + i);
            // Every worker got the link for its own item, never another caller's.
            QCOMPARE(links[w].at(i), FakeCreator::linkFor(itemPath, QString()));
            QCOMPARE(row(itemPath).value(0).toString(), links[w].at(i));
            QCOMPARE(row(itemPath).value(1).toString(), files.at(w * perWorker + i));
        }
    }
    QCOMPARE(rowCount(), workers * perWorker);
}

void TestLocalDB::workerConnectionsGoWithTheirThreads()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    const QStringList before = QSqlDatabase::connectionNames();
    QStringList during;
    onWorker([&] {
        m_store->sharedLinks();
        // Taken while the worker still runs, after the store has used it.
        during = QSqlDatabase::connectionNames();
    });
    // The worker's call added one connection, and it is gone once the thread has ended.
    QCOMPARE(during.size(), before.size() + 1);
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

void TestLocalDB::outsideWriterIsWaitedFor()
{
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
    FakeCreator creator(m_store.get());
    const QString link = addRow(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")));

    // Another connection to the file holds the write lock while a worker reads and
    // purges: the worker waits for it instead of failing with "database is locked".
    QSqlQuery lock(inspector());
    QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    QString read;
    QMap<QString, QString> shared;
    ThreadJoin join;
    std::unique_ptr<QThread> worker(join.create([&] {
        QVariantHash data;
        read = m_store->linkForItem(QStringLiteral("/s/a"), data);
        shared = m_store->sharedLinks();
    }));
    worker->start();
    // qWait holds the lock for 300 ms while the event loop runs, and the worker has to wait it
    // out.
    QTest::qWait(300);
    QVERIFY(lock.exec(QStringLiteral("COMMIT")));
    QTRY_VERIFY(worker->isFinished());
    worker->wait();
    QCOMPARE(join.finished(), 1);
    // Both calls succeed once the lock is released.
    QCOMPARE(read, link);
    QCOMPARE(shared, (QMap<QString, QString>{{link, "/s/a"}}));
}

QTEST_GUILESS_MAIN(TestLocalDB)
#include "tst_localdb.moc"
