#include "localresource.h"
#include "temptree.h"

#include <QtTest>

class TestLocalResource : public QObject
{
    Q_OBJECT

private slots:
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
};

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
    QCOMPARE(child->size(), 3);
    QCOMPARE(child->path(), QStringLiteral("/share/a.txt"));
    QCOMPARE(share.findChild({QStringLiteral("a.txt")}, false), child);
}

void TestLocalResource::instanceOfMissingItemCanBeWritten()
{
    TempTree tree;
    tree.addDir(QStringLiteral("share"));
    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    std::unique_ptr<CloudResource> item(share.openInstance({QStringLiteral("new.bin")}, QString(), false));
    QVERIFY(item);
    QVERIFY(item->isInstance());
    QVERIFY(!item->exists());
    QVERIFY(item->open(QIODevice::WriteOnly) > 0);
    QCOMPARE(item->write("payload"), 7);
    item->close();
    QVERIFY(item->exists());
    QVERIFY(item->isWritable());
    QVERIFY(item->isFile());
    QCOMPARE(tree.read(QStringLiteral("share/new.bin")), QByteArray("payload"));
}

void TestLocalResource::permanentNodeRefusesRemove()
{
    TempTree tree;
    tree.addFile(QStringLiteral("share/keep"), "x");
    LocalResource share(tree.filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true, nullptr);
    QVERIFY(!share.remove(true));
    std::unique_ptr<CloudResource> instance(share.openInstance({}, QString(), false));
    QVERIFY(!instance->remove(true));
    QVERIFY(QFile::exists(tree.filePath(QStringLiteral("share/keep"))));
}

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
    QVERIFY(!kept->remove(false));
    QVERIFY(QFile::exists(fixed));
}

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
    QCOMPARE(map.value("etag").toString().size(), 34);
    QCOMPARE(map.value("etag").toString(), item.etag());
    QVERIFY(!map.contains("bytesToCache"));
    QVERIFY(!map.contains("link"));
    item.setMemoryContent("generated", QStringLiteral("text/css"));
    map = item.attributes();
    QCOMPARE(map.value("bytesToCache").toByteArray(), QByteArray("generated"));
    QCOMPARE(item.contentType(), QStringLiteral("text/css"));
    QCOMPARE(item.open(QIODevice::ReadOnly), 0);
    QCOMPARE(item.read(100), QByteArray("generated"));
    item.close();
}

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
    QCOMPARE(preview->read(100), QByteArray("not rendered yet"));
    preview->close();
}

QTEST_GUILESS_MAIN(TestLocalResource)
#include "tst_localresource.moc"
