/*
 * Tests a link creator that attaches to a LocalDB store and turns item paths into token links,
 * each decoded back to check its text, key and flags. Requests run on a worker thread while the
 * store answers on the test thread, so each helper keeps the test thread's events moving until the
 * worker ends. Each test gets a fresh temporary tree and a store under a new name, both dropped in
 * cleanup. The static helpers keyFor and plainText are checked alone, then links made through the
 * store for key choice, uniqueness, storage id changes and removal.
 */
#include "localdb.h"
#include "plainlinkcreator.h"
#include "temptree.h"
#include "threadjoin.h"
#include "tokendecoder.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

class TestPlainLinkCreator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keyFor_data();
    void keyFor();
    void plainText_data();
    void plainText();

    void attachingConnectsTheStore();
    void linkThroughStore_data();
    void linkThroughStore();
    void linksForSameItemDiffer();
    void sameNamedItemsGetDistinctLinks();
    void updateStorageIdAffectsLaterLinks();
    void removalThroughStore();

private:
    QString requestFromWorker(const QString &itemPath, const QString &filePath, const QVariantHash &data);

    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<LocalDB> m_store;
    // Raised in every init so each test opens a store under its own name: creator-test-1, then
    // creator-test-2, and so on.
    int m_serial = 0;
};

void TestPlainLinkCreator::init()
{
    // Test mode points Qt's standard locations at test-only directories, keeping the run away from
    // the user's real ones.
    QStandardPaths::setTestModeEnabled(true);
    m_tree.reset(new TempTree);
    m_store.reset(new LocalDB(QStringLiteral("creator-test-%1").arg(++m_serial)));
    // The store's data lives inside the temporary tree, under its data path.
    QVERIFY(m_store->openDatabase(m_tree->filePath(QStringLiteral("data"))));
}

void TestPlainLinkCreator::cleanup()
{
    // The store goes first because its data sits inside the tree, which is removed when the tree
    // is reset.
    m_store.reset();
    m_tree.reset();
}

// Runs one requestLink on a fresh thread and returns its answer; a timeout or a worker that did
// not finish its body stops the whole run.
QString TestPlainLinkCreator::requestFromWorker(const QString &itemPath, const QString &filePath,
                                                const QVariantHash &data)
{
    QString link;
    ThreadJoin join;
    std::unique_ptr<QThread> worker(
        join.create([&] { link = m_store->requestLink(itemPath, filePath, data); }));
    worker->start();
    // The store answers through this thread's event loop.
    if (!QTest::qWaitFor([&] { return worker->isFinished(); }, 60000))
        qFatal("link request did not finish");
    // isFinished alone is not relied on: wait makes sure the thread has fully exited before the
    // result is read and the thread object destroyed.
    worker->wait();
    if (join.finished() != 1)
        qFatal("link request did not run to the end");
    return link;
}

void TestPlainLinkCreator::keyFor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("key");
    // An empty text yields the same key that linkThroughStore expects when no key is set.
    QTest::newRow("empty gives default") << QString() << Q_UINT64_C(0x3B7A41C9);
    // MD5 of the UTF-16LE text folded to 64 bits, from an independent implementation.
    QTest::newRow("key text") << QStringLiteral("secret key") << Q_UINT64_C(0x9d1f47596cadf185);
    QTest::newRow("slash") << QStringLiteral("/") << Q_UINT64_C(0xb40133c5536d402a);
}

void TestPlainLinkCreator::keyFor()
{
    QFETCH(QString, text);
    QFETCH(quint64, key);
    QCOMPARE(PlainLinkCreator::keyFor(text), key);
}

void TestPlainLinkCreator::plainText_data()
{
    QTest::addColumn<QString>("itemPath");
    QTest::addColumn<QString>("plain");
    // Only the last path segment is kept, after the storage id and a colon. "/share/dir/" loses
    // one trailing slash and gives "dir"; "/share/dir//" keeps one slash, so its last segment is
    // empty.
    QTest::newRow("file") << "/share/dir/file.txt" << "dev-1:file.txt";
    QTest::newRow("folder with slash") << "/share/dir/" << "dev-1:dir";
    QTest::newRow("folder without slash") << "/share/dir" << "dev-1:dir";
    QTest::newRow("no slash") << "name" << "dev-1:name";
    QTest::newRow("only one slash removed") << "/share/dir//" << "dev-1:";
    QTest::newRow("root") << "/" << "dev-1:";
    // Only the first colon separates the id; colons in the name are kept.
    QTest::newRow("colon in name") << "/s/a:b" << "dev-1:a:b";
}

void TestPlainLinkCreator::plainText()
{
    QFETCH(QString, itemPath);
    QFETCH(QString, plain);
    QCOMPARE(PlainLinkCreator::plainText(QStringLiteral("dev-1"), itemPath), plain);
}

void TestPlainLinkCreator::attachingConnectsTheStore()
{
    // The store is connected by the creator's constructor, not by opening it.
    QVERIFY(!m_store->connected());
    PlainLinkCreator creator(QStringLiteral("dev-1"), m_store.get());
    QVERIFY(m_store->connected());
    QCOMPARE(creator.storageId(), QStringLiteral("dev-1"));
}

void TestPlainLinkCreator::linkThroughStore_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<QString>("itemPath");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("flags");

    // The key column is what the token must decode with: the custom key is used only when setKey
    // is true, so a key without setKey falls back to the default.
    QTest::newRow("default key") << QVariantHash() << Q_UINT64_C(0x3B7A41C9) << "/share/photos/cat.jpg"
                                 << QByteArray("dev-1:cat.jpg") << 0x02;
    QTest::newRow("custom key") << QVariantHash{{"setKey", true}, {"key", "secret key"}}
                                << Q_UINT64_C(0x9d1f47596cadf185) << "/share/photos/" << QByteArray("dev-1:photos")
                                << 0x02;
    QTest::newRow("key given but not set") << QVariantHash{{"key", "secret key"}} << Q_UINT64_C(0x3B7A41C9)
                                           << "/share/a.txt" << QByteArray("dev-1:a.txt") << 0x02;
    // 120 characters, long enough that the row expects flags 0x03 rather than 0x02.
    const QString longName = QString(120, QLatin1Char('n'));
    QTest::newRow("long name is compressed") << QVariantHash() << Q_UINT64_C(0x3B7A41C9) << "/share/" + longName
                                             << "dev-1:" + longName.toLatin1() << 0x03;
}

void TestPlainLinkCreator::linkThroughStore()
{
    QFETCH(QVariantHash, data);
    QFETCH(quint64, key);
    QFETCH(QString, itemPath);
    QFETCH(QByteArray, plain);
    QFETCH(int, flags);

    PlainLinkCreator creator(QStringLiteral("dev-1"), m_store.get());
    QSignalSpy announced(m_store.get(), &LocalDB::publicLinkAdded);
    const QString link = requestFromWorker(itemPath, m_tree->addFile(QStringLiteral("f")), data);

    QVERIFY(link.startsWith(QStringLiteral("/shared/")));
    // The link must carry no '=' padding at its end.
    QVERIFY(!link.endsWith(QLatin1Char('=')));
    const DecodedToken token = DecodedToken::decodeLink(link, key);
    QCOMPARE(int(token.version), 0x03);
    QCOMPARE(int(token.flags), flags);
    QVERIFY(token.valid);
    QCOMPARE(token.text, plain);

    QVariantHash stored;
    // What the caller was given must equal what the store saved for the item path.
    QCOMPARE(m_store->linkForItem(itemPath, stored), link);
    QCOMPARE(announced.count(), 1);
    // Argument 1 of publicLinkAdded is the link that was handed out.
    QCOMPARE(announced.at(0).at(1).toString(), link);
}

void TestPlainLinkCreator::linksForSameItemDiffer()
{
    PlainLinkCreator creator(QStringLiteral("dev-1"), m_store.get());
    const QString file = m_tree->addFile(QStringLiteral("f"));
    const QVariantHash keyed{{"setKey", true}, {"key", "k"}};
    const QString first = requestFromWorker(QStringLiteral("/s/f"), file, keyed);
    const QString second = requestFromWorker(QStringLiteral("/s/f"), file, keyed);
    QVERIFY(!first.isEmpty());
    // Same path, same key, same plain text, yet two links: the difference has to come from a
    // random part of the token.
    QVERIFY(first != second);
    const quint64 key = PlainLinkCreator::keyFor(QStringLiteral("k"));
    QCOMPARE(DecodedToken::decodeLink(first, key).text, QByteArray("dev-1:f"));
    QCOMPARE(DecodedToken::decodeLink(second, key).text, QByteArray("dev-1:f"));
}

// Same-named items share the plain text of their tokens, so only the random part
// tells their links apart. However many there are, no two get the same link, and
// what each caller and the cloud are told is what the table holds.
void TestPlainLinkCreator::sameNamedItemsGetDistinctLinks()
{
    const int items = 3000;
    // A real file, in memory-backed storage where there is one: thousands of
    // commits, each synced to disk, would only measure the disk.
    const QString shm = QStringLiteral("/dev/shm");
    QTemporaryDir folder(QFileInfo(shm).isWritable() ? shm + QStringLiteral("/kestrom-links-XXXXXX")
                                                     : QDir::tempPath() + QStringLiteral("/kestrom-links-XXXXXX"));
    QVERIFY(folder.isValid());
    // A separate store with its own name, not the fixture's, kept in the folder chosen above.
    LocalDB store(QStringLiteral("token-store"));
    QVERIFY(store.openDatabase(folder.path()));
    PlainLinkCreator creator(QStringLiteral("dev-1"), &store);
    QSignalSpy announced(&store, &LocalDB::publicLinkAdded);
    QHash<QString, QString> replies;
    ThreadJoin join;
    std::unique_ptr<QThread> worker(join.create([&] {
        for (int i = 0; i < items; ++i) {
            const QString itemPath = QStringLiteral("/share/folder%1/holiday.jpg").arg(i);
            // Empty data, so every token must decode with the default key.
            replies.insert(itemPath, store.requestLink(itemPath, folder.filePath(itemPath.mid(1)), {}));
        }
    }));
    // An event loop of its own rather than polling: the store answers each request
    // on this thread as soon as it is posted.
    QEventLoop loop;
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
    QCOMPARE(join.finished(), 1);

    // A second, independently named connection reads share.db directly, so the table is checked
    // without going through LocalDB.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("token-inspector"));
    db.setDatabaseName(folder.filePath(QStringLiteral("share.db")));
    QVERIFY(db.open());
    QHash<QString, QString> stored;
    {
        // The query lives in its own block so it is destroyed before its connection is removed.
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("SELECT itempath, link FROM links")));
        while (query.next())
            stored.insert(query.value(0).toString(), query.value(1).toString());
        // Counts link values held by more than one row; any count above zero means a duplicate
        // link.
        QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM (SELECT link FROM links GROUP BY link "
                                          "HAVING count(*) > 1)")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 0);
    }
    db.close();
    // The handle is dropped before removeDatabase, since a live QSqlDatabase keeps the connection
    // in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("token-inspector"));

    QCOMPARE(replies.size(), items);
    QCOMPARE(stored.size(), items);
    QSet<QString> distinct;
    for (auto it = replies.constBegin(); it != replies.constEnd(); ++it) {
        QVERIFY2(!it.value().isEmpty(), qPrintable(it.key()));
        // Each caller's answer must match the row stored for that path.
        QCOMPARE(stored.value(it.key()), it.value());
        const DecodedToken token = DecodedToken::decodeLink(it.value(), PlainLinkCreator::defaultKey);
        QVERIFY(token.valid);
        QCOMPARE(token.text, QByteArray("dev-1:holiday.jpg"));
        distinct.insert(it.value());
    }
    QCOMPARE(distinct.size(), items);
    QCOMPARE(announced.count(), items);
    // Argument 0 is the item path and argument 1 the link; each announcement must name what the
    // table holds for that path.
    for (const QList<QVariant> &notice : qAsConst(announced))
        QCOMPARE(notice.at(1).toString(), stored.value(notice.at(0).toString()));
}

void TestPlainLinkCreator::updateStorageIdAffectsLaterLinks()
{
    PlainLinkCreator creator(QStringLiteral("dev-1"), m_store.get());
    const QString before = requestFromWorker(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")), {});
    // Only links made afterwards carry the new id; the earlier stored link keeps "dev-1".
    creator.updateStorageId(QStringLiteral("dev-2"), QStringLiteral("2031-01-01"));
    QCOMPARE(creator.storageId(), QStringLiteral("dev-2"));
    const QString after = requestFromWorker(QStringLiteral("/s/b"), m_tree->addFile(QStringLiteral("b")), {});
    QVariantHash data;
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), data), before);
    QCOMPARE(DecodedToken::decodeLink(before, PlainLinkCreator::defaultKey).text, QByteArray("dev-1:a"));
    QCOMPARE(DecodedToken::decodeLink(after, PlainLinkCreator::defaultKey).text, QByteArray("dev-2:b"));
}

void TestPlainLinkCreator::removalThroughStore()
{
    PlainLinkCreator creator(QStringLiteral("dev-1"), m_store.get());
    // Argument 0 of removeLink is the link being withdrawn.
    QSignalSpy removals(m_store.get(), &LocalDB::removeLink);
    const QString link = requestFromWorker(QStringLiteral("/s/a"), m_tree->addFile(QStringLiteral("a")), {});
    ThreadJoin join;
    std::unique_ptr<QThread> worker(join.create([&] { m_store->requestRemoval(QStringLiteral("/s/a")); }));
    worker->start();
    // The macro keeps processing events while it waits, letting the store handle the removal on
    // this thread.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 30000);
    worker->wait();
    QCOMPARE(join.finished(), 1);
    QCOMPARE(removals.count(), 1);
    QCOMPARE(removals.at(0).at(0).toString(), link);
    QVariantHash data;
    // After removal the store returns an empty string for the path.
    QCOMPARE(m_store->linkForItem(QStringLiteral("/s/a"), data), QString());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPlainLinkCreator)
#include "tst_plainlinkcreator.moc"
