/*
 * Tests how the host node of the resource tree maps path parts onto named shares, a document root
 * and a theme folder. Each test builds a HostResource for the host "box", adds shares that point
 * into a TempTree, and then goes through openInstance, findChild, attributes or the path helpers.
 * It checks what happens when shares are added, taken or removed, and how the theme and icon files
 * answer from resources when the configured folders do not exist. It also covers the volume totals
 * summed over shares, which are zero when nothing is configured.
 */
#include "hostresource.h"
#include "resourcesinit.h"
#include "temptree.h"

#include <QtTest>

namespace {
// Host name that every test gives its HostResource; remotePathFor results start with "/box/"
// because of it.
const QString host = QStringLiteral("box");
}

class TestHostResource : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test function. Test mode moves the standard locations into test
    // folders, and initKestromResources runs ahead of the tests that read ":/filemanager" paths.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        initKestromResources();
    }

    void emptyPartsGiveTheHost();
    void sharesComeAndGo();
    void attributesOfHost();
    void themeFolderServesSixFixedFiles_data();
    void themeFolderServesSixFixedFiles();
    void documentRootServesBuiltInIcons_data();
    void documentRootServesBuiltInIcons();
    void localPathFor_data();
    void localPathFor();
    void remotePathFor_data();
    void remotePathFor();
    void volumeCountedOncePerStorage();
    void noSharesNoDocumentRoot();
    void removedShareLeavesInstancesUsable();
    void sharedFolderWithoutLinksIsEmpty();
};

void TestHostResource::emptyPartsGiveTheHost()
{
    // Both folder paths are missing on purpose, so the result depends only on the empty part list.
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    // With no parts, openInstance and findChild both return the host object itself rather than a
    // new instance.
    QCOMPARE(root.openInstance({}, QString(), false), &root);
    QCOMPARE(root.findChild({}, false), &root);
}

void TestHostResource::sharesComeAndGo()
{
    TempTree tree;
    tree.addFile(QStringLiteral("m/song.mp3"), "x");
    tree.addDir(QStringLiteral("p"));
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("music"), tree.filePath(QStringLiteral("m")));
    root.addShare(QStringLiteral("photos"), tree.filePath(QStringLiteral("p")));
    // Adding a share under a name already in use changes nothing, so "music" still points at "m".
    root.addShare(QStringLiteral("music"), tree.filePath(QStringLiteral("p"))); // taken: ignored
    QCOMPARE(root.childNames(), (QStringList{"music", "photos"}));
    // With two shares present, nlink() reports 4.
    QCOMPARE(root.nlink(), 4u);
    std::unique_ptr<CloudResource> song(root.openInstance({"music", "song.mp3"}, QString(), false));
    QVERIFY(song && song->exists());
    // A share appears in childrenAttributes as a folder entry keyed by its share name.
    QCOMPARE(root.childrenAttributes().value("music").value("isDir").toBool(), true);

    root.removeShare(QStringLiteral("music"));
    QCOMPARE(root.childNames(), QStringList{"photos"});
    std::unique_ptr<CloudResource> gone(root.openInstance({"music", "song.mp3"}, QString(), false));
    // No longer a share: the name is looked up in the document root, which does not exist.
    QVERIFY(!gone || !gone->exists());
    // Removing a share only drops the mapping; the files under its folder stay on disk.
    QVERIFY(QFile::exists(tree.filePath(QStringLiteral("m/song.mp3"))));
}

void TestHostResource::attributesOfHost()
{
    TempTree tree;
    tree.addDir(QStringLiteral("a"));
    // Here the document root is the temporary folder itself, which exists, unlike in most other
    // tests.
    HostResource root(host, tree.path(), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("a"), tree.filePath(QStringLiteral("a")));
    const AttributeMap map = root.attributes();
    QCOMPARE(map.value("contentType").toString(), QStringLiteral("desktop"));
    // In the attribute map, nlink is 1 even though the host has one share.
    QCOMPARE(map.value("nlink").toUInt(), 1u);
    QCOMPARE(map.value("storageID").toString(), QStringLiteral("Ym94")); // base64 of "box"
    QCOMPARE(map.value("isDir").toBool(), true);
    // The host reports itself as a directory that cannot be written.
    QCOMPARE(map.value("isWritable").toBool(), false);
    // contentType() returns a different string from the "contentType" attribute in the map above.
    QCOMPARE(root.contentType(), QStringLiteral("httpd/unix-directory"));
    QCOMPARE(root.etag().size(), 34);
    // open on the host itself returns 1.
    QCOMPARE(root.open(QIODevice::ReadOnly), 1);
}

void TestHostResource::themeFolderServesSixFixedFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("start");
    // Each row pairs a fixed theme name with the leading bytes its default file must start with.
    QTest::newRow("colors") << "colors" << QByteArray("primary");
    QTest::newRow("mainlogo") << "mainlogo" << QByteArray("<svg");
    QTest::newRow("loginbackground") << "loginbackground" << QByteArray("\xff\xd8\xff");
    QTest::newRow("logo") << "logo" << QByteArray("<svg");
    QTest::newRow("logo.css") << "logo.css" << QByteArray(".logo");
    // The explicit length of 4 keeps the embedded zero bytes in the expected prefix.
    QTest::newRow("favicon.ico") << "favicon.ico" << QByteArray("\x00\x00\x01\x00", 4);
}

void TestHostResource::themeFolderServesSixFixedFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, start);
    // The configured theme folder does not exist: the defaults still answer.
    HostResource root(host, QStringLiteral(":/filemanager"), QStringLiteral(":/filemanage/customtheme"));
    // The six theme names match the six default files in order. Some names differ from their file
    // names by a suffix, such as "mainlogo" and "mainlogo.svg".
    const QStringList names{"colors", "mainlogo", "loginbackground", "logo", "logo.css", "favicon.ico"};
    const QStringList files{"colors", "mainlogo.svg", "loginbackground.jpg", "logo.svg", "logo.css", "favicon.ico"};
    for (int i = 0; i < names.size(); ++i)
        root.addThemeFile(names.at(i), QStringLiteral(":/filemanager/customtheme/") + files.at(i));
    std::unique_ptr<CloudResource> item(root.openInstance({"customtheme", name}, QString(), false));
    QVERIFY(item);
    QVERIFY(item->exists());
    QVERIFY(item->open(QIODevice::ReadOnly) != -1);
    // A read of 1 MiB is meant to cover the whole file, so the start of the returned content can
    // be checked.
    QVERIFY(item->read(1 << 20).startsWith(start));
    item->close();
    // Theme files cannot be removed through the tree.
    QVERIFY(!item->remove(false));

    // A view of the theme folder itself still lists the defaults.
    std::unique_ptr<CloudResource> folder(root.openInstance({"customtheme"}, QString(), false));
    // Opening "customtheme" itself gives a folder that lists exactly the six registered names.
    QCOMPARE(folder->childNames().size(), names.size());
}

void TestHostResource::documentRootServesBuiltInIcons_data()
{
    QTest::addColumn<QStringList>("parts");
    // Each row is a path under the resource document root. Its second part is the icon edge in
    // pixels, which the test later compares with the decoded image.
    QTest::newRow("folder 128") << QStringList{"mimetypes", "128", "folder.png"};
    QTest::newRow("folder 24") << QStringList{"mimetypes", "24", "folder.png"};
    QTest::newRow("mp3 64") << QStringList{"mimetypes", "64", "audio-mpeg.png"};
    QTest::newRow("plain text 128") << QStringList{"mimetypes", "128", "text-plain.png"};
}

void TestHostResource::documentRootServesBuiltInIcons()
{
    QFETCH(QStringList, parts);
    HostResource root(host, QStringLiteral(":/filemanager"), QStringLiteral(":/filemanage/customtheme"));
    std::unique_ptr<CloudResource> icon(root.openInstance(parts, QString(), false));
    QVERIFY(icon);
    QVERIFY(icon->exists());
    QCOMPARE(icon->contentType(), QStringLiteral("image/png"));
    QVERIFY(icon->open(QIODevice::ReadOnly) != -1);
    // Reading size() bytes returns the whole icon in one call.
    const QByteArray png = icon->read(icon->size());
    QVERIFY(png.startsWith("\x89PNG"));
    icon->close();
    // For example, the parts {"mimetypes", "24", "folder.png"} give size 24, so the image must
    // decode to 24×24.
    const int size = parts.at(1).toInt();
    QCOMPARE(QImage::fromData(png).size(), QSize(size, size));
}

void TestHostResource::localPathFor_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("expected"); // relative to the temporary folder, "/" as is
    // The expected value "/" is kept as it is; any other value is resolved inside the temporary
    // folder. "/" is the result whenever no share matches.
    QTest::newRow("no parts") << QStringList{} << "/";
    QTest::newRow("no such share") << QStringList{"other", "x"} << "/";
    // "mus" is only a prefix of "music", so it does not match the share.
    QTest::newRow("share prefix") << QStringList{"mus", "x"} << "/";
    // The root of a share maps to its folder with a trailing slash.
    QTest::newRow("share root") << QStringList{"music"} << "m/";
    QTest::newRow("file in share") << QStringList{"music", "a", "b.mp3"} << "m/a/b.mp3";
    // "music2" must resolve to its own folder "m2" and not to "music".
    QTest::newRow("sibling share") << QStringList{"music2", "x"} << "m2/x";
}

void TestHostResource::localPathFor()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, expected);
    TempTree tree;
    tree.addDir(QStringLiteral("m/a"));
    tree.addDir(QStringLiteral("m2"));
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("music"), tree.filePath(QStringLiteral("m")));
    root.addShare(QStringLiteral("music2"), tree.filePath(QStringLiteral("m2")));
    QCOMPARE(root.localPathFor(parts), expected == QLatin1String("/") ? expected : tree.filePath(expected));
}

void TestHostResource::remotePathFor_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("expected");
    QTest::newRow("inside") << "m/a/b.mp3" << "/box/music/a/b.mp3";
    // The folder of a share maps back to the share path with a trailing slash, "/box/music/".
    QTest::newRow("share root") << "m" << "/box/music/";
    QTest::newRow("sibling share") << "m2/x" << "/box/music2/x";
    // A local path that is not inside any share gives an empty string.
    QTest::newRow("outside") << "elsewhere/x" << "";
}

void TestHostResource::remotePathFor()
{
    QFETCH(QString, local);
    QFETCH(QString, expected);
    TempTree tree;
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("music"), tree.addDir(QStringLiteral("m")));
    root.addShare(QStringLiteral("music2"), tree.addDir(QStringLiteral("m2")));
    QCOMPARE(root.remotePathFor(tree.filePath(local)), expected);
}

void TestHostResource::volumeCountedOncePerStorage()
{
    TempTree tree;
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("a"), tree.addDir(QStringLiteral("a")));
    root.addShare(QStringLiteral("b"), tree.addDir(QStringLiteral("b")));
    // Both shares live inside the same temporary folder, so they are on one volume, whose total
    // size is the expected figure.
    const qint64 oneVolume = QStorageInfo(tree.path()).bytesTotal();
    QVERIFY(oneVolume > 0);
    // Two shares on the same volume count its size only once.
    QCOMPARE(root.bytesTotal(), oneVolume);
    QVERIFY(root.blockSize() > 0);

    // The document root on the same volume counts again.
    HostResource withDocs(host, tree.addDir(QStringLiteral("docs")), QStringLiteral("/nonexistent-theme"));
    withDocs.addShare(QStringLiteral("a"), tree.filePath(QStringLiteral("a")));
    // The document root adds its volume even when a share already counted it. For example, a 100
    // GB volume gives 200 here.
    QCOMPARE(withDocs.bytesTotal(), 2 * oneVolume);
    QCOMPARE(withDocs.attributes().value("bytesTotal").toLongLong(), 2 * oneVolume);
}

void TestHostResource::noSharesNoDocumentRoot()
{
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    // With no shares and no document root, blockSize falls back to 512 and every byte total is
    // zero.
    QCOMPARE(root.blockSize(), 512u);
    QCOMPARE(root.bytesTotal(), 0);
    QCOMPARE(root.bytesAvailable(), 0);
    QCOMPARE(root.bytesUsed(), 0);
}

void TestHostResource::removedShareLeavesInstancesUsable()
{
    TempTree tree;
    tree.addFile(QStringLiteral("s/deep/f.txt"), "still here");
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    root.addShare(QStringLiteral("s"), tree.filePath(QStringLiteral("s")));
    std::unique_ptr<CloudResource> file(root.openInstance({"s", "deep", "f.txt"}, QString(), false));
    // The file is opened before its share is removed.
    QVERIFY(file->open(QIODevice::ReadOnly) > 0);
    root.removeShare(QStringLiteral("s"));
    // An instance opened before its share was removed still reads its content afterwards.
    QCOMPARE(file->read(100), QByteArray("still here"));
    file->close();
}

void TestHostResource::sharedFolderWithoutLinksIsEmpty()
{
    HostResource root(host, QStringLiteral("/nonexistent-docroot"), QStringLiteral("/nonexistent-theme"));
    // "shared" resolves even though no share or folder of that name exists.
    std::unique_ptr<CloudResource> shared(root.openInstance({"shared"}, QString(), false));
    QVERIFY(shared);
    QVERIFY(shared->isInstance());
    QCOMPARE(shared->attributes().value("contentType").toString(), QStringLiteral("inode/directory"));
    QVERIFY(shared->childNames().isEmpty());
    // The empty "shared" folder refuses to open and cannot be copied out.
    QCOMPARE(shared->open(QIODevice::ReadOnly), -1);
    QVERIFY(!shared->copyLocal(QStringLiteral("/tmp/x")));
    // findChild also finds "shared" on the host.
    QVERIFY(root.findChild({"shared"}, false));
}

QTEST_GUILESS_MAIN(TestHostResource)
#include "tst_hostresource.moc"
