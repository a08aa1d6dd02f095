/*
 * Tests how HostResource shows public links through its "shared" folder by writing rows straight
 * into the links table of the share.db in the data directory. A second SQLite connection named
 * "test-writer" writes the rows. init empties the table before each test, and each test builds a
 * fresh host over shares a, b and c with makeHost. The tests check display names for clashing file
 * names and that entries resolve to the real files. They also check link fields in attributes and
 * listings, and how removing a share or a link changes what the folder shows.
 */
#include "hostresource.h"
#include "localdb.h"
#include "temptree.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// Public links as the resource tree sees them: rows of a real share.db, written directly.
class TestSharedResource : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void displayNamesAreUnique();
    void entriesResolveToTheRealItems();
    void linksShowInAttributesAndListings();
    void removingAShareDropsItsEntries();
    void unlinkedItemsLeaveTheFolder();

private:
    void addLink(const QString &link, const QString &itemPath, const QString &filePath);
    std::unique_ptr<HostResource> makeHost();

    TempTree m_data;
    TempTree m_files;
};

void TestSharedResource::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(LocalDB::instance()->openDatabase(m_data.path()));
    // The writer is a separate named connection to the same file. No table is created here, so the
    // DELETE in init and the INSERT in addLink depend on a links table already being in share.db.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-writer"));
    db.setDatabaseName(m_data.filePath(QStringLiteral("share.db")));
    QVERIFY(db.open());
    // Three files named N.txt in different shares force the shared folder to give distinct names;
    // c/sub serves as a folder link target.
    m_files.addFile(QStringLiteral("a/N.txt"), "from a");
    m_files.addFile(QStringLiteral("b/N.txt"), "from b");
    m_files.addFile(QStringLiteral("c/N.txt"), "from c");
    m_files.addFile(QStringLiteral("c/sub/x"), "x");
}

void TestSharedResource::cleanupTestCase()
{
    // The temporary handle is gone before removeDatabase, which Qt expects when no QSqlDatabase
    // object still refers to the connection.
    QSqlDatabase::database(QStringLiteral("test-writer")).close();
    QSqlDatabase::removeDatabase(QStringLiteral("test-writer"));
}

void TestSharedResource::init()
{
    QSqlQuery query(QSqlDatabase::database(QStringLiteral("test-writer")));
    // Runs before every test so each one starts without links; unlinkedItemsLeaveTheFolder also
    // calls it directly to delete a link mid-test.
    QVERIFY(query.exec(QStringLiteral("DELETE FROM links")));
}

void TestSharedResource::addLink(const QString &link, const QString &itemPath, const QString &filePath)
{
    QSqlQuery query(QSqlDatabase::database(QStringLiteral("test-writer")));
    query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                                 "VALUES (:id, :link, :item, :file, 1, 0)"));
    // The row id comes from LocalDB::linkIdFor on the item path, so it matches what LocalDB
    // derives for that path; writable is fixed at 1 and discuss at 0.
    query.bindValue(QStringLiteral(":id"), LocalDB::linkIdFor(itemPath));
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":item"), itemPath);
    query.bindValue(QStringLiteral(":file"), filePath);
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
}

std::unique_ptr<HostResource> TestSharedResource::makeHost()
{
    // Both paths point nowhere; only the three shares, named after the folders in m_files, matter.
    auto host = std::make_unique<HostResource>(QStringLiteral("box"), QStringLiteral("/nonexistent-docroot"),
                                               QStringLiteral("/nonexistent-theme"));
    for (const char *share : {"a", "b", "c"})
        host->addShare(QLatin1String(share), m_files.filePath(QLatin1String(share)));
    return host;
}

void TestSharedResource::displayNamesAreUnique()
{
    addLink(QStringLiteral("/shared/aaa"), QStringLiteral("/a/N.txt"), m_files.filePath(QStringLiteral("a/N.txt")));
    addLink(QStringLiteral("/shared/bbb"), QStringLiteral("/b/N.txt"), m_files.filePath(QStringLiteral("b/N.txt")));
    addLink(QStringLiteral("/shared/ccc"), QStringLiteral("/c/N.txt"), m_files.filePath(QStringLiteral("c/N.txt")));
    addLink(QStringLiteral("/shared/ddd"), QStringLiteral("/c/sub/"), m_files.filePath(QStringLiteral("c/sub")));
    auto host = makeHost();
    std::unique_ptr<CloudResource> shared(host->openInstance({"shared"}, QString(), false));
    // Three links to files all named N.txt must come out as N.txt, N.txt-1 and N.txt-1-2, and the
    // link to the folder c/sub/ as sub, with no name used twice.
    QCOMPARE(shared->childNames(), (QStringList{"N.txt", "N.txt-1", "N.txt-1-2", "sub"}));
    const ChildAttributes listing = shared->childrenAttributes();
    QCOMPARE(listing.value("sub").value("isDir").toBool(), true);
    // Six is the byte length of each "from x" content, so the listing reports the linked file's
    // real size.
    QCOMPARE(listing.value("N.txt-1").value("size").toLongLong(), 6);
}

void TestSharedResource::entriesResolveToTheRealItems()
{
    addLink(QStringLiteral("/shared/aaa"), QStringLiteral("/a/N.txt"), m_files.filePath(QStringLiteral("a/N.txt")));
    addLink(QStringLiteral("/shared/bbb"), QStringLiteral("/b/N.txt"), m_files.filePath(QStringLiteral("b/N.txt")));
    addLink(QStringLiteral("/shared/ddd"), QStringLiteral("/c/sub/"), m_files.filePath(QStringLiteral("c/sub")));
    auto host = makeHost();
    std::unique_ptr<CloudResource> second(host->openInstance({"shared", "N.txt-1"}, QString(), false));
    QVERIFY(second);
    QVERIFY(second->open(QIODevice::ReadOnly) > 0);
    // Reading "from b" shows that here the name N.txt-1 resolves to the link for b/N.txt.
    QCOMPARE(second->read(100), QByteArray("from b"));
    second->close();
    // Paths below a folder link resolve inside the linked folder: shared/sub/x is the file
    // c/sub/x.
    std::unique_ptr<CloudResource> below(host->openInstance({"shared", "sub", "x"}, QString(), false));
    QVERIFY(below && below->exists());
    QVERIFY(host->findChild({"shared", "N.txt"}, false));
    // openInstance returns null both for a name with no link and for ".." below sub.
    QVERIFY(!host->openInstance({"shared", "nothing"}, QString(), false));
    QVERIFY(!host->openInstance({"shared", "sub", ".."}, QString(), false));
}

void TestSharedResource::linksShowInAttributesAndListings()
{
    addLink(QStringLiteral("/shared/aaa"), QStringLiteral("/a/N.txt"), m_files.filePath(QStringLiteral("a/N.txt")));
    addLink(QStringLiteral("/shared/ddd"), QStringLiteral("/c/sub/"), m_files.filePath(QStringLiteral("c/sub")));
    auto host = makeHost();
    std::unique_ptr<CloudResource> item(host->openInstance({"a", "N.txt"}, QString(), false));
    AttributeMap map = item->attributes();
    // The item opened through its share, not through shared, still carries its link path and, in
    // linkData, the row's writable flag.
    QCOMPARE(map.value("link").toString(), QStringLiteral("/shared/aaa"));
    QCOMPARE(map.value("linkData").toHash().value("writable").toBool(), true);

    std::unique_ptr<CloudResource> folder(host->openInstance({"c"}, QString(), false));
    const ChildAttributes listing = folder->childrenAttributes();
    QCOMPARE(listing.value("sub").value("link").toString(), QStringLiteral("/shared/ddd"));
    QCOMPARE(listing.value("sub").value("itemPath").toString(), QStringLiteral("/c/sub/"));
    // Only children that have a row get link fields; c/N.txt has none in this test.
    QVERIFY(!listing.value("N.txt").contains("link"));
}

void TestSharedResource::removingAShareDropsItsEntries()
{
    addLink(QStringLiteral("/shared/aaa"), QStringLiteral("/a/N.txt"), m_files.filePath(QStringLiteral("a/N.txt")));
    addLink(QStringLiteral("/shared/bbb"), QStringLiteral("/b/N.txt"), m_files.filePath(QStringLiteral("b/N.txt")));
    auto host = makeHost();
    // N.txt-1 exists only because the two links clash on N.txt.
    QVERIFY(host->findChild({"shared", "N.txt-1"}, false));
    host->removeShare(QStringLiteral("a"));
    // The host's folder keeps the names it gave; a fresh view names what is left anew.
    QVERIFY(!host->findChild({"shared", "N.txt"}, false));
    QVERIFY(host->findChild({"shared", "N.txt-1"}, false));
    std::unique_ptr<CloudResource> shared(host->openInstance({"shared"}, QString(), false));
    // With a's link gone, the fresh view holds only b's file, which now gets the plain name.
    QCOMPARE(shared->childNames(), QStringList{"N.txt"});
}

void TestSharedResource::unlinkedItemsLeaveTheFolder()
{
    addLink(QStringLiteral("/shared/aaa"), QStringLiteral("/a/N.txt"), m_files.filePath(QStringLiteral("a/N.txt")));
    auto host = makeHost();
    QVERIFY(host->findChild({"shared", "N.txt"}, false));
    // After init deletes every row, this same host must stop finding the entry; a list of links
    // fixed when the host was made would fail this check.
    init();
    QVERIFY(!host->findChild({"shared", "N.txt"}, false));
}

QTEST_GUILESS_MAIN(TestSharedResource)
#include "tst_sharedresource.moc"
