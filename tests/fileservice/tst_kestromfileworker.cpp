/*
 * Drives one KestromFileWorker end to end over a link and checks each reply's type, result, text,
 * params and data against exact expected values. init builds a fresh temporary tree with docs, www
 * and theme folders, exposes docs as the only share of a host named "testhost", and starts a
 * worker on its own thread linked to the RelayEnd. cleanup then stops that worker and drops the
 * link, so every test function starts connected and with empty folders. initTestCase creates the
 * single RelayEnd used by the whole run. Handle checks read /proc/self/fd, so those tests need
 * Linux.
 */
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "relayend.h"
#include "temptree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// First segment of every remote path; a request naming any other host is expected to fail with
// "Invalid node: " and the path.
const QString Host = QStringLiteral("testhost");

// Open descriptors of this process that point into `folder`.
int openFilesUnder(const QString &folder)
{
    // Each entry here is a symbolic link named after a descriptor number, and its target is the
    // resolved path of the open file; System is listed so those link entries are returned.
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        // A plain prefix test on resolved targets, so `folder` must itself be resolved; the caller
        // passes a canonical path for that reason.
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(folder))
            ++count;
    }
    return count;
}

// Deterministic pseudo-random bytes from a 32-bit xorshift step: the same size and seed always
// give the same bytes, so a test can rebuild the content it expects.
QByteArray patternBytes(qint64 size, quint32 seed)
{
    // Narrowed to int; the sizes passed here (17 MiB, 4 MiB + 13) stay far below that range.
    QByteArray bytes(int(size), Qt::Uninitialized);
    // Forcing the low bit keeps the state nonzero, since xorshift from zero stays zero forever; it
    // also means seeds 6 and 7 produce identical bytes.
    quint32 x = seed | 1;
    for (int i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each new state is kept.
        bytes[i] = char(x);
    }
    return bytes;
}

} // namespace

// Qt Test runs these slots in declared order, with each _data slot feeding rows to the slot of the
// same name, and init and cleanup around every row.
class tst_KestromFileWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // Also runs after a failed test function, so the worker and link never outlive a test.
    void cleanup();

    void ping_data();
    void ping();
    void failures_data();
    void failures();
    void unhandledTypesGetNoReply();

    void openReadWriteClose();
    void openModes_data();
    void openModes();
    void reopenReplacesHandle();
    void readSizes_data();
    void readSizes();
    void readAtEnd();
    void seekAndPos();
    void writeAtPosition();

    void makeDirAndInfo();
    void removeFolder();
    void transfers_data();
    void transfers();
    void transferFailures_data();
    void transferFailures();
    void publicLinkWithoutStore();

    void largeFileRoundTrip();

    void stopDisconnects();
    void relayCloseDisconnects();
    void refusedLinkReportsDisconnect();
    void openHandlesClosedWithWorker();

private:
    // startWorker and stopWorker wrap RelayEnd so init, cleanup and refusedLinkReportsDisconnect
    // share one start and stop path.
    void startWorker();
    void stopWorker();
    QString remote(const QString &relative) const { return QStringLiteral("/") + Host + QStringLiteral("/docs/") + relative; }
    // Sends one request on the relay's link and returns its reply, or null when none comes.
    std::unique_ptr<LinkMessage> request(int type, const QVariantHash &params, const QByteArray &data = QByteArray())
    {
        return m_relay->request(type, params, data);
    }
    // Returns the "size" the open reply reports, or -1 when there is no reply or it is not OK; 0
    // is a valid answer for a newly created file.
    qint64 openFile(const QString &id, const QString &relative, const QStringList &flags);

    // Lives for the whole run; only the link it holds is dropped between tests.
    std::unique_ptr<RelayEnd> m_relay;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    // Tests that end the worker themselves reset these two to null before cleanup runs.
    QThread *m_thread = nullptr;
    KestromFileWorker *m_worker = nullptr;
};

void tst_KestromFileWorker::initTestCase()
{
    // Qt's test mode points standard locations at test folders, keeping anything the worker stores
    // away from the user's real ones.
    QStandardPaths::setTestModeEnabled(true);
    m_relay = std::make_unique<RelayEnd>();
    QVERIFY(m_relay->isReady());
}

void tst_KestromFileWorker::init()
{
    m_tree = std::make_unique<TempTree>();
    QVERIFY(m_tree->isValid());
    // docs starts empty; each test adds only the files it needs.
    m_tree->addDir(QStringLiteral("docs"));
    m_tree->addDir(QStringLiteral("www"));
    m_tree->addDir(QStringLiteral("theme"));
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    m_host->addShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
    // Started per test, so no handle or state from one test can reach the next.
    startWorker();
}

void tst_KestromFileWorker::cleanup()
{
    stopWorker();
    // Dropped after the worker stops, so the next init waits for a brand new link.
    m_relay->dropLink();
    m_host.reset();
    m_tree.reset();
}

void tst_KestromFileWorker::startWorker()
{
    // Fills m_worker through the pointer and returns the thread the worker was moved to.
    m_thread = m_relay->startWorker(m_host.get(), &m_worker);
    // A failing QVERIFY records the failure and returns from this helper only.
    QVERIFY(m_relay->waitForLink());
}

void tst_KestromFileWorker::stopWorker()
{
    // Fails the current test if the worker's thread does not end.
    QVERIFY(RelayEnd::stopWorker(m_thread, m_worker));
}

qint64 tst_KestromFileWorker::openFile(const QString &id, const QString &relative, const QStringList &flags)
{
    // Each flag becomes a boolean param set to true; {"write", "append"} yields write=true and
    // append=true.
    QVariantHash params{{QStringLiteral("filePath"), remote(relative)}, {QStringLiteral("ID"), id}};
    for (const QString &flag : flags)
        params.insert(flag, true);
    const auto reply = request(LinkMessage::FileOpen, params);
    // No reply and a refusal both map to -1, so callers only learn whether the open worked.
    if (!reply || int(reply->result()) != LinkMessage::OK)
        return -1;
    return reply->params().value(QStringLiteral("size")).toLongLong();
}

void tst_KestromFileWorker::ping_data()
{
    // The reply's "ping" is expected to be the request's value plus one; an absent value and the
    // text "x" both yield 0, while numeric text "7" is read as 7 and gives 8.
    QTest::addColumn<QVariantHash>("params");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariantHash() << 0;
    QTest::newRow("number") << QVariantHash{{QStringLiteral("ping"), 41}} << 42;
    QTest::newRow("numeric text") << QVariantHash{{QStringLiteral("ping"), QStringLiteral("7")}} << 8;
    QTest::newRow("not a number") << QVariantHash{{QStringLiteral("ping"), QStringLiteral("x")}} << 0;
}

void tst_KestromFileWorker::ping()
{
    QFETCH(QVariantHash, params);
    QFETCH(int, expected);
    const auto reply = request(LinkMessage::Ping, params);
    QVERIFY(reply);
    QCOMPARE(int(reply->type()), int(LinkMessage::PingReply));
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // toInt on the echoed value, so the reply may carry the number in any type QVariant converts
    // to int.
    QCOMPARE(reply->params().value(QStringLiteral("ping")).toInt(), expected);
}

// Every answer that is not OK, with the text the remote side shows to its user.
void tst_KestromFileWorker::failures_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantHash>("params");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");

    // A path in the share that no test creates, used where the missing file must get past
    // parameter checks.
    const QString missing = remote(QStringLiteral("missing.txt"));
    // Turns a brace list into a QVariantHash so each row stays on one line; p({}) is a request
    // with no params at all.
    auto p = [](std::initializer_list<std::pair<QString, QVariant>> list) { return QVariantHash(list); };
    const QString id = QStringLiteral("ID");
    const QString filePath = QStringLiteral("filePath");
    const int bad = LinkMessage::BadData;
    const int cant = LinkMessage::CantHandle;

    // Each message type has its own wording for a missing key ("Param ... needed", "Missing ...
    // attribute", "Param ... is missing"); rows pin the exact text, since the remote side shows it
    // to its user.
    QTest::newRow("mkdir no path") << int(LinkMessage::MkDir) << p({}) << bad << QStringLiteral("Param 'filePath' needed");
    QTest::newRow("remove no path") << int(LinkMessage::Remove) << p({}) << bad << QStringLiteral("Param 'filePath' needed");
    // FileInfo names its path "fullpath", not "filePath" as the other types do.
    QTest::newRow("info no path") << int(LinkMessage::FileInfo) << p({}) << bad << QStringLiteral("Missing 'fullpath' attribute");
    QTest::newRow("open no path") << int(LinkMessage::FileOpen) << p({{id, "a"}}) << bad
                                  << QStringLiteral("Missing 'filePath' attribute");
    QTest::newRow("open no id") << int(LinkMessage::FileOpen) << p({{filePath, missing}}) << bad
                                << QStringLiteral("Missing 'ID' attribute");
    QTest::newRow("close no id") << int(LinkMessage::FileClose) << p({}) << bad << QStringLiteral("Missing 'ID' or 'fh' attribute");
    QTest::newRow("pos no id") << int(LinkMessage::FilePos) << p({}) << bad << QStringLiteral("Missing 'ID' attribute");
    QTest::newRow("seek no id") << int(LinkMessage::FileSeek) << p({}) << bad << QStringLiteral("Missing 'ID' attribute");
    QTest::newRow("read no id") << int(LinkMessage::FileRead) << p({}) << bad << QStringLiteral("Missing 'ID' attribute");
    QTest::newRow("write no id") << int(LinkMessage::FileWrite) << p({}) << bad << QStringLiteral("Missing 'ID' attribute");
    QTest::newRow("get link no path") << int(LinkMessage::GetPublicLink) << p({}) << bad
                                      << QStringLiteral("Missing 'filePath' attribute");
    QTest::newRow("remove link no path") << int(LinkMessage::RemovePublicLink) << p({}) << bad
                                         << QStringLiteral("Missing 'filePath' attribute");
    QTest::newRow("copy no path") << int(LinkMessage::Copy) << p({}) << bad << QStringLiteral("Param 'filePath' needed");
    QTest::newRow("copy no dest") << int(LinkMessage::Copy) << p({{filePath, missing}}) << bad
                                  << QStringLiteral("Param 'destPath' needed");
    QTest::newRow("move no dest") << int(LinkMessage::Move) << p({{filePath, missing}}) << bad
                                  << QStringLiteral("Param 'destPath' needed");
    QTest::newRow("rename no path") << int(LinkMessage::Rename) << p({}) << bad << QStringLiteral("Param 'filePath' is missing");
    QTest::newRow("rename no name") << int(LinkMessage::Rename) << p({{filePath, missing}}) << bad
                                    << QStringLiteral("Param 'newName' is missing");

    // An empty string and "///" give the same answer, so the path is empty once its slashes are
    // dropped.
    QTest::newRow("empty path") << int(LinkMessage::FileInfo) << p({{"fullpath", ""}}) << cant << QStringLiteral("Empty path");
    QTest::newRow("only slashes") << int(LinkMessage::MkDir) << p({{filePath, "///"}}) << cant << QStringLiteral("Empty path");
    QTest::newRow("other host") << int(LinkMessage::FileInfo) << p({{"fullpath", "/otherhost/docs/a"}}) << cant
                                << QStringLiteral("Invalid node: /otherhost/docs/a");
    QTest::newRow("info missing") << int(LinkMessage::FileInfo) << p({{"fullpath", missing}}) << cant
                                  << "Not found: " + missing;
    // Climbing out of the share with ".." must be reported as not found rather than reaching the
    // sibling www folder.
    QTest::newRow("info dot-dot") << int(LinkMessage::FileInfo)
                                  << p({{"fullpath", remote(QStringLiteral("../www"))}}) << cant
                                  << "Not found: " + remote(QStringLiteral("../www"));
    // The read-only open of a missing file names only the file, not the full remote path.
    QTest::newRow("open read missing") << int(LinkMessage::FileOpen)
                                       << p({{filePath, missing}, {id, "a"}, {"read", true}}) << cant
                                       << QStringLiteral("File doesn't exist missing.txt");
    QTest::newRow("pos unknown") << int(LinkMessage::FilePos) << p({{id, "nope"}}) << cant << QStringLiteral("Unknown fileHandle nope");
    QTest::newRow("seek unknown") << int(LinkMessage::FileSeek) << p({{id, "nope"}, {"pos", 0}}) << cant
                                  << QStringLiteral("Unknown fileHandle nope");
    QTest::newRow("read unknown") << int(LinkMessage::FileRead) << p({{id, "nope"}}) << cant
                                  << QStringLiteral("Unknown fileHandle nope");
    QTest::newRow("write unknown") << int(LinkMessage::FileWrite) << p({{id, "nope"}}) << cant
                                   << QStringLiteral("Unknown fileHandle nope");
    // A share name the host does not have is reported as not found with the full path.
    QTest::newRow("mkdir in no share") << int(LinkMessage::MkDir) << p({{filePath, "/testhost/nosuchshare/x"}})
                                       << cant << QStringLiteral("Not found: /testhost/nosuchshare/x");
    // "taken" is a file created by failures() below, so a folder of that name cannot be made.
    QTest::newRow("mkdir existing") << int(LinkMessage::MkDir) << p({{filePath, remote(QStringLiteral("taken"))}})
                                    << cant << QStringLiteral("Can't create: taken");
}

void tst_KestromFileWorker::failures()
{
    // Added before every row; only the "mkdir existing" row depends on it.
    m_tree->addFile(QStringLiteral("docs/taken"), "a file, not a folder");
    QFETCH(int, type);
    QFETCH(QVariantHash, params);
    QFETCH(int, result);
    QFETCH(QString, text);
    const auto reply = request(type, params);
    QVERIFY(reply);
    QCOMPARE(int(reply->type()), type);
    QCOMPARE(int(reply->result()), result);
    QCOMPARE(reply->text(), text);
    // A failure carries only its result and text: no params, no data.
    QVERIFY(reply->params().isEmpty());
    QVERIFY(reply->data().isEmpty());
}

void tst_KestromFileWorker::unhandledTypesGetNoReply()
{
    // Replies are matched by order on the link: a stray answer would shift them.
    QVERIFY(m_relay->send(LinkMessage::AddShare, {}));
    // Share management and reply types are also ignored when they arrive from the relay.
    QVERIFY(m_relay->send(LinkMessage::UpdateShare, {}));
    QVERIFY(m_relay->send(LinkMessage::Null, {}));
    QVERIFY(m_relay->send(LinkMessage::PingReply, {}));
    // Numbers outside the known message types, high and negative, must be ignored the same way.
    QVERIFY(m_relay->send(99, {}));
    QVERIFY(m_relay->send(-7, {}));
    // If any of the six messages above had been answered, that answer would arrive here instead of
    // the PingReply.
    const auto reply = request(LinkMessage::Ping, {{QStringLiteral("ping"), 1}});
    QVERIFY(reply);
    QCOMPARE(int(reply->type()), int(LinkMessage::PingReply));
    QCOMPARE(reply->params().value(QStringLiteral("ping")).toInt(), 2);
    // Nothing left queued: the Ping answer was the only reply.
    QCOMPARE(m_relay->pendingReplies(), 0);
}

void tst_KestromFileWorker::openReadWriteClose()
{
    // A new file opened for writing reports size 0.
    QCOMPARE(openFile(QStringLiteral("w"), QStringLiteral("new.txt"), {QStringLiteral("write")}), 0);
    auto reply = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("w")}}, "hello world");
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // "hello world" is 11 bytes, so bytesWritten and the new position are both 11.
    QCOMPARE(reply->params().value(QStringLiteral("bytesWritten")).toLongLong(), 11);
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 11);
    reply = request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(m_tree->read(QStringLiteral("docs/new.txt")), QByteArray("hello world"));

    QCOMPARE(openFile(QStringLiteral("r"), QStringLiteral("new.txt"), {QStringLiteral("read")}), 11);
    // Starting at position 6 of "hello world" leaves "world", which ends at byte 11, so atEnd is
    // set on this same reply.
    reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), 6}});
    QVERIFY(reply);
    QCOMPARE(int(reply->type()), int(LinkMessage::FileRead));
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(reply->data(), QByteArray("world"));
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 11);
    QCOMPARE(reply->params().value(QStringLiteral("atEnd")).toBool(), true);
    reply = request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));

    // Closing again, or closing what was never opened, is not an error.
    reply = request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // Not an error, and no explanatory text either.
    QVERIFY(reply->text().isEmpty());
}

void tst_KestromFileWorker::openModes_data()
{
    // exists says whether f.txt is created first, opens whether the open must succeed, and
    // contentAfterWrite is the file's content after "xy" is written (for write modes) and the
    // handle closed.
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QByteArray>("contentAfterWrite");

    const QStringList none;
    // Read-only mode writes nothing, so the content stays as created.
    QTest::newRow("read existing") << QStringList{"read"} << true << true << QByteArray("0123456789");
    QTest::newRow("write creates") << QStringList{"write"} << false << true << QByteArray("xy");
    // Append keeps the ten existing bytes and adds "xy" after them; without append or truncate no
    // row here checks an existing file.
    QTest::newRow("append keeps content") << QStringList{"write", "append"} << true << true
                                          << QByteArray("0123456789xy");
    QTest::newRow("truncate empties") << QStringList{"write", "truncate"} << true << true << QByteArray("xy");
    QTest::newRow("read missing") << QStringList{"read"} << false << false << QByteArray();
    // With neither read nor write given, a missing file is not created.
    QTest::newRow("no flag missing") << none << false << false << QByteArray();
}

void tst_KestromFileWorker::openModes()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, exists);
    QFETCH(bool, opens);
    QFETCH(QByteArray, contentAfterWrite);
    if (exists)
        m_tree->addFile(QStringLiteral("docs/f.txt"), "0123456789");

    const qint64 size = openFile(QStringLiteral("h"), QStringLiteral("f.txt"), flags);
    QCOMPARE(size != -1, opens);
    // A refused open leaves nothing to write or close.
    if (!opens)
        return;
    // Only write modes send "xy"; the read row expects the file untouched.
    if (flags.contains(QStringLiteral("write"))) {
        const auto reply = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("h")}}, "xy");
        QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    }
    // Closing is what the content check after it relies on.
    QCOMPARE(int(request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("h")}})->result()),
             int(LinkMessage::OK));
    QCOMPARE(m_tree->read(QStringLiteral("docs/f.txt")), contentAfterWrite);
}

void tst_KestromFileWorker::reopenReplacesHandle()
{
    m_tree->addFile(QStringLiteral("docs/a.txt"), "aaaa");
    m_tree->addFile(QStringLiteral("docs/b.txt"), "bbbbbb");
    // a.txt is 4 bytes and b.txt 6, so each reported size shows which file the handle "h"
    // currently names.
    QCOMPARE(openFile(QStringLiteral("h"), QStringLiteral("a.txt"), {QStringLiteral("read")}), 4);
    QCOMPARE(openFile(QStringLiteral("h"), QStringLiteral("b.txt"), {QStringLiteral("read")}), 6);
    // Reads b's content: the second open under the same identifier took over "h".
    auto reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("h")}});
    QCOMPARE(reply->data(), QByteArray("bbbbbb"));

    // A read-only open of something missing drops the identifier.
    const auto failed = request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), remote(QStringLiteral("no"))},
                                                        {QStringLiteral("ID"), QStringLiteral("h")},
                                                        {QStringLiteral("read"), true}});
    QCOMPARE(failed->text(), QStringLiteral("File doesn't exist no"));
    reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("h")}});
    // After the failed open, "h" no longer names a.txt or b.txt at all.
    QCOMPARE(reply->text(), QStringLiteral("Unknown fileHandle h"));
}

void tst_KestromFileWorker::readSizes_data()
{
    // An invalid QVariant means the key is left out of the request entirely.
    QTest::addColumn<QVariant>("maxReadSize");
    QTest::addColumn<int>("expected");
    // One MiB larger than the 16 MiB cap, so a capped read starting at 3 never reaches the end.
    const int fileSize = 17 * 1024 * 1024;
    // 524288 bytes (512 KiB) is the size taken when the value is absent, not a number, zero or
    // negative.
    QTest::newRow("absent") << QVariant() << 524288;
    QTest::newRow("small") << QVariant(1000) << 1000;
    QTest::newRow("numeric text") << QVariant(QStringLiteral("4096")) << 4096;
    QTest::newRow("not a number") << QVariant(QStringLiteral("lots")) << 524288;
    QTest::newRow("zero") << QVariant(0) << 524288;
    QTest::newRow("negative") << QVariant(qint64(-5)) << 524288;
    // 2^40 bytes is cut to the 16 MiB cap, as is a request for the whole 17 MiB file.
    QTest::newRow("above cap") << QVariant(qint64(1) << 40) << 16 * 1024 * 1024;
    QTest::newRow("whole file") << QVariant(fileSize) << 16 * 1024 * 1024;
}

void tst_KestromFileWorker::readSizes()
{
    QFETCH(QVariant, maxReadSize);
    QFETCH(int, expected);
    // Seed 7 gives fixed, non-repeating bytes, so a read at a wrong offset would not compare equal
    // by chance.
    const QByteArray content = patternBytes(17 * 1024 * 1024, 7);
    m_tree->addFile(QStringLiteral("docs/big.bin"), content);
    QCOMPARE(openFile(QStringLiteral("r"), QStringLiteral("big.bin"), {QStringLiteral("read")}), content.size());
    // Position 3 shifts every read off a round boundary; with the default size the reply's pos
    // must be 3 + 524288 = 524291.
    QVariantHash params{{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), 3}};
    if (maxReadSize.isValid())
        params.insert(QStringLiteral("maxReadSize"), maxReadSize);
    const auto reply = request(LinkMessage::FileRead, params);
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(reply->data().size(), expected);
    QVERIFY(reply->data() == content.mid(3, expected));
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 3 + expected);
    // atEnd is left out, not set to false, when the read stops before the end.
    QVERIFY(!reply->params().contains(QStringLiteral("atEnd")));
}

void tst_KestromFileWorker::readAtEnd()
{
    m_tree->addFile(QStringLiteral("docs/s.txt"), "abc");
    QCOMPARE(openFile(QStringLiteral("r"), QStringLiteral("s.txt"), {QStringLiteral("read")}), 3);
    // Takes all 3 bytes; the end is only confirmed by the next read.
    auto reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(reply->data(), QByteArray("abc"));
    reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // A read at the end is still OK: empty data, atEnd true, and the position stays 3.
    QVERIFY(reply->data().isEmpty());
    QCOMPARE(reply->params().value(QStringLiteral("atEnd")), QVariant(true));
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 3);
}

void tst_KestromFileWorker::seekAndPos()
{
    m_tree->addFile(QStringLiteral("docs/s.txt"), "abcdef");
    QCOMPARE(openFile(QStringLiteral("r"), QStringLiteral("s.txt"), {QStringLiteral("read")}), 6);
    // Seek and FilePos both report the position, 4 here.
    auto reply = request(LinkMessage::FileSeek, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), 4}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 4);
    reply = request(LinkMessage::FilePos, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 4);
    // A non-numeric pos on a read is ignored and the read goes on from position 4, leaving "ef" of
    // "abcdef".
    reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), QStringLiteral("x")}});
    QCOMPARE(reply->data(), QByteArray("ef"));

    // Unlike a read, a seek needs a usable pos: missing and non-numeric values are both BadData.
    reply = request(LinkMessage::FileSeek, {{QStringLiteral("ID"), QStringLiteral("r")}});
    QCOMPARE(int(reply->result()), int(LinkMessage::BadData));
    QCOMPARE(reply->text(), QStringLiteral("Bad pos value"));
    reply = request(LinkMessage::FileSeek, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), QStringLiteral("far")}});
    QCOMPARE(reply->text(), QStringLiteral("Bad pos value"));
    // A negative position passes the parameter check but the seek itself fails, so the result is
    // CantHandle.
    reply = request(LinkMessage::FileSeek, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), -1}});
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    QCOMPARE(reply->text(), QStringLiteral("Seek failed"));
    // The read's own seek text differs from FileSeek's "Seek failed".
    reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("r")}, {QStringLiteral("pos"), -1}});
    QCOMPARE(reply->text(), QStringLiteral("Can't seek before read."));

    // A handle opened read-only on a writable file: the write fails, and the
    // answer is a failure.
    reply = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("r")}}, "zz");
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    QCOMPARE(reply->text(), QStringLiteral("Can't write: s.txt"));
    // The refused write left the file as it was.
    QCOMPARE(m_tree->read(QStringLiteral("docs/s.txt")), QByteArray("abcdef"));
}

void tst_KestromFileWorker::writeAtPosition()
{
    m_tree->addFile(QStringLiteral("docs/w.txt"), "0123456789");
    QVERIFY(openFile(QStringLiteral("w"), QStringLiteral("w.txt"), {QStringLiteral("read"), QStringLiteral("write")}) != -1);
    // Writing "ab" at position 2 overwrites bytes 2 and 3 and leaves the position at 4.
    auto reply = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("w")}, {QStringLiteral("pos"), 2}}, "ab");
    QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), 4);
    QCOMPARE(reply->params().value(QStringLiteral("bytesWritten")).toLongLong(), 2);
    // A negative write position is refused and writes nothing, as the final content shows.
    reply = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("w")}, {QStringLiteral("pos"), -3}}, "ab");
    QCOMPARE(reply->text(), QStringLiteral("Can't seek before write."));
    request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    // Only bytes 2 and 3 changed: "0123456789" became "01ab456789".
    QCOMPARE(m_tree->read(QStringLiteral("docs/w.txt")), QByteArray("01ab456789"));
}

void tst_KestromFileWorker::makeDirAndInfo()
{
    auto reply = request(LinkMessage::MkDir, {{QStringLiteral("filePath"), remote(QStringLiteral("sub"))}});
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // The mkdir reply describes the new folder.
    QCOMPARE(reply->params().value(QStringLiteral("isDir")).toBool(), true);
    QVERIFY(QFileInfo(m_tree->filePath(QStringLiteral("docs/sub"))).isDir());

    // A folder the tree has not seen yet, so that no cached listing is involved.
    m_tree->addFile(QStringLiteral("docs/listed/one.txt"), "1");
    m_tree->addFile(QStringLiteral("docs/listed/two.txt"), "22");
    reply = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), remote(QStringLiteral("listed"))},
                                            {QStringLiteral("children"), true}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(reply->params().value(QStringLiteral("isDir")).toBool(), true);
    // With children requested, attributes hold one entry per child, keyed by its name, each with
    // its own params such as size.
    QCOMPARE(reply->attributes().size(), 2);
    QCOMPARE(reply->attributes().value(QStringLiteral("two.txt")).value(QStringLiteral("size")).toLongLong(), 2);

    reply = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), remote(QStringLiteral("listed/two.txt"))}});
    QCOMPARE(reply->params().value(QStringLiteral("size")).toLongLong(), 2);
    // A file has no children, so its attributes are empty.
    QVERIFY(reply->attributes().isEmpty());

    // The host itself describes its shares.
    reply = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), QStringLiteral("/") + Host},
                                            {QStringLiteral("children"), true}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // The host node reports contentType "desktop" and lists its shares as children.
    QCOMPARE(reply->params().value(QStringLiteral("contentType")).toString(), QStringLiteral("desktop"));
    QVERIFY(reply->attributes().contains(QStringLiteral("docs")));
}

void tst_KestromFileWorker::removeFolder()
{
    m_tree->addFile(QStringLiteral("docs/full/inner/x.txt"), "x");
    m_tree->addFile(QStringLiteral("docs/single.txt"), "x");
    const QVariantHash path{{QStringLiteral("filePath"), remote(QStringLiteral("full"))}};
    // Without "forced", a folder with content is refused and nothing inside it is removed.
    auto reply = request(LinkMessage::Remove, path);
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    QCOMPARE(reply->text(), QStringLiteral("Not empty directory"));
    QVERIFY(QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/full/inner/x.txt"))));

    QVariantHash forced = path;
    forced.insert(QStringLiteral("forced"), true);
    // With "forced", the folder goes with everything below it.
    reply = request(LinkMessage::Remove, forced);
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/full"))));

    // A single file needs no "forced".
    reply = request(LinkMessage::Remove, {{QStringLiteral("filePath"), remote(QStringLiteral("single.txt"))}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/single.txt"))));

    // The share root is the user's folder, not something a remote request deletes.
    reply = request(LinkMessage::Remove, {{QStringLiteral("filePath"), remote(QString())}, {QStringLiteral("forced"), true}});
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    // remote(QString()) is "/testhost/docs/", the share root itself.
    QCOMPARE(reply->text(), QStringLiteral("Unable to delete: ") + remote(QString()));
    QVERIFY(QFileInfo(m_tree->filePath(QStringLiteral("docs"))).isDir());
}

void tst_KestromFileWorker::transfers_data()
{
    // sourceRemains is true only for copy; move and rename must take the source away.
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("sourceRemains");
    QTest::newRow("copy") << int(LinkMessage::Copy) << true;
    QTest::newRow("move") << int(LinkMessage::Move) << false;
    QTest::newRow("rename") << int(LinkMessage::Rename) << false;
}

void tst_KestromFileWorker::transfers()
{
    QFETCH(int, type);
    QFETCH(bool, sourceRemains);
    m_tree->addFile(QStringLiteral("docs/src.txt"), "payload");
    m_tree->addDir(QStringLiteral("docs/to"));
    // Rename takes its target under "newName", here a full remote path into another folder, just
    // as copy and move do under "destPath".
    const QString key = type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    const auto reply = request(type, {{QStringLiteral("filePath"), remote(QStringLiteral("src.txt"))},
                                      {key, remote(QStringLiteral("to/dst.txt"))}});
    QVERIFY(reply);
    // The text is compared first so a failing run shows the worker's own explanation rather than
    // just a result code.
    QCOMPARE(reply->text(), QString());
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    QCOMPARE(m_tree->read(QStringLiteral("docs/to/dst.txt")), QByteArray("payload"));
    QCOMPARE(QFileInfo::exists(m_tree->filePath(QStringLiteral("docs/src.txt"))), sourceRemains);
}

void tst_KestromFileWorker::transferFailures_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("text");

    const QString src = remote(QStringLiteral("src.txt"));
    // Each kind gives its message type, row tag prefix and the verb inside the worker's failure
    // text.
    const struct {
        int type;
        const char *name;
        const char *verb;
    } kinds[] = {{LinkMessage::Copy, "copy", "copy"}, {LinkMessage::Move, "move", "move"},
                 {LinkMessage::Rename, "rename", "rename"}};
    for (const auto &kind : kinds) {
        // The failure text quotes the source and the destination exactly as sent, e.g. "Unable to
        // move '/testhost/docs/src.txt' to '//'".
        auto unable = [&](const QString &destination) {
            return QStringLiteral("Unable to %1 '%2' to '%3'").arg(QLatin1String(kind.verb), src, destination);
        };
        // Tags come out as "copy: empty destination", so every kind gets its own set of rows.
        auto row = [&](const char *tag) -> QTestData & { return QTest::addRow("%s: %s", kind.name, tag); };
        row("empty destination") << kind.type << src << QString() << unable(QString());
        row("slashes destination") << kind.type << src << QStringLiteral("//") << unable(QStringLiteral("//"));
        // A host without a share is no place for a file.
        row("host only") << kind.type << src << QStringLiteral("/testhost") << unable(QStringLiteral("/testhost"));
        row("no such share") << kind.type << src << QStringLiteral("/testhost/nosuch/x")
                             << unable(QStringLiteral("/testhost/nosuch/x"));
        row("out of share") << kind.type << src << remote(QStringLiteral("../escaped.txt"))
                            << unable(remote(QStringLiteral("../escaped.txt")));
        // A destination on another host fails earlier, with the node error instead of the "Unable
        // to" text.
        row("other host") << kind.type << src << QStringLiteral("/elsewhere/docs/x")
                          << QStringLiteral("Invalid node: /elsewhere/docs/x");
        // The tree hands out instances for names that do not exist yet.
        row("missing source") << kind.type << remote(QStringLiteral("nope")) << remote(QStringLiteral("x"))
                              << QStringLiteral("Unable to %1 '%2' to '%3'")
                                     .arg(QLatin1String(kind.verb), remote(QStringLiteral("nope")), remote(QStringLiteral("x")));
        // A source in a share the host lacks is not found; a missing source in a real share
        // instead fails at the transfer step.
        row("source in no share") << kind.type << QStringLiteral("/testhost/nosuch/a") << remote(QStringLiteral("x"))
                                  << QStringLiteral("Not found: /testhost/nosuch/a");
        row("empty source") << kind.type << QString() << remote(QStringLiteral("x")) << QStringLiteral("Empty path");
        // Missing parent folders are not created for the target.
        row("target folder missing") << kind.type << src << remote(QStringLiteral("no/dir/x"))
                                     << unable(remote(QStringLiteral("no/dir/x")));
    }
}

void tst_KestromFileWorker::transferFailures()
{
    QFETCH(int, type);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, text);
    // Every row starts from the same source so its survival can be checked afterwards.
    m_tree->addFile(QStringLiteral("docs/src.txt"), "payload");
    const QString key = type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    const auto reply = request(type, {{QStringLiteral("filePath"), source}, {key, destination}});
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    QCOMPARE(reply->text(), text);
    // No failed transfer may change or remove the source.
    QCOMPARE(m_tree->read(QStringLiteral("docs/src.txt")), QByteArray("payload"));
    // "../escaped.txt" from docs would land at the tree's root, so this shows nothing was written
    // outside the share.
    QVERIFY(!QFileInfo::exists(m_tree->filePath(QStringLiteral("escaped.txt"))));
}

void tst_KestromFileWorker::publicLinkWithoutStore()
{
    m_tree->addFile(QStringLiteral("docs/p.txt"), "p");
    // Link data is sent as a nested map inside the params.
    const QVariantHash linkData{{QStringLiteral("writable"), false}};
    auto reply = request(LinkMessage::GetPublicLink, {{QStringLiteral("filePath"), remote(QStringLiteral("p.txt"))},
                                                     {QStringLiteral("linkData"), linkData}});
    QVERIFY(reply);
    // No store, no link: that is a failure, not an OK with an empty link.
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    QCOMPARE(reply->text(), QStringLiteral("Can't create public link: ") + remote(QStringLiteral("p.txt")));
    // Removing a link that does not exist is answered OK.
    reply = request(LinkMessage::RemovePublicLink, {{QStringLiteral("filePath"), remote(QStringLiteral("p.txt"))}});
    QCOMPARE(int(reply->result()), int(LinkMessage::OK));
    // Without linkData the host check still runs first and gives the node error.
    reply = request(LinkMessage::GetPublicLink, {{QStringLiteral("filePath"), QStringLiteral("/x/y")}});
    QCOMPARE(reply->text(), QStringLiteral("Invalid node: /x/y"));
}

void tst_KestromFileWorker::largeFileRoundTrip()
{
    // 100 MiB, large enough to need many read and write round trips.
    const qint64 size = 100 * 1024 * 1024;
    const QString sourcePath = m_tree->filePath(QStringLiteral("docs/large.bin"));
    QCryptographicHash sourceHash(QCryptographicHash::Sha256);
    {
        QFile file(sourcePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (qint64 written = 0; written < size;) {
            // Chunks of 4 MiB + 13 bytes, seeded by their offset so no two are alike: 24 full
            // chunks make 100663608 bytes and the 25th is cut to the remaining 4193992.
            const QByteArray chunk = patternBytes(4 * 1024 * 1024 + 13, quint32(written));
            const QByteArray part = chunk.left(int(qMin<qint64>(chunk.size(), size - written)));
            QCOMPARE(file.write(part), qint64(part.size()));
            sourceHash.addData(part);
            written += part.size();
        }
    }

    QCOMPARE(openFile(QStringLiteral("in"), QStringLiteral("large.bin"), {QStringLiteral("read")}), size);
    // Truncate makes the copy start empty, reporting size 0.
    QCOMPARE(openFile(QStringLiteral("out"), QStringLiteral("copy.bin"), {QStringLiteral("write"), QStringLiteral("truncate")}), 0);
    QCryptographicHash readHash(QCryptographicHash::Sha256);
    qint64 pos = 0;
    bool atEnd = false;
    while (!atEnd) {
        // No pos is sent, so each read continues from the handle's own position; 3 MiB + 1 keeps
        // read boundaries away from chunk boundaries.
        auto reply = request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("in")},
                                                     {QStringLiteral("maxReadSize"), 3 * 1024 * 1024 + 1}});
        QVERIFY(reply);
        QCOMPARE(int(reply->result()), int(LinkMessage::OK));
        readHash.addData(reply->data());
        pos += reply->data().size();
        // The reported position must equal the running total of bytes received.
        QCOMPARE(reply->params().value(QStringLiteral("pos")).toLongLong(), pos);
        atEnd = reply->params().value(QStringLiteral("atEnd")).toBool();
        // A final empty read at the end carries nothing to write.
        if (!reply->data().isEmpty()) {
            const auto written = request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("out")}}, reply->data());
            QCOMPARE(written->params().value(QStringLiteral("bytesWritten")).toLongLong(), qint64(reply->data().size()));
        }
    }
    QCOMPARE(pos, size);
    QCOMPARE(readHash.result(), sourceHash.result());
    // The copy is closed before it is hashed from disk, so all its bytes have been written out.
    QCOMPARE(int(request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("out")}})->result()), int(LinkMessage::OK));
    QCOMPARE(int(request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("in")}})->result()), int(LinkMessage::OK));

    QFile copy(m_tree->filePath(QStringLiteral("docs/copy.bin")));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCryptographicHash copyHash(QCryptographicHash::Sha256);
    // Reads the device to its end; false would mean a read error.
    QVERIFY(copyHash.addData(&copy));
    QCOMPARE(copyHash.result(), sourceHash.result());
}

void tst_KestromFileWorker::stopDisconnects()
{
    // An atomic counter is used because the lambda runs on the worker thread while the test thread
    // reads it.
    std::atomic<int> disconnected{0}; // counted on the worker thread
    // A direct connection runs the lambda in the thread that emits, with the worker as context so
    // it is dropped with the worker.
    connect(m_worker, &KestromFileWorker::linkDisconnected, m_worker, [&disconnected] { ++disconnected; }, Qt::DirectConnection);
    // One round trip so the link is in use before it is stopped.
    QVERIFY(request(LinkMessage::Ping, {}));
    m_worker->stop(); // from another thread: re-posted to the worker's own
    QVERIFY(m_thread->wait(15000));
    // Exactly one linkDisconnected, not one per path that ends the link.
    QCOMPARE(disconnected.load(), 1);
    // The thread has finished, so it is deleted here; the pointers are cleared so cleanup's
    // stopWorker gets null rather than deleted objects.
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
}

void tst_KestromFileWorker::relayCloseDisconnects()
{
    std::atomic<int> disconnected{0}; // counted on the worker thread
    connect(m_worker, &KestromFileWorker::linkDisconnected, m_worker, [&disconnected] { ++disconnected; }, Qt::DirectConnection);
    // Closed from the relay's side: the worker must notice and end its thread without any stop
    // call.
    m_relay->link()->disconnectFromHost();
    // qWaitFor keeps this thread's event loop running while it waits, so the relay's end can
    // complete its side of the close.
    QVERIFY(QTest::qWaitFor([this] { return m_thread->isFinished(); }, 15000));
    QCOMPARE(disconnected.load(), 1);
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
}

void tst_KestromFileWorker::refusedLinkReportsDisconnect()
{
    // The usual worker and link go first, leaving only the one built below.
    stopWorker();
    m_relay->dropLink();
    // Listening on port 0 yields a free local port; closing right away leaves that port with
    // nobody listening, so the connect is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();

    // Wired by hand so the worker connects to the closed port instead of the relay.
    m_worker = new KestromFileWorker(m_host.get());
    m_worker->setLinkAddress(QStringLiteral("127.0.0.1"), port);
    m_worker->setSslConfiguration(m_relay->deviceConfiguration());
    m_thread = new QThread;
    m_worker->moveToThread(m_thread);
    std::atomic<int> connected{0}; // counted on the worker thread
    connect(m_worker, &KestromFileWorker::linkConnected, m_worker, [&connected] { ++connected; }, Qt::DirectConnection);
    std::atomic<int> disconnected{0}; // counted on the worker thread
    connect(m_worker, &KestromFileWorker::linkDisconnected, m_worker, [&disconnected] { ++disconnected; }, Qt::DirectConnection);
    // Queued, so threadStarted runs on the worker's own thread once its event loop is running.
    connect(m_thread, &QThread::started, m_worker, &KestromFileWorker::threadStarted, Qt::QueuedConnection);
    // The worker deletes itself when the link ends, and its destruction then quits the thread.
    connect(m_worker, &KestromFileWorker::linkDisconnected, m_worker, &QObject::deleteLater);
    // Direct, because destroyed is emitted on the worker thread during deletion; QThread::quit may
    // be called from any thread.
    connect(m_worker, &QObject::destroyed, m_thread, &QThread::quit, Qt::DirectConnection);
    m_thread->start();
    // The thread ends only if the refused connection is reported as a disconnect.
    QVERIFY(m_thread->wait(15000));
    QCOMPARE(disconnected.load(), 1);
    // A refused attempt must never look connected.
    QCOMPARE(connected.load(), 0);
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
}

void tst_KestromFileWorker::openHandlesClosedWithWorker()
{
    m_tree->addFile(QStringLiteral("docs/a.txt"), "aaaa");
    // A full round trip before the baseline count.
    QVERIFY(request(LinkMessage::Ping, {}));
    // Resolved because descriptor targets under /proc are resolved paths, which may differ from
    // the temporary path as given.
    const QString folder = QFileInfo(m_tree->path()).canonicalFilePath();
    // Nothing inside the tree is open yet.
    QCOMPARE(openFilesUnder(folder), 0);
    QVERIFY(openFile(QStringLiteral("1"), QStringLiteral("a.txt"), {QStringLiteral("read")}) != -1);
    QVERIFY(openFile(QStringLiteral("2"), QStringLiteral("w.txt"), {QStringLiteral("write")}) != -1);
    // Written but never closed: the content check at the end depends on stopping the worker.
    QVERIFY(request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("2")}}, "unflushed"));
    // Replaced without a close: still the worker's to release.
    QVERIFY(openFile(QStringLiteral("1"), QStringLiteral("a.txt"), {QStringLiteral("read")}) != -1);
    // Three descriptors: the replaced handle for "1", its new one, and w.txt.
    QCOMPARE(openFilesUnder(folder), 3);

    stopWorker();
    // Stopping the worker releases every handle it holds, replaced ones included.
    QCOMPARE(openFilesUnder(folder), 0);
    // The unclosed write still reaches the file once the worker is stopped.
    QCOMPARE(m_tree->read(QStringLiteral("docs/w.txt")), QByteArray("unflushed"));
}

// Runs the tests with a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(tst_KestromFileWorker)
#include "tst_kestromfileworker.moc"
