/*
 * Checks that HostResource keeps every remote request inside the share, document root or theme
 * folder it names. Before each row, init builds a new TempTree and a HostResource over it. The
 * tests then resolve paths that try to escape, using openInstance, findChild, localPathFor and
 * openerFor. They push the results through open, makeDir, remove, the copy, move and rename calls
 * and LocalFileOps. Each test checks both the return value and the disk afterwards, so a call that
 * reports failure but still wrote outside, or lost its source, fails.
 */
#include "hostresource.h"
#include "localfileops.h"
#include "temptree.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

// A remote request may reach only what lies inside the share (or theme folder, or document
// root) it names: no dot-dot, no NUL, no symbolic link that leads elsewhere, no destination
// outside every share.
//
// Layout of every case:
//   music/        share "music"      a..b, .hidden, sub/inner.txt, links (below)
//   music2/       share "music2"     song.mp3
//   docs/         document root      index.html
//   outside/      secret.txt, dir/x
// links in music: out-file -> outside/secret.txt, out-dir -> outside/dir,
//   dangling -> outside/missing, sibling -> music2/song.mp3, up -> .., in-link -> sub/inner.txt,
//   in-dir -> sub
class TestContainment : public QObject
{
    Q_OBJECT

private slots:
    // Test mode of QStandardPaths sends any standard location the code asks for to test folders
    // instead of the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void escapes_data();
    void escapes();
    void validNames_data();
    void validNames();
    void listingLeavesOutLinksThatLeave();
    void recursiveRemoveDoesNotFollowLinks();
    void folderCopyDoesNotFollowLinksOut();
    void folderCopyIntoItselfFails();
    void cachedFolderSwappedForLinkOut_data();
    void cachedFolderSwappedForLinkOut();
    void sidecarsThroughLinksOut_data();
    void sidecarsThroughLinksOut();
    void cachedFileSwappedForLinkOut_data();
    void cachedFileSwappedForLinkOut();
    void transfersNeedTheDestinationOpener_data();
    void transfersNeedTheDestinationOpener();

private:
    // Rebuilt for every data row by init, so changes a row makes (removed folders, swapped links)
    // never reach the next row.
    std::unique_ptr<TempTree> m_tree;
    // Holds paths into m_tree, so it is made after the tree and torn down before it.
    std::unique_ptr<HostResource> m_host;
};

// Qt Test calls this before every row of every test function, so each row starts from the same
// layout.
void TestContainment::init()
{
    m_tree = std::make_unique<TempTree>();
    TempTree &t = *m_tree;
    // The name holds ".." but is not a dot-dot part; validNames expects it to open and read "dots
    // inside".
    t.addFile(QStringLiteral("music/a..b"), "dots inside");
    t.addFile(QStringLiteral("music/.hidden"), "hidden");
    t.addFile(QStringLiteral("music/sub/inner.txt"), "inner");
    t.addFile(QStringLiteral("music2/song.mp3"), "song");
    t.addFile(QStringLiteral("docs/index.html"), "<html>");
    t.addFile(QStringLiteral("outside/secret.txt"), "secret");
    t.addFile(QStringLiteral("outside/dir/x"), "outside x");
    // These three links use absolute targets and the next four use relative ones, so both kinds of
    // link target get resolved.
    t.addLink(QStringLiteral("music/out-file"), t.filePath(QStringLiteral("outside/secret.txt")));
    t.addLink(QStringLiteral("music/out-dir"), t.filePath(QStringLiteral("outside/dir")));
    // The target is never created; escapes checks afterwards that nothing created outside/missing
    // by writing through this link.
    t.addLink(QStringLiteral("music/dangling"), t.filePath(QStringLiteral("outside/missing")));
    t.addLink(QStringLiteral("music/sibling"), QStringLiteral("../music2/song.mp3"));
    // Resolves to the tree root, the parent of the share, from which "outside" is reachable by
    // name.
    t.addLink(QStringLiteral("music/up"), QStringLiteral(".."));
    t.addLink(QStringLiteral("music/in-link"), QStringLiteral("sub/inner.txt"));
    t.addLink(QStringLiteral("music/in-dir"), QStringLiteral("sub"));
    // The theme path does not exist, so the "customtheme" rows can only pass by refusing the
    // dot-dot parts, never by finding the outside folder through the theme.
    m_host = std::make_unique<HostResource>(QStringLiteral("box"), t.filePath(QStringLiteral("docs")),
                                            QStringLiteral("/nonexistent-theme"));
    // "music" is a prefix of "music2"; the "musi" destination row and the "sibling" link rows rely
    // on shares being matched by whole name and whole folder.
    m_host->addShare(QStringLiteral("music"), t.filePath(QStringLiteral("music")));
    m_host->addShare(QStringLiteral("music2"), t.filePath(QStringLiteral("music2")));
}

void TestContainment::cleanup()
{
    // Reverse of the order in init: the host goes first, while the folders it was given still
    // exist.
    m_host.reset();
    m_tree.reset();
}

// Every row is added once per use, so a tag reads like "find: dot-dot depth 2". The rows shared by
// all three uses must be refused no matter how the parts are consumed.
void TestContainment::escapes_data()
{
    // How the parts are used: "open" resolves with openInstance (then opens for writing,
    // the strongest use), "find" with findChild(create), "destination" maps them with
    // localPathFor and copies, moves and renames a valid file there.
    QTest::addColumn<QString>("use");
    QTest::addColumn<QStringList>("parts");
    // A QString can carry a NUL in the middle, but a C path built from it would stop at the NUL
    // and name just "a".
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    for (const char *use : {"open", "find", "destination"}) {
        const auto row = [&](const char *tag, const QStringList &parts) {
            QTest::addRow("%s: %s", use, tag) << QString::fromLatin1(use) << parts;
        };
        row("dot-dot depth 1", {"music", ".."});
        row("dot-dot depth 2", {"music", "sub", "..", "..", "outside", "secret.txt"});
        // "x" does not exist; the climb must be refused by the dot-dot parts themselves, not by a
        // failed lookup of x.
        row("dot-dot depth 3", {"music", "sub", "x", "..", "..", "..", "outside"});
        row("dot-dot into sibling share", {"music", "..", "music2", "song.mp3"});
        // "." and an empty name would stay inside the share, but they are still expected to be
        // refused as names.
        row("dot", {"music", ".", "sub"});
        row("empty name", {"music", "", "sub"});
        row("NUL in name", {"music", nul});
        row("link to outside file", {"music", "out-file"});
        row("link to outside folder", {"music", "out-dir"});
        row("below link to outside folder", {"music", "out-dir", "x"});
        // Nothing exists at outside/dir/new.txt; escapes checks afterwards that no open, find or
        // copy created it.
        row("new file below link to outside folder", {"music", "out-dir", "new.txt"});
        row("dangling link", {"music", "dangling"});
        row("link into sibling share", {"music", "sibling"});
        row("link to share's parent", {"music", "up", "outside", "secret.txt"});
        // Names that are not a share, the document root and an empty list are refused only as
        // destinations. The "index.html" row shows that a readable place is not a valid
        // destination.
        if (qstrcmp(use, "destination") == 0) {
            row("no such share", {"nosuch", "x"});
            row("share name prefix", {"musi", "x"});
            row("shared folder", {"shared", "x"});
            row("document root", {"index.html"});
            row("nothing", {});
        } else {
            row("document root dot-dot", {"..", "outside", "secret.txt"});
            row("theme dot-dot", {"customtheme", "..", "..", "outside"});
        }
    }
}

void TestContainment::escapes()
{
    QFETCH(QString, use);
    QFETCH(QStringList, parts);
    // Read before the call so that the end of the test can prove the outside file was left
    // unchanged.
    const QByteArray secret = m_tree->read(QStringLiteral("outside/secret.txt"));

    if (use == QLatin1String("open")) {
        std::unique_ptr<CloudResource> item(m_host->openInstance(parts, QString(), false));
        // A null item counts as a refusal. A non-null one must still refuse to open for writing,
        // make a folder or remove.
        if (item) {
            QVERIFY(item->isInstance());
            // open reports failure with -1; validNames shows a successful open returning more than
            // zero.
            QCOMPARE(item->open(QIODevice::WriteOnly), -1);
            QVERIFY(!item->makeDir());
            QVERIFY(!item->remove(true));
        }
    } else if (use == QLatin1String("find")) {
        // Even with creation asked for, findChild must not return a node for an escaping path.
        QVERIFY(!m_host->findChild(parts, true));
    } else {
        const QString destination = m_host->localPathFor(parts);
        // localPathFor answers "/" for a place it refuses; validNames expects something else for a
        // place inside music2.
        QCOMPARE(destination, QStringLiteral("/"));
        // The source is a valid file inside music, so any failure below comes from the
        // destination.
        std::unique_ptr<CloudResource> source(m_host->openInstance({"music", "sub", "inner.txt"}, QString(), true));
        QVERIFY(source && source->exists());
        QVERIFY(!source->copyLocal(destination));
        QVERIFY(!source->renameLocal(destination));
        QVERIFY(!source->moveLocal(destination));
        // The move and rename calls must not have taken the source away while failing.
        QCOMPARE(m_tree->read(QStringLiteral("music/sub/inner.txt")), QByteArray("inner"));
    }
    // These checks run for every use, whichever branch ran above.
    QCOMPARE(m_tree->read(QStringLiteral("outside/secret.txt")), secret);
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("outside/dir/new.txt"))));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("outside/missing"))));
    QCOMPARE(m_tree->read(QStringLiteral("music2/song.mp3")), QByteArray("song"));
}

// Names and links that look like escapes but stay inside a share or the document root, so they
// must open and read.
void TestContainment::validNames_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("two dots inside a name") << QStringList{"music", "a..b"} << QByteArray("dots inside");
    QTest::newRow("hidden file") << QStringList{"music", ".hidden"} << QByteArray("hidden");
    QTest::newRow("link inside the share") << QStringList{"music", "in-link"} << QByteArray("inner");
    QTest::newRow("below a folder link inside") << QStringList{"music", "in-dir", "inner.txt"} << QByteArray("inner");
    QTest::newRow("sibling share itself") << QStringList{"music2", "song.mp3"} << QByteArray("song");
    QTest::newRow("document root") << QStringList{"index.html"} << QByteArray("<html>");
}

void TestContainment::validNames()
{
    QFETCH(QStringList, parts);
    QFETCH(QByteArray, content);
    std::unique_ptr<CloudResource> item(m_host->openInstance(parts, QString(), false));
    QVERIFY(item);
    QVERIFY(item->exists());
    // read(100) is enough, since every expected content is shorter than 100 bytes.
    QVERIFY(item->open(QIODevice::ReadOnly) > 0);
    QCOMPARE(item->read(100), content);
    item->close();

    // Only items of music are copied, and always into music2, so each copy crosses shares and
    // needs the opener of music2.
    if (parts.first() == QLatin1String("music")) {
        // For example, {"music", "in-dir", "inner.txt"} becomes music2/inner.txt.copy.
        const QString destination = m_host->localPathFor({"music2", parts.last() + QStringLiteral(".copy")});
        QVERIFY(destination != QLatin1String("/"));
        const BeneathOpener destinationTop = m_host->openerFor({"music2"});
        QVERIFY(item->copyLocal(destination, &destinationTop));
        // For the link rows, the copy must read as the link's target, "inner".
        QCOMPARE(m_tree->read(QStringLiteral("music2/") + parts.last() + QStringLiteral(".copy")), content);
    }
}

// The expected set leaves out ".hidden" and every link that leads out of music, including
// "sibling", even though it lands in another share.
void TestContainment::listingLeavesOutLinksThatLeave()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), false));
    const ChildAttributes listing = music->childrenAttributes();
    const QStringList names = listing.keys();
    // Compared as sets, so the order of the listing is not tested here.
    QCOMPARE(QSet<QString>(names.begin(), names.end()),
             (QSet<QString>{"a..b", "sub", "in-link", "in-dir"}));
    const QStringList children = music->childNames();
    // childNames must agree with the keys of childrenAttributes.
    QCOMPARE(QSet<QString>(children.begin(), children.end()), (QSet<QString>{"a..b", "sub", "in-link", "in-dir"}));
}

// The extra link sits inside the folder being removed. Recursive removal must delete the link
// itself and not walk through it into outside/dir.
void TestContainment::recursiveRemoveDoesNotFollowLinks()
{
    m_tree->addLink(QStringLiteral("music/sub/deep-out"), m_tree->filePath(QStringLiteral("outside/dir")));
    std::unique_ptr<CloudResource> sub(m_host->openInstance({"music", "sub"}, QString(), true));
    QVERIFY(sub->remove(true));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("music/sub"))));
    QCOMPARE(m_tree->read(QStringLiteral("outside/dir/x")), QByteArray("outside x"));
    // Removing the share's own link to the outside is refused at resolution.
    QVERIFY(!m_host->openInstance({"music", "out-dir"}, QString(), true));
    QCOMPARE(m_tree->read(QStringLiteral("outside/dir/x")), QByteArray("outside x"));
}

// Copies the whole music share into music2/copy with the opener of music2. Plain files and links
// that stay inside are copied, and the links that leave are dropped.
void TestContainment::folderCopyDoesNotFollowLinksOut()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), true));
    const QString destination = m_host->localPathFor({"music2", "copy"});
    const BeneathOpener destinationTop = m_host->openerFor({"music2"});
    QVERIFY(music->copyLocal(destination, &destinationTop));
    const QString copy = m_tree->filePath(QStringLiteral("music2/copy/"));
    QCOMPARE(m_tree->read(QStringLiteral("music2/copy/a..b")), QByteArray("dots inside"));
    // in-link is copied so that it reads as its target's content.
    QCOMPARE(m_tree->read(QStringLiteral("music2/copy/in-link")), QByteArray("inner"));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("out-file")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("out-dir")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("sibling")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("up")));
}

// Copying a folder into a place below itself must fail, both by the plain path and through in-dir,
// which leads to sub.
void TestContainment::folderCopyIntoItselfFails()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), true));
    QVERIFY(!music->copyLocal(m_host->localPathFor({"music", "sub", "again"})));
    QVERIFY(!music->copyLocal(m_host->localPathFor({"music", "in-dir", "again"})));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("music/sub/again"))));
}

// A folder the tree already holds as a node is replaced on disk by a link out of the share:
// what the node stood for is gone, and nothing of the outside folder is listed, read or made.
void TestContainment::cachedFolderSwappedForLinkOut_data()
{
    QTest::addColumn<QString>("use");
    QTest::newRow("listing through the host") << "list";
    QTest::newRow("listing of the cached node") << "cached list";
    QTest::newRow("names of the cached node") << "cached names";
    QTest::newRow("read below") << "read";
    QTest::newRow("write below") << "write";
    QTest::newRow("folder made below") << "mkdir";
    QTest::newRow("info of an entry below") << "info";
}

void TestContainment::cachedFolderSwappedForLinkOut()
{
    QFETCH(QString, use);
    TempTree &t = *m_tree;
    // outside/dir already holds an entry named x, so the swap below leaves a same-named x behind
    // the link that a careless lookup could find.
    t.addFile(QStringLiteral("music/sub/x"), "inside x");
    // Creates and keeps the node for sub; the "cached" rows later use this pointer after the swap.
    CloudResource *cached = m_host->findChild({"music", "sub"}, true);
    QVERIFY(cached);
    QVERIFY(cached->childrenAttributes().contains(QStringLiteral("x")));
    // An ordered comparison: before the swap, the names come as inner.txt then x.
    QCOMPARE(cached->childNames(), QStringList({"inner.txt", "x"}));
    {
        std::unique_ptr<CloudResource> before(m_host->openInstance({"music", "sub", "x"}, QString(), false));
        QVERIFY(before && before->exists());
    }

    // The real folder is moved out of the share rather than deleted, and a link with the same name
    // takes its place.
    QVERIFY(QDir().rename(t.filePath(QStringLiteral("music/sub")), t.filePath(QStringLiteral("music-sub-moved"))));
    t.addLink(QStringLiteral("music/sub"), t.filePath(QStringLiteral("outside/dir")));
    const QByteArray secret = t.read(QStringLiteral("outside/dir/x"));

    if (use == QLatin1String("list")) {
        std::unique_ptr<CloudResource> sub(m_host->openInstance({"music", "sub"}, QString(), false));
        // Either resolution refuses sub, or the listing it gives is empty.
        QVERIFY(!sub || sub->childrenAttributes().isEmpty());
    } else if (use == QLatin1String("cached list")) {
        QVERIFY(cached->childrenAttributes().isEmpty());
    } else if (use == QLatin1String("cached names")) {
        QVERIFY(cached->childNames().isEmpty());
    } else if (use == QLatin1String("read")) {
        std::unique_ptr<CloudResource> x(m_host->openInstance({"music", "sub", "x"}, QString(), false));
        if (x) {
            // Opening may fail; if it succeeds, nothing of the outside x may be read.
            if (x->open(QIODevice::ReadOnly) > 0)
                QCOMPARE(x->read(100), QByteArray());
            x->close();
        }
    } else if (use == QLatin1String("write")) {
        std::unique_ptr<CloudResource> x(m_host->openInstance({"music", "sub", "new.txt"}, QString(), false));
        if (x) {
            QCOMPARE(x->open(QIODevice::WriteOnly), -1);
            // Even after a failed open, write must report -1 and not write.
            QCOMPARE(x->write("escaped"), qint64(-1));
            x->close();
        }
    } else if (use == QLatin1String("mkdir")) {
        std::unique_ptr<CloudResource> made(m_host->openInstance({"music", "sub", "made"}, QString(), false));
        QVERIFY(!made || !made->makeDir());
    } else {
        std::unique_ptr<CloudResource> x(m_host->openInstance({"music", "sub", "x"}, QString(), false));
        if (x) {
            // The outside x holds "outside x", so a title taken from it would contain "outside".
            const QVariantHash custom = x->attributes().value(QStringLiteral("customAttributes")).toHash();
            QVERIFY(!custom.value(QStringLiteral("title")).toString().contains(QStringLiteral("outside")));
        }
    }
    QCOMPARE(t.read(QStringLiteral("outside/dir/x")), secret);
    // outside/dir must still hold only x, so the write and mkdir rows created nothing there.
    QCOMPARE(QDir(t.filePath(QStringLiteral("outside/dir"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("x")});
}

// Four ways to look at one swapped file: a new instance's attributes or size, the refreshed cached
// node, or the parent's listing.
void TestContainment::cachedFileSwappedForLinkOut_data()
{
    QTest::addColumn<QString>("use");
    QTest::newRow("attributes of a new instance") << "instance";
    QTest::newRow("size of a new instance") << "size";
    QTest::newRow("attributes of the cached node") << "node";
    QTest::newRow("entry of the folder's listing") << "listing";
}

// A file already cached as a node, swapped for a link to a file outside: its size and dates are
// not the outside file's.
void TestContainment::cachedFileSwappedForLinkOut()
{
    QFETCH(QString, use);
    TempTree &t = *m_tree;
    t.addFile(QStringLiteral("music/sub/x"), "inside x");
    // 40000 bytes, far from the 8 bytes of "inside x", so a size read through the link stands out.
    const QByteArray outside(40000, 'o');
    const QString big = t.addFile(QStringLiteral("outside/big.bin"), outside);
    const QDateTime stamp(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
    // The first timespec sets the access time and the second the modification time, so both dates
    // of the outside file equal stamp.
    const timespec times[2] = {{time_t(stamp.toSecsSinceEpoch()), 0}, {time_t(stamp.toSecsSinceEpoch()), 0}};
    // utimensat returns 0 on success; with flags 0 it follows links, though big.bin is a regular
    // file.
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(big).constData(), times, 0), 0);
    CloudResource *cached = m_host->findChild({"music", "sub", "x"}, true);
    QVERIFY(cached && cached->exists());
    // 8 is the length of "inside x", showing the node was filled from the real file before the
    // swap.
    QCOMPARE(cached->size(), qint64(8));

    QVERIFY(QFile::remove(t.filePath(QStringLiteral("music/sub/x"))));
    // Same name, same parent, but now a link to the outside file with the known size and dates.
    t.addLink(QStringLiteral("music/sub/x"), big);

    AttributeMap seen;
    if (use == QLatin1String("node")) {
        cached->refresh();
        seen = cached->attributes();
    } else if (use == QLatin1String("listing")) {
        CloudResource *sub = m_host->findChild({"music", "sub"}, false);
        QVERIFY(sub);
        seen = sub->childrenAttributes().value(QStringLiteral("x"));
    } else {
        std::unique_ptr<CloudResource> item(m_host->openInstance({"music", "sub", "x"}, QString(), false));
        if (item) {
            item->refresh();
            seen = item->attributes();
            // For the size row, only size() is checked, which may be worked out apart from
            // attributes().
            if (use == QLatin1String("size"))
                seen = {{QStringLiteral("size"), item->size()}};
        }
    }
    // A missing size reads as 0 and passes; only the outside size of 40000 fails.
    QVERIFY(seen.value(QStringLiteral("size")).toLongLong() != outside.size());
    for (const char *date : {"lastModDate", "lastReadDate"}) {
        const QDateTime shown = seen.value(QLatin1String(date)).toDateTime();
        // A missing or invalid date passes; the date named in the message fails only if it equals
        // the outside stamp.
        QVERIFY2(!shown.isValid() || shown.toUTC() != stamp, date);
    }
}

// Each row names a route (calls of a CloudResource, or LocalFileOps steps called directly) and a
// source below the tree.
void TestContainment::transfersNeedTheDestinationOpener_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("source");
    QTest::newRow("copy of a file") << "copy" << "music/sub/inner.txt";
    QTest::newRow("copy of a folder") << "copy" << "music/sub";
    QTest::newRow("move of a file") << "move" << "music/sub/inner.txt";
    QTest::newRow("rename of a file") << "rename" << "music/sub/inner.txt";
    QTest::newRow("file copied by the file steps") << "copyFile" << "music/sub/inner.txt";
    QTest::newRow("folder copied by the file steps") << "copyFolder" << "music/sub";
    QTest::newRow("file moved by the file steps") << "moveFile" << "music/sub/inner.txt";
    QTest::newRow("outside file copied in by the file steps") << "copyIn" << "outside/secret.txt";
}

// An item of a share goes to a place outside its own share only with the opener of the share it
// goes to; without one nothing is copied or moved, and nothing is brought in from outside.
void TestContainment::transfersNeedTheDestinationOpener()
{
    QFETCH(QString, how);
    QFETCH(QString, source);
    TempTree &t = *m_tree;
    // outside/arrived lies in no share, so no opener can be bound for it.
    const QString outsideTarget = t.filePath(QStringLiteral("outside/arrived"));
    const QStringList parts = source.split(QLatin1Char('/'));
    const BeneathOpener share = m_host->openerFor({"music"});
    QVERIFY(share.isBound());
    // Starts as true, so a route that never sets it fails the check below.
    bool done = true;
    if (how == QLatin1String("copyFile")) {
        // A default-made BeneathOpener is the missing destination opener; Existing::Keep is passed
        // for an existing target, though none exists here.
        done = LocalFileOps::copyFile(share, t.filePath(source), BeneathOpener(), outsideTarget,
                                      LocalFileOps::Existing::Keep);
    } else if (how == QLatin1String("copyFolder")) {
        done = LocalFileOps::copyFolder(share, t.filePath(source), BeneathOpener(), outsideTarget, false);
    } else if (how == QLatin1String("moveFile")) {
        done = LocalFileOps::move(share, t.filePath(source), BeneathOpener(), outsideTarget,
                                  LocalFileOps::Existing::Keep);
    } else if (how == QLatin1String("copyIn")) {
        // The reverse direction: an unbound source opener for an outside file, with a bound opener
        // for the destination inside music.
        done = LocalFileOps::copyFile(BeneathOpener(), t.filePath(source), share,
                                      t.filePath(QStringLiteral("music/arrived")), LocalFileOps::Existing::Keep);
        QVERIFY(!QFileInfo::exists(t.filePath(QStringLiteral("music/arrived"))));
    } else {
        // These routes pass no opener at all, only the outside target.
        std::unique_ptr<CloudResource> item(m_host->openInstance(parts, QString(), false));
        QVERIFY(item && item->exists());
        if (how == QLatin1String("copy"))
            done = item->copyLocal(outsideTarget);
        else if (how == QLatin1String("move"))
            done = item->moveLocal(outsideTarget);
        else
            done = item->renameLocal(outsideTarget);
    }
    QVERIFY(!done);
    QVERIFY(!QFileInfo::exists(outsideTarget));
    // A failed move or rename must leave the source where it was.
    QVERIFY(QFileInfo::exists(t.filePath(source)));
    QCOMPARE(t.read(QStringLiteral("music/sub/inner.txt")), QByteArray("inner"));
}

// Sidecars (readme, cover) that are links out of the share are not the item's: neither their
// text nor their existence reaches a listing or a preview.
void TestContainment::sidecarsThroughLinksOut_data()
{
    QTest::addColumn<QString>("item");      // made inside music/, "/" at the end for a folder
    QTest::addColumn<QString>("sidecar");   // made inside music/ as a link to outside/side
    QTest::addColumn<QString>("query");     // preview asked of the item
    QTest::newRow("readme of a file") << "doc.pdf" << "doc.Readme.md" << "readme";
    QTest::newRow("readme of a file, description") << "doc.pdf" << "doc.Readme.md" << "description";
    QTest::newRow("readme of a folder") << "album/" << "album/Readme.md" << "readme";
    QTest::newRow("cover of a file") << "doc.pdf" << "doc.cover.jpg" << "cover";
    QTest::newRow("cover of a file, poster") << "doc.pdf" << "doc.cover.jpg" << "poster";
    QTest::newRow("cover of a folder") << "album/" << "album/folder.jpg" << "cover";
    QTest::newRow("readme of a song") << "song.mp3" << "song.Readme.md" << "readme";
}

void TestContainment::sidecarsThroughLinksOut()
{
    QFETCH(QString, item);
    QFETCH(QString, sidecar);
    QFETCH(QString, query);
    TempTree &t = *m_tree;
    // Every line is marked OUTSIDE, so text taken from any line of the sidecar shows up in the
    // checks.
    t.addFile(QStringLiteral("outside/side"), "OUTSIDE title\nOUTSIDE description\nmore\n");
    const bool folder = item.endsWith(QLatin1Char('/'));
    // A trailing slash marks a folder row; chopped(1) drops it, so "album/" gives "album".
    const QString name = folder ? item.chopped(1) : item;
    if (folder)
        t.addDir(QStringLiteral("music/") + name);
    else
        t.addFile(QStringLiteral("music/") + name, "item");
    // For a folder row the sidecar goes inside the new folder, as in "album/Readme.md".
    t.addLink(QStringLiteral("music/") + sidecar, t.filePath(QStringLiteral("outside/side")));

    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), false));
    const ChildAttributes listing = music->childrenAttributes();
    QVERIFY(listing.contains(name));
    const QVariantHash custom = listing.value(name).value(QStringLiteral("customAttributes")).toHash();
    // Every custom attribute of the listing entry is checked as text, and the failure message
    // names the attribute.
    for (auto it = custom.constBegin(); it != custom.constEnd(); ++it)
        QVERIFY2(!it.value().toString().contains(QStringLiteral("OUTSIDE")), qPrintable(it.key()));
    // A song's cover comes from its tags; the sidecar alone must not give one.
    const bool coverSidecar = !item.endsWith(QLatin1String(".mp3"));
    QVERIFY(!coverSidecar || !custom.value(QStringLiteral("cover")).toBool());
    QVERIFY(!custom.contains(QStringLiteral("coverImage")));

    std::unique_ptr<CloudResource> own(m_host->openInstance({"music", name}, QString(), false));
    const QVariantHash ownCustom = own->attributes().value(QStringLiteral("customAttributes")).toHash();
    QVERIFY(!ownCustom.value(QStringLiteral("title")).toString().contains(QStringLiteral("OUTSIDE")));
    QVERIFY(!coverSidecar || !ownCustom.value(QStringLiteral("cover")).toBool());

    // The query asks for a preview of the item, such as its readme or cover, instead of the item
    // itself.
    std::unique_ptr<CloudResource> preview(m_host->openInstance({"music", name}, query, false));
    QVERIFY(preview);
    // A refused preview may fail to open; one that opens must not carry the outside text.
    if (preview->open(QIODevice::ReadOnly) > 0) {
        const QByteArray content = preview->read(1 << 20);
        QVERIFY(!content.contains("OUTSIDE"));
        preview->close();
    }
}

// Provides main() without a GUI application, which these file tests need.
QTEST_GUILESS_MAIN(TestContainment)
#include "tst_containment.moc"
