#include "hostresource.h"
#include "temptree.h"

#include <QtTest>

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

private:
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
};

void TestContainment::init()
{
    m_tree = std::make_unique<TempTree>();
    TempTree &t = *m_tree;
    t.addFile(QStringLiteral("music/a..b"), "dots inside");
    t.addFile(QStringLiteral("music/.hidden"), "hidden");
    t.addFile(QStringLiteral("music/sub/inner.txt"), "inner");
    t.addFile(QStringLiteral("music2/song.mp3"), "song");
    t.addFile(QStringLiteral("docs/index.html"), "<html>");
    t.addFile(QStringLiteral("outside/secret.txt"), "secret");
    t.addFile(QStringLiteral("outside/dir/x"), "outside x");
    t.addLink(QStringLiteral("music/out-file"), t.filePath(QStringLiteral("outside/secret.txt")));
    t.addLink(QStringLiteral("music/out-dir"), t.filePath(QStringLiteral("outside/dir")));
    t.addLink(QStringLiteral("music/dangling"), t.filePath(QStringLiteral("outside/missing")));
    t.addLink(QStringLiteral("music/sibling"), QStringLiteral("../music2/song.mp3"));
    t.addLink(QStringLiteral("music/up"), QStringLiteral(".."));
    t.addLink(QStringLiteral("music/in-link"), QStringLiteral("sub/inner.txt"));
    t.addLink(QStringLiteral("music/in-dir"), QStringLiteral("sub"));
    m_host = std::make_unique<HostResource>(QStringLiteral("box"), t.filePath(QStringLiteral("docs")),
                                            QStringLiteral("/nonexistent-theme"));
    m_host->addShare(QStringLiteral("music"), t.filePath(QStringLiteral("music")));
    m_host->addShare(QStringLiteral("music2"), t.filePath(QStringLiteral("music2")));
}

void TestContainment::cleanup()
{
    m_host.reset();
    m_tree.reset();
}

void TestContainment::escapes_data()
{
    // How the parts are used: "open" resolves with openInstance (then opens for writing,
    // the strongest use), "find" with findChild(create), "destination" maps them with
    // localPathFor and copies, moves and renames a valid file there.
    QTest::addColumn<QString>("use");
    QTest::addColumn<QStringList>("parts");
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    for (const char *use : {"open", "find", "destination"}) {
        const auto row = [&](const char *tag, const QStringList &parts) {
            QTest::addRow("%s: %s", use, tag) << QString::fromLatin1(use) << parts;
        };
        row("dot-dot depth 1", {"music", ".."});
        row("dot-dot depth 2", {"music", "sub", "..", "..", "outside", "secret.txt"});
        row("dot-dot depth 3", {"music", "sub", "x", "..", "..", "..", "outside"});
        row("dot-dot into sibling share", {"music", "..", "music2", "song.mp3"});
        row("dot", {"music", ".", "sub"});
        row("empty name", {"music", "", "sub"});
        row("NUL in name", {"music", nul});
        row("link to outside file", {"music", "out-file"});
        row("link to outside folder", {"music", "out-dir"});
        row("below link to outside folder", {"music", "out-dir", "x"});
        row("new file below link to outside folder", {"music", "out-dir", "new.txt"});
        row("dangling link", {"music", "dangling"});
        row("link into sibling share", {"music", "sibling"});
        row("link to share's parent", {"music", "up", "outside", "secret.txt"});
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
    const QByteArray secret = m_tree->read(QStringLiteral("outside/secret.txt"));

    if (use == QLatin1String("open")) {
        std::unique_ptr<CloudResource> item(m_host->openInstance(parts, QString(), false));
        if (item) {
            QVERIFY(item->isInstance());
            QCOMPARE(item->open(QIODevice::WriteOnly), -1);
            QVERIFY(!item->makeDir());
            QVERIFY(!item->remove(true));
        }
    } else if (use == QLatin1String("find")) {
        QVERIFY(!m_host->findChild(parts, true));
    } else {
        const QString destination = m_host->localPathFor(parts);
        QCOMPARE(destination, QStringLiteral("/"));
        std::unique_ptr<CloudResource> source(m_host->openInstance({"music", "sub", "inner.txt"}, QString(), true));
        QVERIFY(source && source->exists());
        QVERIFY(!source->copyLocal(destination));
        QVERIFY(!source->renameLocal(destination));
        QVERIFY(!source->moveLocal(destination));
        QCOMPARE(m_tree->read(QStringLiteral("music/sub/inner.txt")), QByteArray("inner"));
    }
    QCOMPARE(m_tree->read(QStringLiteral("outside/secret.txt")), secret);
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("outside/dir/new.txt"))));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("outside/missing"))));
    QCOMPARE(m_tree->read(QStringLiteral("music2/song.mp3")), QByteArray("song"));
}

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
    QVERIFY(item->open(QIODevice::ReadOnly) > 0);
    QCOMPARE(item->read(100), content);
    item->close();

    if (parts.first() == QLatin1String("music")) {
        const QString destination = m_host->localPathFor({"music2", parts.last() + QStringLiteral(".copy")});
        QVERIFY(destination != QLatin1String("/"));
        QVERIFY(item->copyLocal(destination));
        QCOMPARE(m_tree->read(QStringLiteral("music2/") + parts.last() + QStringLiteral(".copy")), content);
    }
}

void TestContainment::listingLeavesOutLinksThatLeave()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), false));
    const ChildAttributes listing = music->childrenAttributes();
    const QStringList names = listing.keys();
    QCOMPARE(QSet<QString>(names.begin(), names.end()),
             (QSet<QString>{"a..b", "sub", "in-link", "in-dir"}));
    const QStringList children = music->childNames();
    QCOMPARE(QSet<QString>(children.begin(), children.end()), (QSet<QString>{"a..b", "sub", "in-link", "in-dir"}));
}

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

void TestContainment::folderCopyDoesNotFollowLinksOut()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), true));
    const QString destination = m_host->localPathFor({"music2", "copy"});
    QVERIFY(music->copyLocal(destination));
    const QString copy = m_tree->filePath(QStringLiteral("music2/copy/"));
    QCOMPARE(m_tree->read(QStringLiteral("music2/copy/a..b")), QByteArray("dots inside"));
    QCOMPARE(m_tree->read(QStringLiteral("music2/copy/in-link")), QByteArray("inner"));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("out-file")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("out-dir")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("sibling")));
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("up")));
}

void TestContainment::folderCopyIntoItselfFails()
{
    std::unique_ptr<CloudResource> music(m_host->openInstance({"music"}, QString(), true));
    QVERIFY(!music->copyLocal(m_host->localPathFor({"music", "sub", "again"})));
    QVERIFY(!music->copyLocal(m_host->localPathFor({"music", "in-dir", "again"})));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("music/sub/again"))));
}

QTEST_GUILESS_MAIN(TestContainment)
#include "tst_containment.moc"
