/*
 * Tests for LocalResource, each built on a fresh TempTree folder wrapped in a LocalResource node.
 * They cover several things: whether findChild and openInstance make nodes or instances, how child
 * listings are updated and ordered, how paths and URLs are built, and which attributes appear,
 * including memory-backed content, entity tags and unique keys. Instances are owned by the caller,
 * through unique_ptr or an explicit delete, while nodes returned by findChild stay owned by their
 * parent. The last test checks that the attributes a folder listing gives for an entry match what
 * the entry's own node reports, for files, a folder and a link.
 */
#include "localresource.h"
#include "temptree.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestLocalResource : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test; test mode points QStandardPaths at test-only locations, so any
    // standard-path use during these tests stays out of the user's real folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void findChildCreatesOnlyWhenAsked();
    void instanceOfMissingItemCanBeWritten();
    void permanentNodeRefusesRemove();
    void listingDropsVanishedChildrenButKeepsFixedOnes();
    void childNamesFoldersFirstIgnoringCase();
    void pathRules();
    void attributesCarryETagAndMemoryContent();
    void instanceSurvivesItsNode();
    void reloadSeesChangedFile();
    void queryMakesAnInstance();
    void instanceCarriesMemoryContentAndKey();
    void listingAgreesWithTheItemsOwnAttributes_data();
    void listingAgreesWithTheItemsOwnAttributes();
};

// The second argument of findChild decides creation: false only looks up, and true makes a node
// for a file that exists on disk. Asking again with false then returns the same pointer, so the
// parent keeps the node it made.
void TestLocalResource::findChildCreatesOnlyWhenAsked()
{
    TempTree tree;
    tree.addFile(QStringLiteral("share/a.txt"), "abc");
    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    QVERIFY(!share.findChild({QStringLiteral("a.txt")}, false));
    CloudResource *child = share.findChild({QStringLiteral("a.txt")}, true);
    QVERIFY(child);
    QVERIFY(!child->isInstance());
    QVERIFY(child->exists());
    // Three bytes, from the "abc" written above.
    QCOMPARE(child->size(), 3);
    QCOMPARE(child->path(), QStringLiteral("/share/a.txt"));
    QCOMPARE(share.findChild({QStringLiteral("a.txt")}, false), child);
}

// An instance may name an item that is not on disk yet; writing through it creates the file, and
// exists() turns true after close.
void TestLocalResource::instanceOfMissingItemCanBeWritten()
{
    TempTree tree;
    tree.addDir(QStringLiteral("share"));
    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    std::unique_ptr<CloudResource> item(share.openInstance({QStringLiteral("new.bin")}, QString(), false));
    QVERIFY(item);
    QVERIFY(item->isInstance());
    QVERIFY(!item->exists());
    // Opening returns an int: here a file-backed open gives a positive value, while memory-backed
    // opens in later tests return 0.
    QVERIFY(item->open(QIODevice::WriteOnly) > 0);
    QCOMPARE(item->write("payload"), 7);
    item->close();
    QVERIFY(item->exists());
    QVERIFY(item->isWritable());
    QVERIFY(item->isFile());
    QCOMPARE(tree.read(QStringLiteral("share/new.bin")), QByteArray("payload"));
}

// Neither the share node nor an instance of it can be removed, and the file beneath it survives
// both attempts.
void TestLocalResource::permanentNodeRefusesRemove()
{
    TempTree tree;
    tree.addFile(QStringLiteral("share/keep"), "x");
    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    QVERIFY(!share.remove(true));
    // An empty name list opens an instance of the share itself.
    std::unique_ptr<CloudResource> instance(share.openInstance({}, QString(), false));
    QVERIFY(!instance->remove(true));
    QVERIFY(QFile::exists(tree.filePath(QStringLiteral("share/keep"))));
}

// updateChildren replaces the child set with the given map. "a" is not in the map and is dropped,
// and "b" is added only from the map, since no file "b" exists. The child added through
// addFixedChild is kept, even though it points outside the folder.
void TestLocalResource::listingDropsVanishedChildrenButKeepsFixedOnes()
{
    TempTree tree;
    tree.addFile(QStringLiteral("dir/a"));
    const QString fixed = tree.addFile(QStringLiteral("elsewhere/fixed.css"), "css");
    LocalResource dir(tree.filePath(QStringLiteral("dir")), QStringLiteral("dir"), QString(), true, nullptr);
    QVERIFY(dir.findChild({QStringLiteral("a")}, true));
    dir.addFixedChild(QStringLiteral("fixed"), fixed);
    dir.updateChildren({{QStringLiteral("b"), AttributeMap{{QStringLiteral("exists"), true}}}});
    QVERIFY(!dir.findChild({QStringLiteral("a")}, false));
    QVERIFY(dir.findChild({QStringLiteral("b")}, false));
    CloudResource *kept = dir.findChild({QStringLiteral("fixed")}, false);
    QVERIFY(kept);
    // A fixed child refuses removal, and its file, in another folder, stays.
    QVERIFY(!kept->remove(false));
    QVERIFY(QFile::exists(fixed));
}

// Expected order: folders first (C, z), then files (A, b), each group sorted without regard to
// case; ".hidden" is left out of the list.
void TestLocalResource::childNamesFoldersFirstIgnoringCase()
{
    TempTree tree;
    tree.addFile(QStringLiteral("d/b"));
    tree.addFile(QStringLiteral("d/A"));
    tree.addDir(QStringLiteral("d/z"));
    tree.addDir(QStringLiteral("d/C"));
    tree.addFile(QStringLiteral("d/.hidden"));
    LocalResource dir(tree.filePath(QStringLiteral("d")), QStringLiteral("d"), QString(), true, nullptr);
    QCOMPARE(dir.childNames(), (QStringList{"C", "z", "A", "b"}));
}

void TestLocalResource::pathRules()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/f.txt"));
    tree.addDir(QStringLiteral("s/sub"));
    LocalResource share(tree.filePath(QStringLiteral("s")), QStringLiteral("s"), QString(), true, nullptr);
    QCOMPARE(share.path(), QStringLiteral("/s/"));
    QCOMPARE(share.findChild({QStringLiteral("sub")}, true)->path(), QStringLiteral("/s/sub/"));
    QCOMPARE(share.findChild({QStringLiteral("f.txt")}, true)->path(), QStringLiteral("/s/f.txt"));
    QCOMPARE(share.url(QUrl(QStringLiteral("https://h/x?y"))).toString(), QStringLiteral("https://h/s/?y"));
}

void TestLocalResource::attributesCarryETagAndMemoryContent()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("f.txt"), "abc");
    LocalResource item(path, QStringLiteral("f.txt"), QString(), false, nullptr);
    AttributeMap map = item.attributes();
    // The etag attribute is the same text that etag() returns, 34 characters long.
    QCOMPARE(map.value("etag").toString().size(), 34);
    QCOMPARE(map.value("etag").toString(), item.etag());
    QVERIFY(!map.contains("bytesToCache"));
    QVERIFY(!map.contains("link"));
    // Setting memory content adds bytesToCache and sets the content type. Opening then returns 0,
    // and reads give the memory bytes rather than the file's "abc".
    item.setMemoryContent("generated", QStringLiteral("text/css"));
    map = item.attributes();
    QCOMPARE(map.value("bytesToCache").toByteArray(), QByteArray("generated"));
    QCOMPARE(item.contentType(), QStringLiteral("text/css"));
    QCOMPARE(item.open(QIODevice::ReadOnly), 0);
    QCOMPARE(item.read(100), QByteArray("generated"));
    item.close();
}

// The instance is opened two levels deep and read from after its node's folder is removed from the
// share. source() turns null, but the already open device still gives the file's content.
void TestLocalResource::instanceSurvivesItsNode()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/dir/f"), "content");
    LocalResource share(tree.filePath(QStringLiteral("s")), QStringLiteral("s"), QString(), true, nullptr);
    auto *instance = static_cast<LocalResource *>(
        share.openInstance({QStringLiteral("dir"), QStringLiteral("f")}, QString(), false));
    QVERIFY(instance);
    QVERIFY(instance->source());
    QVERIFY(instance->open(QIODevice::ReadOnly) > 0);
    QVERIFY(share.removeChild(QStringLiteral("dir")));
    QVERIFY(!instance->source());
    QCOMPARE(instance->read(100), QByteArray("content"));
    instance->close();
    delete instance;
}

// childNames reads the folder again on each call, so a file added and a file removed after the
// node was built both show on the next call.
void TestLocalResource::reloadSeesChangedFile()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/a"));
    LocalResource share(tree.filePath(QStringLiteral("s")), QStringLiteral("s"), QString(), true, nullptr);
    QCOMPARE(share.childNames(), QStringList{"a"});
    tree.addFile(QStringLiteral("s/b"));
    QFile::remove(tree.filePath(QStringLiteral("s/a")));
    QCOMPARE(share.childNames(), QStringList{"b"});
}

void TestLocalResource::queryMakesAnInstance()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/pic.png"), "not rendered yet");
    LocalResource share(tree.filePath(QStringLiteral("s")), QStringLiteral("s"), QString(), true, nullptr);
    // A plain instance of the same file, kept only so its etag can be compared with the preview's.
    std::unique_ptr<CloudResource> plain(share.openInstance({QStringLiteral("pic.png")}, QString(), false));
    std::unique_ptr<CloudResource> preview(
        share.openInstance({QStringLiteral("pic.png")}, QStringLiteral("resize=64"), false));
    QVERIFY(preview->isInstance());
    QVERIFY(preview->exists());
    QCOMPARE(preview->url(QUrl(QStringLiteral("https://h"))).toString(),
             QStringLiteral("https://h/s/pic.png?resize=64"));
    // The query is part of the entity tag: a preview never passes for the file itself.
    QVERIFY(preview->etag() != plain->etag());
    QVERIFY(preview->open(QIODevice::ReadOnly) > 0);
    // The query does not change the bytes read here: the preview reads the file's own content.
    QCOMPARE(preview->read(100), QByteArray("not rendered yet"));
    preview->close();
}

// A node keeps a memory backend only once it is served from memory; an instance made from
// such a node serves the same bytes, and one made from a plain node reads the file.
void TestLocalResource::instanceCarriesMemoryContentAndKey()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/gen.css"), "on disk");
    tree.addFile(QStringLiteral("s/plain.txt"), "plain");
    LocalResource share(tree.filePath(QStringLiteral("s")), QStringLiteral("s"), QString(), true, nullptr);
    // Cast to LocalResource so that setMemoryContent can be called on the node.
    auto *generated = static_cast<LocalResource *>(share.findChild({QStringLiteral("gen.css")}, true));
    auto *plain = static_cast<LocalResource *>(share.findChild({QStringLiteral("plain.txt")}, true));
    QVERIFY(generated && plain);
    generated->setMemoryContent("generated", QStringLiteral("text/css"));

    // An instance of the memory-backed node reports the same bytesToCache and opens with 0, like
    // the node itself.
    std::unique_ptr<CloudResource> fromMemory(share.openInstance({QStringLiteral("gen.css")}, QString(), false));
    QCOMPARE(fromMemory->attributes().value(QStringLiteral("bytesToCache")).toByteArray(), QByteArray("generated"));
    QCOMPARE(fromMemory->open(QIODevice::ReadOnly), 0);
    QCOMPARE(fromMemory->read(100), QByteArray("generated"));
    fromMemory->close();

    std::unique_ptr<CloudResource> fromFile(share.openInstance({QStringLiteral("plain.txt")}, QString(), false));
    QVERIFY(!fromFile->attributes().contains(QStringLiteral("bytesToCache")));
    QVERIFY(fromFile->open(QIODevice::ReadOnly) > 0);
    QCOMPARE(fromFile->read(100), QByteArray("plain"));
    fromFile->close();

    // Keys: stable for a node, distinct between nodes, an instance's made from its node's.
    const QString key = plain->uniqueKey();
    QCOMPARE(plain->uniqueKey(), key);
    // The key parses as a UUID, so it is in UUID text form.
    QVERIFY(!QUuid::fromString(key).isNull());
    QVERIFY(generated->uniqueKey() != key);
    std::unique_ptr<CloudResource> queried(
        share.openInstance({QStringLiteral("plain.txt")}, QStringLiteral("title"), false));
    // With the query "title", an instance's key is its node's key followed by "_copy_title".
    QCOMPARE(queried->uniqueKey(), key + QStringLiteral("_copy_title"));
}

namespace {

// Sets an item's times, the read time after the change so that reading it leaves both alone.
void setTimes(const QString &path, qint64 modifiedMsecs, qint64 readMsecs)
{
    // utimensat takes the access time first and the modification time second. Milliseconds are
    // split into seconds and nanoseconds: 1500 ms gives {1, 500000000}. AT_SYMLINK_NOFOLLOW makes
    // a link get its own times, not its target's.
    const timespec times[2] = {{time_t(readMsecs / 1000), long(readMsecs % 1000) * 1000000},
                               {time_t(modifiedMsecs / 1000), long(modifiedMsecs % 1000) * 1000000}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

// Positive modes are permission bits passed to chmod. modifiedMsecs adds a sub-second part, to
// check that fractions survive the listing.
void TestLocalResource::listingAgreesWithTheItemsOwnAttributes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode"); // 0: a folder; -1: a link to "plain.txt"
    QTest::addColumn<qint64>("modifiedAgo"); // seconds before now; 0 leaves the times as made
    QTest::addColumn<int>("modifiedMsecs");

    QTest::newRow("plain text") << "plain.txt" << 0644 << qint64(7200) << 0;
    // "twin.txt" also gives plain.txt exactly the same times, so two entries share one time
    // conversion.
    QTest::newRow("same times as another") << "twin.txt" << 0644 << qint64(7200) << 0;
    QTest::newRow("read-only") << "fixed.pdf" << 0444 << qint64(5000) << 250;
    QTest::newRow("executable") << "run.sh" << 0755 << qint64(3700) << 999;
    QTest::newRow("no suffix") << "README" << 0600 << qint64(3600) << 1;
    QTest::newRow("times as made") << "fresh.md" << 0644 << qint64(0) << 0;
    QTest::newRow("folder") << "sub" << 0 << qint64(4000) << 500;
    QTest::newRow("link inside") << "alias.txt" << -1 << qint64(0) << 0;
}

// A listing reads an entry's facts beside it, through the open folder, and turns its times
// once for all entries that share them: what it says must be what the item says of itself.
void TestLocalResource::listingAgreesWithTheItemsOwnAttributes()
{
    QFETCH(QString, name);
    QFETCH(int, mode);
    QFETCH(qint64, modifiedAgo);
    QFETCH(int, modifiedMsecs);

    TempTree tree;
    const QString target = tree.addFile(QStringLiteral("share/plain.txt"), "text\n");
    tree.addFile(QStringLiteral("share/other.mp3"), "not really audio");
    const QString path = tree.filePath(QStringLiteral("share/") + name);
    // A folder is made by adding a file inside it, and a link is made pointing at plain.txt.
    // Otherwise a file is created unless it already exists; "plain.txt" was made above and is
    // reused.
    if (mode == 0)
        tree.addDir(QStringLiteral("share/") + name + QStringLiteral("/inner"));
    else if (mode == -1)
        QVERIFY(QFile::link(target, path));
    else if (!QFile::exists(path))
        tree.addFile(QStringLiteral("share/") + name, "some content\n");
    // chmod only for real permission modes, never for the folder or link rows.
    if (mode > 0)
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    if (modifiedAgo > 0) {
        // For example, with modifiedAgo 7200 and modifiedMsecs 0, the file is marked as changed
        // two hours ago on a whole second; its read time is set 1800 s after that.
        const qint64 modified = (QDateTime::currentSecsSinceEpoch() - modifiedAgo) * 1000 + modifiedMsecs;
        setTimes(path, modified, modified + 1800 * 1000);
        if (name == QLatin1String("twin.txt"))
            setTimes(target, modified, modified + 1800 * 1000);
    }

    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    const ChildAttributes listing = share.childrenAttributes();
    QVERIFY(listing.contains(name));
    const AttributeMap listed = listing.value(name);
    // Listing makes no nodes: a lookup without creation still finds nothing after
    // childrenAttributes.
    CloudResource *item = share.findChild({name}, false);
    QVERIFY(!item);
    item = share.findChild({name}, true);
    QVERIFY(item);
    const AttributeMap own = item->attributes();
    // At least 14 attributes per entry are expected from the listing.
    QVERIFY(listed.size() >= 14);
    // Every listed key except lastReadDate must appear in the node's own attributes with an equal
    // value; the failure message names the key and both values.
    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
        // Reading an item for its type or its readme may move its read time on.
        if (it.key() == QLatin1String("lastReadDate"))
            continue;
        QVERIFY2(own.contains(it.key()), qPrintable(it.key()));
        QVERIFY2(own.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(": ") + it.value().toString() + QStringLiteral(" listed, ") +
                            own.value(it.key()).toString() + QStringLiteral(" own")));
    }
    // Writable and executable flags are checked against access(), that is, against what this
    // process may really do with the path.
    if (mode > 0) {
        QCOMPARE(listed.value(QStringLiteral("isExecutable")).toBool(), ::access(QFile::encodeName(path), X_OK) == 0);
        QCOMPARE(listed.value(QStringLiteral("isWritable")).toBool(), ::access(QFile::encodeName(path), W_OK) == 0);
    }
    // Every entry of the listing carries its own times, shared or not.
    for (auto it = listing.constBegin(); it != listing.constEnd(); ++it) {
        // Each entry's lastModDate must equal what QFileInfo gives for that name, covering
        // plain.txt and other.mp3 as well as the row's item.
        const QFileInfo info(tree.filePath(QStringLiteral("share/") + it.key()));
        QCOMPARE(it.value().value(QStringLiteral("lastModDate")).toDateTime(), info.lastModified());
    }
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestLocalResource)
#include "tst_localresource.moc"
