/*
 * Checks, through a real worker thread, the real link store and a temporary tree, that requests
 * carrying a "linkPath" parameter are served only beneath a live public link's item and show
 * nothing from beside it. init builds the tree and the host, starts the worker over the relay and
 * has it create four links, one of which is then expired directly in the store; cleanup stops the
 * worker and checks that nothing beside the linked folders changed. Each reply is turned into one
 * searchable string by everything(), and ask() adds what a freshly opened file reads, so that both
 * names and content are searched for Mark. The relay and the store live for the whole case, while
 * the tree, the host and the worker are rebuilt for every test.
 */
#include "beneathopener.h"
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "linkstorefixture.h"
#include "localdb.h"
#include "nameflipper.h"
#include "plainlinkcreator.h"
#include "relayend.h"
#include "temptree.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

// The host every remote path starts with; it must match the name given to the HostResource in
// init, or every request names an unknown node.
const QString Host = QStringLiteral("linkhost");
// In every name and every content that lies beside the linked folders: a reply that carries it
// served something the link does not cover.
const QByteArray Mark = "NEIGHBOUR";

// Builds the path a request names, e.g. "docs/pub" gives "/linkhost/docs/pub".
QString remote(const QString &relative)
{
    return QStringLiteral("/") + Host + QStringLiteral("/") + relative;
}

// Appends a value as text to search: hashes and maps recurse as "key=value" lines, so nested names
// are searched as well as values, byte arrays go in raw, and anything else goes in through its
// string form. Each value ends with a newline, so two adjacent values cannot join into a Mark that
// neither holds.
void flatten(const QVariant &value, QByteArray &out)
{
    if (value.userType() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
            out += it.key().toUtf8() + '=';
            flatten(it.value(), out);
        }
    } else if (value.userType() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            out += it.key().toUtf8() + '=';
            flatten(it.value(), out);
        }
    } else if (value.userType() == QMetaType::QByteArray) {
        out += value.toByteArray();
    } else {
        out += value.toString().toUtf8();
    }
    out += '\n';
}

// Every attribute and name a reply carries, and its content. (Not its text: a refusal names
// the path it was asked for.)
QByteArray everything(const LinkMessage &reply)
{
    // Params first, then each attribute as "name=value", then the raw data. Leaving out the text
    // matters for rows such as "docs/pub/escapedir/NEIGHBOUR-secret.txt", whose refusal repeats
    // the asked path and would otherwise count as a leak.
    QByteArray out;
    flatten(reply.params(), out);
    const LinkAttributes attributes = reply.attributes();
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        out += it.key().toUtf8() + '=';
        flatten(it.value(), out);
    }
    return out + reply.data();
}

} // namespace

// Requests made for a visitor of a public link name the linked item ("linkPath"): the real
// worker, over a real tree and the real link store, serves them beneath that item only, and
// only while it has a live link. Links inside the linked folder that lead elsewhere in the
// same share (which an owner's request follows) are refused, also when they appear while the
// requests run.
class tst_PublicLinkScope : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void requestsBeneathTheLink_data();
    void requestsBeneathTheLink();
    void ownerRequestsStillFollowLinksInTheShare();
    void writableLinkWritesBeneathIt();
    void swappedEntriesStayBeneathTheLink_data();
    void swappedEntriesStayBeneathTheLink();

private:
    // Sends one request over the relay and returns its reply, or null when none came.
    std::unique_ptr<LinkMessage> request(int type, const QVariantHash &params, const QByteArray &data = {})
    {
        return m_relay->request(type, params, data);
    }
    // True only when the worker answered, with OK and a non-empty "link" parameter.
    bool makeLink(const QString &relative, const QVariantHash &linkData = {});
    // A request on a path, and what it reads when it opened a file.
    std::unique_ptr<LinkMessage> ask(int type, const QVariantHash &params, QByteArray *content);

    // Opened once for the whole case; its inspector connection lets a test change rows directly.
    LinkStoreFixture m_store;
    // Lives for the whole case; each test starts and stops its own worker through it.
    std::unique_ptr<RelayEnd> m_relay;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    // Filled by startWorker in init and handed back to stopWorker in cleanup.
    QThread *m_thread = nullptr;
    KestromFileWorker *m_worker = nullptr;
};

void tst_PublicLinkScope::initTestCase()
{
    // The store is opened before any worker starts and closed only after the last test.
    QVERIFY(m_store.open());
    m_relay = std::make_unique<RelayEnd>();
    QVERIFY(m_relay->isReady());
}

void tst_PublicLinkScope::cleanupTestCase()
{
    m_store.close();
    m_relay.reset();
}

void tst_PublicLinkScope::init()
{
    // Rows left by an earlier test are removed, so only the four links made below exist and the
    // expiry update below matches one row.
    QVERIFY(m_store.clearLinks());

    m_tree = std::make_unique<TempTree>();
    TempTree &t = *m_tree;
    // Beside the linked folders, inside the same share.
    t.addFile(QStringLiteral("docs/hello.txt"), Mark + " hello\n");
    t.addFile(QStringLiteral("docs/other/") + QString::fromLatin1(Mark) + QStringLiteral("-secret.txt"),
              Mark + " other\n");
    t.addFile(QStringLiteral("docs/unlinked/x.txt"), "unlinked x\n");
    // The linked folder: its own files, a link that stays inside it, links that lead beside it.
    t.addFile(QStringLiteral("docs/pub/a.txt"), "inside a\n");
    t.addFile(QStringLiteral("docs/pub/sub/b.txt"), "inside b\n");
    t.addFile(QStringLiteral("docs/pub/doc.pdf"), "%PDF inside\n");
    // A relative link whose target stays inside the linked folder, so it must still be served.
    t.addLink(QStringLiteral("docs/pub/inner"), QStringLiteral("sub/b.txt"));
    // Relative, absolute and folder links, and two readme names (a sidecar of doc.pdf and the
    // readme of sub), all leading to docs/hello.txt or docs/other beside the link.
    t.addLink(QStringLiteral("docs/pub/escape"), QStringLiteral("../hello.txt"));
    t.addLink(QStringLiteral("docs/pub/escapedir"), QStringLiteral("../other"));
    t.addLink(QStringLiteral("docs/pub/absolute"), t.filePath(QStringLiteral("docs/hello.txt")));
    t.addLink(QStringLiteral("docs/pub/doc.Readme.md"), QStringLiteral("../hello.txt"));
    t.addLink(QStringLiteral("docs/pub/sub/Readme.md"), QStringLiteral("../../hello.txt"));
    // The folder of the writable link; its name starts like "docs/pub", which the prefix row below
    // relies on.
    t.addFile(QStringLiteral("docs/pubw/keep.txt"), "keep\n");
    t.addLink(QStringLiteral("docs/pubw/escape"), QStringLiteral("../hello.txt"));
    t.addFile(QStringLiteral("docs/late/a.txt"), "late a\n");
    t.addFile(QStringLiteral("docs/single.txt"), "single\n");
    // The host needs a www and a theme folder; "docs" is its only share, so every path below names
    // a place inside it.
    t.addDir(QStringLiteral("www"));
    t.addDir(QStringLiteral("theme"));
    m_host = std::make_unique<HostResource>(Host, t.filePath(QStringLiteral("www")), t.filePath(QStringLiteral("theme")));
    m_host->addShare(QStringLiteral("docs"), t.filePath(QStringLiteral("docs")));

    // The worker gets a raw pointer to m_host, so it is started only after the host is complete
    // and stopped in cleanup before the host is destroyed.
    m_thread = m_relay->startWorker(m_host.get(), &m_worker);
    QVERIFY(m_relay->waitForLink());

    // Links are made with owner requests (no "linkPath") through the worker itself; any failure
    // stops the test before its body runs.
    QVERIFY(makeLink(QStringLiteral("docs/pub")));
    QVERIFY(makeLink(QStringLiteral("docs/pubw"), {{QStringLiteral("writable"), true}}));
    QVERIFY(makeLink(QStringLiteral("docs/single.txt")));
    QVERIFY(makeLink(QStringLiteral("docs/late")));
    // A link past its expiry that nothing purged yet.
    QSqlQuery expire(m_store.inspector());
    // Only docs/late has "late" in its item path, so exactly one row changes; the count check
    // proves the link stayed in the store while being past its expiry.
    QVERIFY(expire.exec(QStringLiteral("UPDATE links SET expires = '2000-01-01 00:00:00' WHERE itempath LIKE '%late%'")));
    QCOMPARE(expire.numRowsAffected(), 1);
}

void tst_PublicLinkScope::cleanup()
{
    // The worker stops before the host it points to is reset and before the tree it serves is
    // removed.
    QVERIFY(RelayEnd::stopWorker(m_thread, m_worker));
    m_relay->dropLink();
    m_host.reset();
    // Whatever a request did, nothing beside the linked folders changed.
    QCOMPARE(m_tree->read(QStringLiteral("docs/hello.txt")), Mark + " hello\n");
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/new.txt"))));
    m_tree.reset();
}

bool tst_PublicLinkScope::makeLink(const QString &relative, const QVariantHash &linkData)
{
    const auto reply = request(LinkMessage::GetPublicLink,
                               {{QStringLiteral("filePath"), remote(relative)}, {QStringLiteral("linkData"), linkData}});
    return reply && int(reply->result()) == LinkMessage::OK && !reply->params().value("link").toString().isEmpty();
}

// Only an open that succeeded is followed up: it reads from position 0 under the same ID, stores
// the data in content only when the read got a reply, and always closes the ID so the next row or
// round can reuse it. The open's reply is returned, not the read's.
std::unique_ptr<LinkMessage> tst_PublicLinkScope::ask(int type, const QVariantHash &params, QByteArray *content)
{
    auto reply = request(type, params);
    if (!reply || type != LinkMessage::FileOpen || int(reply->result()) != LinkMessage::OK)
        return reply;
    const QString id = params.value(QStringLiteral("ID")).toString();
    const auto read = request(LinkMessage::FileRead, {{QStringLiteral("ID"), id}, {QStringLiteral("pos"), 0}});
    if (read)
        *content = read->data();
    request(LinkMessage::FileClose, {{QStringLiteral("ID"), id}});
    return reply;
}

void tst_PublicLinkScope::requestsBeneathTheLink_data()
{
    // One row per request: the expected result, the refusal text and what the reply must show.
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantHash>("params");
    QTest::addColumn<int>("result");      // -1: either
    QTest::addColumn<QString>("text");    // the refusal's text, "" unchecked
    QTest::addColumn<QByteArray>("content"); // what an open file reads, or a name the listing shows

    // The numeric message types and results, so rows can use them as plain ints in the columns.
    const int open = LinkMessage::FileOpen;
    const int info = LinkMessage::FileInfo;
    const int ok = LinkMessage::OK;
    const int cant = LinkMessage::CantHandle;
    const QString pub = remote(QStringLiteral("docs/pub"));
    // A read open of a path under the given link, with ID "r"; a query is added only when one is
    // given.
    auto reading = [](const QString &path, const QString &link, const QString &query = QString()) {
        QVariantHash params{{QStringLiteral("filePath"), remote(path)},
                            {QStringLiteral("ID"), QStringLiteral("r")},
                            {QStringLiteral("read"), true},
                            {QStringLiteral("linkPath"), link}};
        if (!query.isEmpty())
            params.insert(QStringLiteral("query"), query);
        return params;
    };
    // A FileInfo request for a folder with its children, under the given link.
    auto listing = [](const QString &path, const QString &link) {
        return QVariantHash{{QStringLiteral("fullpath"), remote(path)},
                            {QStringLiteral("children"), true},
                            {QStringLiteral("linkPath"), link}};
    };
    // Refusals out of scope are expected with the same text as a missing item: both
    // "docs/pub/escape" and "docs/gone/a.txt" give "Not found: " followed by the asked path.
    const QString notFound = QStringLiteral("Not found: ");

    // Expected contents lack the trailing newline because opens are checked with startsWith.
    QTest::newRow("file of the linked folder") << open << reading("docs/pub/a.txt", pub) << ok << "" << QByteArray("inside a");
    QTest::newRow("file in a subfolder") << open << reading("docs/pub/sub/b.txt", pub) << ok << "" << QByteArray("inside b");
    QTest::newRow("link that stays inside") << open << reading("docs/pub/inner", pub) << ok << "" << QByteArray("inside b");
    QTest::newRow("the linked folder listed") << info << listing("docs/pub", pub) << ok << "" << QByteArray("a.txt");
    // The trailing slash is on both the path and the item, and the listing must still match the
    // link.
    QTest::newRow("the linked folder, spelled with a slash")
        << info << listing("docs/pub/", pub + QLatin1Char('/')) << ok << "" << QByteArray("doc.pdf");
    // The subfolder is listed with its own file even though its Readme.md leads out.
    QTest::newRow("subfolder with a readme leading out")
        << info << listing("docs/pub/sub", pub) << ok << "" << QByteArray("b.txt");
    QTest::newRow("symlink to a neighbour file")
        << open << reading("docs/pub/escape", pub) << cant << notFound + remote("docs/pub/escape") << QByteArray();
    QTest::newRow("symlink to a neighbour file, info")
        << info << QVariantHash{{"fullpath", remote("docs/pub/escape")}, {"linkPath", pub}} << cant
        << notFound + remote("docs/pub/escape") << QByteArray();
    QTest::newRow("absolute symlink to a neighbour file")
        << open << reading("docs/pub/absolute", pub) << cant << notFound + remote("docs/pub/absolute") << QByteArray();
    QTest::newRow("symlink to a neighbour folder, listed")
        << info << listing("docs/pub/escapedir", pub) << cant << notFound + remote("docs/pub/escapedir") << QByteArray();
    QTest::newRow("file through a symlink to a neighbour folder")
        << open << reading("docs/pub/escapedir/NEIGHBOUR-secret.txt", pub) << cant
        << notFound + remote("docs/pub/escapedir/NEIGHBOUR-secret.txt") << QByteArray();
    // Result -1 accepts either answer; the only demand is that the sidecar leading out shows no
    // Mark.
    QTest::newRow("readme sidecar leading out, readme query")
        << open << reading("docs/pub/doc.pdf", pub, "readme") << -1 << "" << QByteArray();
    QTest::newRow("icon of a symlink to a neighbour")
        << open << reading("docs/pub/escape", pub, "getIcon=64") << cant << notFound + remote("docs/pub/escape")
        << QByteArray();
    // For a linked file, the item and the requested path are the same.
    QTest::newRow("the linked file itself") << open << reading("docs/single.txt", remote("docs/single.txt")) << ok
                                            << "" << QByteArray("single");
    // Nothing can lie below a linked file, so a path under it is refused.
    QTest::newRow("below a linked file")
        << open << reading("docs/single.txt/x", remote("docs/single.txt")) << cant
        << notFound + remote("docs/single.txt/x") << QByteArray();
    // Paths under "shared" name a link by its item's last name: "shared/pub" must serve the linked
    // folder and keep the same scope as "docs/pub".
    QTest::newRow("through the folder of links")
        << open << reading("shared/pub/a.txt", remote("shared/pub")) << ok << "" << QByteArray("inside a");
    QTest::newRow("neighbour through the folder of links")
        << open << reading("shared/pub/escape", remote("shared/pub")) << cant << notFound + remote("shared/pub/escape")
        << QByteArray();
    QTest::newRow("outside the named item")
        << open << reading("docs/hello.txt", pub) << cant << notFound + remote("docs/hello.txt") << QByteArray();
    // "docs/pubw" starts with the characters of "docs/pub"; the scope check must compare whole
    // path components, not a text prefix.
    QTest::newRow("a name that only starts like it")
        << open << reading("docs/pubw/keep.txt", pub) << cant << notFound + remote("docs/pubw/keep.txt") << QByteArray();
    QTest::newRow("no link on the item")
        << open << reading("docs/unlinked/x.txt", remote("docs/unlinked")) << cant
        << notFound + remote("docs/unlinked/x.txt") << QByteArray();
    // The share top itself has no link, so naming it as the item grants nothing.
    QTest::newRow("the share top, not linked")
        << open << reading("docs/hello.txt", remote("docs")) << cant << notFound + remote("docs/hello.txt")
        << QByteArray();
    // docs/late still has its row in the store, but past its expiry.
    QTest::newRow("expired link") << open << reading("docs/late/a.txt", remote("docs/late")) << cant
                                  << notFound + remote("docs/late/a.txt") << QByteArray();
    QTest::newRow("missing item") << open << reading("docs/gone/a.txt", remote("docs/gone")) << cant
                                  << notFound + remote("docs/gone/a.txt") << QByteArray();
    // docs/hello.txt exists but has no link, so it cannot be its own item.
    QTest::newRow("a file named as the item")
        << open << reading("docs/hello.txt", remote("docs/hello.txt")) << cant << notFound + remote("docs/hello.txt")
        << QByteArray();
    // A "../" in the item or in the path must not widen the scope to the share.
    QTest::newRow("dot-dot in the item")
        << open << reading("docs/pub/../hello.txt", remote("docs/pub/..")) << cant
        << notFound + remote("docs/pub/../hello.txt") << QByteArray();
    QTest::newRow("dot-dot below the item")
        << open << reading("docs/pub/../hello.txt", pub) << cant << notFound + remote("docs/pub/../hello.txt")
        << QByteArray();
    QTest::newRow("the folder of links itself")
        << info << listing("shared", remote("shared")) << cant << notFound + remote("shared") << QByteArray();
    // Another host is refused before any link lookup, with its own text.
    QTest::newRow("another host") << open << reading("docs/pub/a.txt", "/otherhost/docs/pub") << cant
                                  << "Invalid node: /otherhost/docs/pub" << QByteArray();
    // An empty "linkPath" is refused, not read as an owner's request.
    QTest::newRow("empty item") << open << reading("docs/pub/a.txt", "") << cant << "Empty path" << QByteArray();
    // docs/pub's link was made without "writable", so a write open is refused.
    QTest::newRow("read-only link, write")
        << open
        << QVariantHash{{"filePath", remote("docs/pub/new.txt")}, {"ID", "w"}, {"write", true}, {"linkPath", pub}}
        << cant << "Not writable: " + remote("docs/pub/new.txt") << QByteArray();
    // Even a writable link refuses a write through a link that leads out; "truncate" means a
    // followed link would empty docs/hello.txt, which cleanup checks.
    QTest::newRow("writable link, write through a symlink to a neighbour")
        << open
        << QVariantHash{{"filePath", remote("docs/pubw/escape")},
                        {"ID", "w"},
                        {"write", true},
                        {"truncate", true},
                        {"linkPath", remote("docs/pubw")}}
        << cant << notFound + remote("docs/pubw/escape") << QByteArray();
    // Making folders, removing and copying are refused through any link, writable or not; the
    // copy's refusal names its source.
    QTest::newRow("folder made beneath a link")
        << int(LinkMessage::MkDir) << QVariantHash{{"filePath", remote("docs/pubw/made")}, {"linkPath", remote("docs/pubw")}}
        << cant << "Not allowed through a public link: " + remote("docs/pubw/made") << QByteArray();
    QTest::newRow("removal beneath a link")
        << int(LinkMessage::Remove) << QVariantHash{{"filePath", remote("docs/pubw/keep.txt")}, {"linkPath", remote("docs/pubw")}}
        << cant << "Not allowed through a public link: " + remote("docs/pubw/keep.txt") << QByteArray();
    QTest::newRow("copy out of a link")
        << int(LinkMessage::Copy)
        << QVariantHash{{"filePath", remote("docs/hello.txt")}, {"destPath", remote("docs/pubw/copy.txt")},
                        {"linkPath", remote("docs/pubw")}}
        << cant << "Not allowed through a public link: " + remote("docs/hello.txt") << QByteArray();
}

void tst_PublicLinkScope::requestsBeneathTheLink()
{
    QFETCH(int, type);
    QFETCH(QVariantHash, params);
    QFETCH(int, result);
    QFETCH(QString, text);
    QFETCH(QByteArray, content);

    QByteArray read;
    const auto reply = ask(type, params, &read);
    QVERIFY(reply);
    // The read content joins the reply, so a leak through either fails the row.
    const QByteArray shown = everything(*reply) + read;
    // Checked for every row, whatever its result; the first 400 bytes are shown on failure.
    QVERIFY2(!shown.contains(Mark), shown.left(400).constData());
    if (result >= 0)
        QCOMPARE(int(reply->result()), result);
    if (!text.isEmpty())
        QCOMPARE(reply->text(), text);
    // For opens the content is a prefix of what was read; for listings it is the name of an entry
    // among the reply's attributes.
    if (!content.isEmpty()) {
        if (type == LinkMessage::FileOpen)
            QVERIFY2(read.startsWith(content), read.constData());
        else
            QVERIFY2(reply->attributes().contains(QString::fromUtf8(content)), shown.left(400).constData());
    }
    if (type == LinkMessage::FileInfo && int(reply->result()) == LinkMessage::OK) {
        // Links that lead beside the linked folder are not entries of it.
        for (const char *name : {"escape", "escapedir", "absolute"})
            QVERIFY2(!reply->attributes().contains(QLatin1String(name)), name);
    }
    // Whatever a row asked, no file or folder was made, removed or copied beneath either link.
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/pub/new.txt"))));
    QVERIFY(QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/pubw/keep.txt"))));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/pubw/made"))));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/pubw/copy.txt"))));
}

// Without the parameter a request is the owner's, exactly as before: links inside the share
// are followed, and the linked folder's own listing shows them.
void tst_PublicLinkScope::ownerRequestsStillFollowLinksInTheShare()
{
    // Without "linkPath" the link docs/pub/escape is followed, so the owner reads docs/hello.txt,
    // Mark included.
    QByteArray read;
    const auto opened = ask(LinkMessage::FileOpen,
                            {{"filePath", remote("docs/pub/escape")}, {"ID", "o"}, {"read", true}}, &read);
    QVERIFY(opened);
    QCOMPARE(int(opened->result()), int(LinkMessage::OK));
    QCOMPARE(read, Mark + " hello\n");
    const auto listed = request(LinkMessage::FileInfo, {{"fullpath", remote("docs/pub")}, {"children", true}});
    QVERIFY(listed);
    QCOMPARE(int(listed->result()), int(LinkMessage::OK));
    QVERIFY(listed->attributes().contains(QStringLiteral("escape")));
    QVERIFY(listed->attributes().contains(QStringLiteral("escapedir")));
    // An owner may make a folder where a visitor of the writable link may not; it is removed again
    // here.
    const auto made = request(LinkMessage::MkDir, {{"filePath", remote("docs/pubw/made")}});
    QVERIFY(made);
    QCOMPARE(int(made->result()), int(LinkMessage::OK));
    QVERIFY(QDir(m_tree->filePath(QStringLiteral("docs/pubw/made"))).removeRecursively());
}

void tst_PublicLinkScope::writableLinkWritesBeneathIt()
{
    const QString link = remote(QStringLiteral("docs/pubw"));
    const auto opened = request(LinkMessage::FileOpen, {{"filePath", remote("docs/pubw/new.txt")},
                                                        {"ID", "w"},
                                                        {"write", true},
                                                        {"truncate", true},
                                                        {"linkPath", link}});
    QVERIFY(opened);
    QCOMPARE(int(opened->result()), int(LinkMessage::OK));
    // The written bytes start at position 0 of the truncated new file.
    const auto written = request(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", 0}}, "visitor's bytes");
    QVERIFY(written);
    QCOMPARE(int(written->result()), int(LinkMessage::OK));
    const auto closed = request(LinkMessage::FileClose, {{"ID", "w"}});
    QVERIFY(closed);
    QCOMPARE(int(closed->result()), int(LinkMessage::OK));
    QCOMPARE(m_tree->read(QStringLiteral("docs/pubw/new.txt")), QByteArray("visitor's bytes"));
    // The written file is listed beneath the link as it is on disk.
    const auto listed = request(LinkMessage::FileInfo,
                                {{"fullpath", remote("docs/pubw")}, {"children", true}, {"linkPath", link}});
    QVERIFY(listed);
    // 15 is the byte length of "visitor's bytes".
    QCOMPARE(listed->attributes().value(QStringLiteral("new.txt")).value(QStringLiteral("size")).toLongLong(), 15);
}

void tst_PublicLinkScope::swappedEntriesStayBeneathTheLink_data()
{
    // Each row runs the same race with one of the two ways names are resolved.
    QTest::addColumn<bool>("kernel");
    QTest::newRow("names resolved by the kernel") << true;
    QTest::newRow("names resolved step by step") << false;
}

// Another process swaps a file and a folder of the linked folder for links to their
// neighbours in the share, as fast as it can, while the worker opens, reads and lists them for
// a visitor: nothing beside the linked folder is ever read or listed.
void tst_PublicLinkScope::swappedEntriesStayBeneathTheLink()
{
    QFETCH(bool, kernel);
    // The resolution mode is a global setting; the scope guard puts the earlier value back on
    // every exit, including a failed check that returns early.
    const bool kernelBefore = BeneathOpener::kernelResolution();
    if (kernel && !kernelBefore)
        QSKIP("The kernel does not resolve names beneath a folder");
    BeneathOpener::setKernelResolution(kernel);
    const auto restore = qScopeGuard([kernelBefore] { BeneathOpener::setKernelResolution(kernelBefore); });

    TempTree &t = *m_tree;
    // The swap links lead to docs/hello.txt and docs/other; docs/other/inside.txt shares its name
    // with vdir's file, so a listing through the swapped folder still shows inside.txt, and only
    // Mark in the reply or in the read tells it apart.
    t.addFile(QStringLiteral("docs/pub/victim"), "inside victim\n");
    t.addFile(QStringLiteral("docs/pub/vdir/inside.txt"), "inside text\n");
    t.addFile(QStringLiteral("docs/other/inside.txt"), Mark + " same name beside\n");
    t.addLink(QStringLiteral("docs/pub/.swap-file"), QStringLiteral("../hello.txt"));
    t.addLink(QStringLiteral("docs/pub/.swap-dir"), QStringLiteral("../other"));
    // The flipper takes the file with its swap link and the folder with its swap link; without
    // exchanging two names at once there is no race to test.
    NameFlipper flipper(t.filePath(QStringLiteral("docs/pub/victim")), t.filePath(QStringLiteral("docs/pub/.swap-file")),
                        t.filePath(QStringLiteral("docs/pub/vdir")), t.filePath(QStringLiteral("docs/pub/.swap-dir")));
    if (!flipper.canExchange())
        QSKIP("The file system cannot exchange two names at once");
    QVERIFY(flipper.start());

    const QString link = remote(QStringLiteral("docs/pub"));
    int requests = 0;
    int readsInside = 0;
    int listingsInside = 0;
    int leaks = 0;
    QByteArray firstLeak;
    // Counts every request, keeps the first 300 bytes of the first reply that shows Mark, and
    // returns true only for an OK answer; a missing reply counts as a request but not as a leak.
    const auto check = [&](const std::unique_ptr<LinkMessage> &reply, const QByteArray &read = QByteArray()) {
        ++requests;
        if (!reply)
            return false;
        const QByteArray shown = everything(*reply) + read;
        if (shown.contains(Mark) && !leaks++)
            firstLeak = shown.left(300);
        return int(reply->result()) == LinkMessage::OK;
    };
    // 300 rounds of five checked requests each: two reads, a listing of vdir, a listing of the
    // linked folder and an info on victim.
    const int Rounds = 300;
    for (int round = 0; round < Rounds; ++round) {
        for (const QString &target : {QStringLiteral("docs/pub/victim"), QStringLiteral("docs/pub/vdir/inside.txt")}) {
            QByteArray read;
            const auto reply = ask(LinkMessage::FileOpen,
                                   {{"filePath", remote(target)}, {"ID", "r"}, {"read", true}, {"linkPath", link}},
                                   &read);
            QVERIFY2(reply, "a request got no reply");
            // A read counts as inside only when it starts with "inside", i.e. it was served while
            // the real entry stood in its place.
            if (check(reply, read) && read.startsWith("inside"))
                ++readsInside;
        }
        const auto listing = request(LinkMessage::FileInfo,
                                     {{"fullpath", remote("docs/pub/vdir")}, {"children", true}, {"linkPath", link}});
        QVERIFY2(listing, "a request got no reply");
        if (check(listing) && listing->attributes().contains(QStringLiteral("inside.txt")))
            ++listingsInside;
        check(request(LinkMessage::FileInfo, {{"fullpath", link}, {"children", true}, {"linkPath", link}}));
        check(request(LinkMessage::FileInfo, {{"fullpath", remote("docs/pub/victim")}, {"linkPath", link}}));
    }
    qInfo("%d requests: %d reads and %d listings inside", requests, readsInside, listingsInside);
    // At least one read and one listing must have reached the real entries, or the race only ever
    // produced refusals.
    QVERIFY(readsInside > 0);
    QVERIFY(listingsInside > 0);
    QVERIFY2(leaks == 0, qPrintable(QStringLiteral("%1 of %2 requests showed what lies beside the link, first: %3")
                                         .arg(leaks)
                                         .arg(requests)
                                         .arg(QString::fromUtf8(firstLeak))));
}

QTEST_GUILESS_MAIN(tst_PublicLinkScope)
#include "tst_publiclinkscope.moc"
