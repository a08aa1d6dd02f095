/*
 * Tests the backend that ties a resource to a local file or folder, together with its in-memory
 * counterpart and MIME type lookup. Recorder captures the attribute map a backend passes to its
 * resource on attach, so the tests can check which keys appear for files, missing items, folders
 * and volume roots. The other tests work on real files in a TempTree. They cover suffix classes,
 * the paths of the Readme and cover files kept beside an item, and the numbering of open handles.
 * They also check reading and seeking, and how rename, remove, copy and move treat these side
 * files and existing destinations. The last test checks that MimeTypes::nameForFile agrees with
 * QMimeDatabase on any order of names.
 */
#include "localfilebackend.h"
#include "localresource.h"
#include "memfilebackend.h"
#include "mimetypes.h"
#include "temptree.h"

#include <QMimeDatabase>
#include <QtTest>

#include <algorithm>

// Receives what a backend hands to its resource.
class Recorder : public LocalResource
{
public:
    // Passes fixed base-class arguments; only the path matters to these tests.
    explicit Recorder(const QString &path)
        : LocalResource(path, QStringLiteral("rec"), QString(), false, nullptr)
    {
    }
    // Keeps a copy of each map before passing it on, so last always holds the most recent
    // attributes.
    void setAttributes(const AttributeMap &map) override
    {
        last = map;
        LocalResource::setAttributes(map);
    }
    AttributeMap last;
};

class TestLocalFileBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void attributesOfFile();
    void attributesOfMissingItem();
    void attributesOfFolder();
    void listingSkipsHiddenEntries();
    void suffixClasses_data();
    void suffixClasses();
    void sidecarPaths_data();
    void sidecarPaths();
    void handlesCountOpenBackends();
    void openMissingForReadFails();
    void readSeekAndEnd();
    void renameCopiesCoverSidecar();
    void renameKeepingBaseNameKeepsSidecar();
    void removeTakesSidecars();
    void removeTextItemWithCover();
    void nonRecursiveRemoveOfFullFolderKeepsEverything();
    void copyFileReplacesDestinationAndSidecars();
    void copyOntoItselfFails();
    void copyFolderIntoItselfFails();
    void moveFolderRemovesSource();
    void memoryBackend();
    void mimeTypesMatchTheDatabase();
};

void TestLocalFileBackend::attributesOfFile()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("notes.txt"), "hello");
    Recorder rec(path);
    // The second argument is the item's path as seen through the tree, kept apart from its local
    // path.
    LocalFileBackend backend(path, QStringLiteral("/s/notes.txt"));
    // attach hands the file's attributes to the recorder, which is why rec.last can be read right
    // after it.
    backend.attach(&rec);
    const AttributeMap &map = rec.last;
    // "hello" is 5 bytes.
    QCOMPARE(map.value("size").toLongLong(), 5);
    QCOMPARE(map.value("contentType").toString(), QStringLiteral("text/plain"));
    QCOMPARE(map.value("exists").toBool(), true);
    QCOMPARE(map.value("isFile").toBool(), true);
    QCOMPARE(map.value("isDir").toBool(), false);
    QCOMPARE(map.value("parentExists").toBool(), true);
    QCOMPARE(map.value("nlink").toUInt(), 1u);
    QVERIFY(map.value("lastModDate").toDateTime().isValid());
    QVERIFY(!map.value("storageID").toString().isEmpty());
    // The "customAttributes" key is present, while "link" is absent for a plain file.
    QVERIFY(map.contains("customAttributes"));
    QVERIFY(!map.contains("link"));
    QVERIFY(!map.contains("bytesTotal")); // only top nodes carry their volume's figures
}

void TestLocalFileBackend::attributesOfMissingItem()
{
    TempTree tree;
    Recorder rec(tree.filePath(QStringLiteral("nothing")));
    LocalFileBackend backend(tree.filePath(QStringLiteral("nothing")), QStringLiteral("/s/nothing"));
    backend.attach(&rec);
    QCOMPARE(rec.last.value("exists").toBool(), false);
    // A missing item still reports whether its parent folder exists, and carries no size.
    QCOMPARE(rec.last.value("parentExists").toBool(), true);
    QVERIFY(!rec.last.contains("size"));
}

void TestLocalFileBackend::attributesOfFolder()
{
    TempTree tree;
    tree.addFile(QStringLiteral("dir/a"));
    tree.addFile(QStringLiteral("dir/.hidden"));
    tree.addDir(QStringLiteral("dir/sub"));
    Recorder rec(tree.filePath(QStringLiteral("dir")));
    LocalFileBackend backend(tree.filePath(QStringLiteral("dir")), QStringLiteral("/dir/"));
    // Marks the backend as a volume root, which lets the volume figures appear in the attributes
    // checked below.
    backend.setVolumeRoot(true);
    backend.attach(&rec);
    QCOMPARE(rec.last.value("contentType").toString(), QStringLiteral("folder"));
    QCOMPARE(rec.last.value("isDir").toBool(), true);
    // The folder has one subfolder ("sub") and reports nlink 2.
    QCOMPARE(rec.last.value("nlink").toUInt(), 2u);
    // A top node reports its volume.
    QVERIFY(rec.last.value("bytesTotal").toLongLong() > 0);
    QVERIFY(rec.last.value("blockSize").toUInt() > 0);
}

void TestLocalFileBackend::listingSkipsHiddenEntries()
{
    TempTree tree;
    tree.addFile(QStringLiteral("dir/b.txt"), "bb");
    tree.addFile(QStringLiteral("dir/.secret"));
    tree.addDir(QStringLiteral("dir/Sub"));
    LocalFileBackend backend(tree.filePath(QStringLiteral("dir")), QStringLiteral("/s/"));
    const ChildAttributes listing = backend.listing();
    // The listing is keyed by entry name; ".secret", whose name starts with a dot, is left out.
    QCOMPARE(QSet<QString>(listing.keyBegin(), listing.keyEnd()), (QSet<QString>{"b.txt", "Sub"}));
    // The listing entry carries the size of each file: "bb" is 2 bytes.
    QCOMPARE(listing.value("b.txt").value("size").toLongLong(), 2);
    QCOMPARE(listing.value("Sub").value("contentType").toString(), QStringLiteral("folder"));
}

void TestLocalFileBackend::suffixClasses_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("text");
    QTest::newRow("mp3") << "song.mp3" << true << false << false;
    QTest::newRow("capital TXT") << "README.TXT" << false << false << true;
    QTest::newRow("JPG") << "pic.JPG" << false << true << false;
    // The tests show that even the one-letter suffix "a" counts as audio.
    QTest::newRow("single letter a is audio") << "x.a" << true << false << false;
    // Likewise, "pn" counts as an image suffix.
    QTest::newRow("pn inside png") << "x.pn" << false << true << false;
    QTest::newRow("no suffix") << "Makefile" << false << false << false;
    // A name that ends with a dot has an empty suffix and falls into no class.
    QTest::newRow("trailing dot") << "odd." << false << false << false;
}

void TestLocalFileBackend::suffixClasses()
{
    QFETCH(QString, name);
    QFETCH(bool, audio);
    QFETCH(bool, image);
    QFETCH(bool, text);
    // Only the name is classified; the file under "/tmp/" never needs to exist.
    const QFileInfo item(QStringLiteral("/tmp/") + name);
    QCOMPARE(LocalFileBackend::isAudio(item), audio);
    QCOMPARE(LocalFileBackend::isImage(item), image);
    QCOMPARE(LocalFileBackend::isText(item), text);
}

void TestLocalFileBackend::sidecarPaths_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("readme");
    QTest::addColumn<QString>("cover");
    // By default the side files replace the item's suffix: "song.mp3" gives "song.Readme.md" and
    // "song.cover.jpg".
    QTest::newRow("song") << "song.mp3" << "song.Readme.md" << "song.cover.jpg";
    QTest::newRow("text is its own readme") << "notes.txt" << "notes.txt" << "notes.cover.jpg";
    QTest::newRow("image is its own cover") << "pic.png" << "pic.Readme.md" << "pic.png";
    // A folder keeps its side files inside itself, under the fixed names "Readme.md" and
    // "folder.jpg".
    QTest::newRow("folder") << "album/" << "album/Readme.md" << "album/folder.jpg";
}

void TestLocalFileBackend::sidecarPaths()
{
    QFETCH(QString, item);
    QFETCH(QString, readme);
    QFETCH(QString, cover);
    TempTree tree;
    const bool folder = item.endsWith('/');
    // A trailing "/" marks a folder row; it is stripped before the folder is created.
    const QString path = folder ? tree.addDir(item.chopped(1)) : tree.addFile(item);
    QCOMPARE(LocalFileBackend::readmePath(QFileInfo(path)), tree.filePath(readme));
    QCOMPARE(LocalFileBackend::coverPath(QFileInfo(path)), tree.filePath(cover));
}

void TestLocalFileBackend::handlesCountOpenBackends()
{
    TempTree tree;
    LocalFileBackend a(tree.addFile(QStringLiteral("a"), "1"), QStringLiteral("/s/a"));
    LocalFileBackend b(tree.addFile(QStringLiteral("b"), "2"), QStringLiteral("/s/b"));
    LocalFileBackend c(tree.addFile(QStringLiteral("c"), "3"), QStringLiteral("/s/c"));
    // The count is read first, because other open backends would shift the handle numbers.
    const int base = LocalFileBackend::openCount();
    QVERIFY(a.open(QIODevice::ReadOnly));
    // A handle is the number of open backends right after this open, counting from base.
    QCOMPARE(a.handle(), base + 1);
    QVERIFY(b.open(QIODevice::ReadOnly));
    QCOMPARE(b.handle(), base + 2);
    a.close();
    // A closed backend's handle is 0.
    QCOMPARE(a.handle(), 0);
    QVERIFY(c.open(QIODevice::ReadOnly));
    // After a closes, only b is open, so c gets base + 2 again. Handles can repeat and are not
    // unique ids.
    QCOMPARE(c.handle(), base + 2);
    b.close();
    c.close();
    // Every close brings the count back down, so it ends where it started.
    QCOMPARE(LocalFileBackend::openCount(), base);
}

void TestLocalFileBackend::openMissingForReadFails()
{
    TempTree tree;
    LocalFileBackend backend(tree.filePath(QStringLiteral("missing")), QStringLiteral("/s/missing"));
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // A failed open leaves the handle at -1, which is different from 0 for a closed backend.
    QCOMPARE(backend.handle(), -1);
}

void TestLocalFileBackend::readSeekAndEnd()
{
    TempTree tree;
    LocalFileBackend backend(tree.addFile(QStringLiteral("f"), "0123456789"), QStringLiteral("/s/f"));
    QVERIFY(backend.open(QIODevice::ReadOnly));
    QCOMPARE(backend.read(4), QByteArray("0123"));
    QCOMPARE(backend.pos(), 4);
    QVERIFY(!backend.atEnd());
    // readAt reads from an absolute offset and stops at the end: from offset 8 of 10 bytes only
    // "89" is returned, even though 100 were asked for.
    QCOMPARE(backend.readAt(8, 100), QByteArray("89"));
    QVERIFY(backend.atEnd());
    // readAt also moves the read position, here to the end at 10.
    QCOMPARE(backend.pos(), 10);
    // A negative offset returns nothing.
    QCOMPARE(backend.readAt(-1, 4), QByteArray());
    backend.close();
}

void TestLocalFileBackend::renameCopiesCoverSidecar()
{
    TempTree tree;
    const QString a = tree.addFile(QStringLiteral("A.mp3"), "song");
    tree.addFile(QStringLiteral("A.cover.jpg"), "cover of A");
    LocalFileBackend backend(a, QStringLiteral("/s/A.mp3"));
    // Renaming A.mp3 to B.mp3 changes the base name, so the cover is copied to B.cover.jpg.
    QVERIFY(backend.renameLocal(tree.filePath(QStringLiteral("B.mp3"))));
    QCOMPARE(tree.read(QStringLiteral("B.mp3")), QByteArray("song"));
    QCOMPARE(tree.read(QStringLiteral("B.cover.jpg")), QByteArray("cover of A"));
    // The old cover stays in place after the rename; it is copied, not moved.
    QCOMPARE(tree.read(QStringLiteral("A.cover.jpg")), QByteArray("cover of A"));
}

void TestLocalFileBackend::renameKeepingBaseNameKeepsSidecar()
{
    TempTree tree;
    const QString a = tree.addFile(QStringLiteral("A.mp3"), "song");
    tree.addFile(QStringLiteral("A.cover.jpg"), "cover");
    LocalFileBackend backend(a, QStringLiteral("/s/A.mp3"));
    // A.mp3 and A.flac share the base name "A", so the same cover file still belongs to the item.
    QVERIFY(backend.renameLocal(tree.filePath(QStringLiteral("A.flac"))));
    QCOMPARE(tree.read(QStringLiteral("A.cover.jpg")), QByteArray("cover"));
}

void TestLocalFileBackend::removeTakesSidecars()
{
    TempTree tree;
    const QString song = tree.addFile(QStringLiteral("s.mp3"), "x");
    tree.addFile(QStringLiteral("s.Readme.md"), "r");
    tree.addFile(QStringLiteral("s.cover.jpg"), "c");
    LocalFileBackend backend(song, QStringLiteral("/s/s.mp3"));
    // remove(false) on a file also deletes its Readme and cover files.
    QVERIFY(backend.remove(false));
    QVERIFY(!QFile::exists(song));
    QVERIFY(!QFile::exists(tree.filePath(QStringLiteral("s.Readme.md"))));
    QVERIFY(!QFile::exists(tree.filePath(QStringLiteral("s.cover.jpg"))));
}

void TestLocalFileBackend::removeTextItemWithCover()
{
    TempTree tree;
    const QString notes = tree.addFile(QStringLiteral("n.txt"), "x");
    tree.addFile(QStringLiteral("n.cover.jpg"), "c");
    LocalFileBackend backend(notes, QStringLiteral("/s/n.txt"));
    QVERIFY(backend.remove(false)); // the item is its own readme: removed once, reported as done
    QVERIFY(!QFile::exists(notes));
    QVERIFY(!QFile::exists(tree.filePath(QStringLiteral("n.cover.jpg"))));
}

// A non-recursive remove of a folder with content fails and leaves all of it in place; a recursive
// remove deletes the folder.
void TestLocalFileBackend::nonRecursiveRemoveOfFullFolderKeepsEverything()
{
    TempTree tree;
    tree.addFile(QStringLiteral("d/Readme.md"), "keep me");
    tree.addFile(QStringLiteral("d/data.bin"), "x");
    LocalFileBackend backend(tree.filePath(QStringLiteral("d")), QStringLiteral("/s/d/"));
    QVERIFY(!backend.remove(false));
    QCOMPARE(tree.read(QStringLiteral("d/Readme.md")), QByteArray("keep me"));
    QVERIFY(backend.remove(true));
    QVERIFY(!QFileInfo::exists(tree.filePath(QStringLiteral("d"))));
}

void TestLocalFileBackend::copyFileReplacesDestinationAndSidecars()
{
    TempTree tree;
    const QString src = tree.addFile(QStringLiteral("a/song.mp3"), "new");
    tree.addFile(QStringLiteral("a/song.Readme.md"), "readme of song");
    tree.addFile(QStringLiteral("b/tune.mp3"), "old");
    tree.addFile(QStringLiteral("b/tune.cover.jpg"), "stale cover");
    LocalFileBackend backend(src, QStringLiteral("/s/a/song.mp3"));
    // The source "song" gets the destination's base name "tune", so its Readme is written as
    // tune.Readme.md.
    QVERIFY(backend.copyLocal(tree.filePath(QStringLiteral("b/tune.mp3"))));
    QCOMPARE(tree.read(QStringLiteral("b/tune.mp3")), QByteArray("new"));
    QCOMPARE(tree.read(QStringLiteral("b/tune.Readme.md")), QByteArray("readme of song"));
    // A file already there is never deleted or overwritten on the side.
    QCOMPARE(tree.read(QStringLiteral("b/tune.cover.jpg")), QByteArray("stale cover"));
    // Copying leaves the source in place.
    QCOMPARE(tree.read(QStringLiteral("a/song.mp3")), QByteArray("new"));
}

void TestLocalFileBackend::copyOntoItselfFails()
{
    TempTree tree;
    const QString src = tree.addFile(QStringLiteral("same.bin"), "precious");
    LocalFileBackend backend(src, QStringLiteral("/s/same.bin"));
    QVERIFY(!backend.copyLocal(src));
    // Neither copy nor move accepts the item's own path as its destination, and the content stays
    // unchanged.
    QVERIFY(!backend.moveLocal(src));
    QCOMPARE(tree.read(QStringLiteral("same.bin")), QByteArray("precious"));
}

void TestLocalFileBackend::copyFolderIntoItselfFails()
{
    TempTree tree;
    tree.addFile(QStringLiteral("d/x"), "x");
    LocalFileBackend backend(tree.filePath(QStringLiteral("d")), QStringLiteral("/s/d/"));
    // A destination inside the source folder is refused and is not created.
    QVERIFY(!backend.copyLocal(tree.filePath(QStringLiteral("d/inner"))));
    QVERIFY(!backend.copyLocal(tree.filePath(QStringLiteral("d"))));
    QVERIFY(!QFileInfo::exists(tree.filePath(QStringLiteral("d/inner"))));
    // A sibling destination works and copies the folder's content.
    QVERIFY(backend.copyLocal(tree.filePath(QStringLiteral("d2"))));
    QCOMPARE(tree.read(QStringLiteral("d2/x")), QByteArray("x"));
}

void TestLocalFileBackend::moveFolderRemovesSource()
{
    TempTree tree;
    tree.addFile(QStringLiteral("d/x"), "x");
    tree.addFile(QStringLiteral("d/.h/y"), "y");
    LocalFileBackend backend(tree.filePath(QStringLiteral("d")), QStringLiteral("/s/d/"));
    QVERIFY(backend.moveLocal(tree.filePath(QStringLiteral("e"))));
    QVERIFY(!QFileInfo::exists(tree.filePath(QStringLiteral("d"))));
    QCOMPARE(tree.read(QStringLiteral("e/x")), QByteArray("x"));
    // A move takes hidden entries too, unlike listing, which skips them.
    QCOMPARE(tree.read(QStringLiteral("e/.h/y")), QByteArray("y"));
}

void TestLocalFileBackend::memoryBackend()
{
    TempTree tree;
    Recorder rec(tree.path());
    // The content lives only in memory, with a MIME type given by the caller; the recorder's path
    // is not read for it.
    MemFileBackend backend(QByteArray("body { }"), QStringLiteral("text/css"));
    QVERIFY(backend.attach(&rec));
    QCOMPARE(rec.last.value("isFile").toBool(), true);
    QCOMPARE(rec.last.value("isDir").toBool(), false);
    QCOMPARE(rec.last.value("contentType").toString(), QStringLiteral("text/css"));
    QVERIFY(backend.storageId().startsWith(QLatin1String("RAM_")));
    // Before open the handle is 0.
    QCOMPARE(backend.handle(), 0);
    QVERIFY(backend.open(QIODevice::ReadOnly));
    QCOMPARE(backend.size(), 8);
    // "body { }" is 8 bytes, so reading 10 from offset 5 returns the last three, "{ }", and
    // reaches the end.
    QCOMPARE(backend.readAt(5, 10), QByteArray("{ }"));
    QVERIFY(backend.atEnd());
    backend.close();
    // Reading does not use up the stored content.
    QCOMPARE(backend.content(), QByteArray("body { }"));
}

// Listings remember what a name's tail decides; every answer must still be the database's own,
// in whatever order names arrive (lower and upper case, content-decided tails, odd patterns).
void TestLocalFileBackend::mimeTypesMatchTheDatabase()
{
    TempTree tree;
    // The explicit length 16 keeps the embedded zero bytes in this content.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const QList<QPair<QString, QByteArray>> files{
        {"a.txt", "text"},          {"B.TXT", "text"},         {"c.tar.gz", "x"},
        {"d.gz", "x"},              {".e.gz", "x"},            {"x.c", "int main;"},
        {"y.C", "int main;"},       {"Makefile", "all:"},      {"README.md", "# hi"},
        {"README", "plain"},        {"core", "x"},             {"noext", "plain words"},
        {"noext2", png},            {"w.qqq", png},            {"v.qqq", "words"},
        {"lib.so.1", "\x7f" "ELF"}, {"backup.txt~", "x"},      {"song.mp3", "ID3"},
        {"a.b.c.txt", "x"},         {"pic.JPG", png},          {"t.jpg", "not really"},
    };
    QStringList paths;
    for (const auto &file : files)
        paths.append(tree.addFile(file.first, file.second));
    QMimeDatabase db;
    // Two rounds, the second over the reversed list, so each name is asked for once after other
    // names were already looked up.
    for (int round = 0; round < 2; ++round) {
        for (const QString &path : paths) {
            const QFileInfo info(path);
            // The name from MimeTypes has to equal the database's own answer for the same file.
            QCOMPARE(MimeTypes::nameForFile(info), db.mimeTypeForFile(info).name());
        }
        std::reverse(paths.begin(), paths.end());
    }
}

QTEST_GUILESS_MAIN(TestLocalFileBackend)
#include "tst_localfilebackend.moc"
