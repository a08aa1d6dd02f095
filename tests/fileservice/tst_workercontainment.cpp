/*
 * Drives the real file worker through the relay over a temporary share to check two things:
 * requests that touch FIFOs still get an answer instead of blocking the worker, and requests made
 * while another process keeps exchanging share entries with links that lead out neither show,
 * copy, move nor change what lies outside. Each test gets a fresh tree, host and worker from init,
 * which cleanup stops; the relay lives for the whole case. quickRequest waits on the socket's own
 * signal so that thousands of requests run quickly, requestFreeing opens the other ends of FIFOs
 * when no reply comes, and snapshot compares the outside folder before and after the race.
 */
#include "beneathopener.h"
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "nameflipper.h"
#include "relayend.h"
#include "temptree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QEventLoop>
#include <QTimer>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

// Must match the HostResource made in init; remote() puts it first in every path.
const QString Host = QStringLiteral("testhost");
// Every file outside the share holds this in its content, and one also holds it in its name.
const QByteArray OutsideMark = "OUTSIDE";

// Every text a reply carries, names included, as one string to search.
void flatten(const QVariant &value, QByteArray &out)
{
    switch (value.userType()) {
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
            out += it.key().toUtf8() + '=';
            flatten(it.value(), out);
        }
        break;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            out += it.key().toUtf8() + '=';
            flatten(it.value(), out);
        }
        break;
    }
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList())
            flatten(item, out);
        break;
    case QMetaType::QByteArray:
        out += value.toByteArray();
        break;
    default:
        out += value.toString().toUtf8();
        break;
    }
    out += '\n';
}

// Params, then each attribute as "name=value", then the raw data; the reply's text is left out.
QByteArray everything(const LinkMessage &reply)
{
    QByteArray out;
    flatten(reply.params(), out);
    const LinkAttributes attributes = reply.attributes();
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        out += it.key().toUtf8() + '=';
        flatten(it.value(), out);
    }
    out += reply.data();
    return out;
}

// Every entry below `folder` (links not followed) with the hash of each file's content.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray value = info.isSymLink() ? "link " + QFile::encodeName(info.symLinkTarget()) : QByteArray("dir");
        if (!info.isSymLink() && info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                value = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
        result.insert(path.mid(folder.size()), value);
    }
    return result;
}

} // namespace

// Through the real worker: no request reaches outside its share, even while another process
// swaps the share's entries for links that lead out, and no special file (FIFO, socket)
// holds the worker up.
class tst_WorkerContainment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void specialFilesNeverBlock_data();
    void specialFilesNeverBlock();
    void swappedEntriesNeverLeadOut_data();
    void swappedEntriesNeverLeadOut();

private:
    void startWorker();
    void stopWorker();
    // Paths are relative to the share, e.g. "notes.txt" gives "/testhost/docs/notes.txt", and ""
    // names the share top.
    QString remote(const QString &relative) const
    {
        return QStringLiteral("/") + Host + QStringLiteral("/docs/") + relative;
    }
    // As the relay's request, but woken by the reply itself rather than by polling: thousands
    // of requests in a row.
    std::unique_ptr<LinkMessage> quickRequest(int type, const QVariantHash &params, const QByteArray &data);
    // The reply, or null when none came; a worker stuck on a FIFO is freed (and null returned).
    std::unique_ptr<LinkMessage> requestFreeing(int type, const QVariantHash &params, const QStringList &fifos);

    // Lives for the whole case; each test starts and stops its own worker through it.
    std::unique_ptr<RelayEnd> m_relay;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    QThread *m_thread = nullptr;
    KestromFileWorker *m_worker = nullptr;
};

void tst_WorkerContainment::initTestCase()
{
    // Test mode points the standard locations at test folders for the whole run.
    QStandardPaths::setTestModeEnabled(true);
    m_relay = std::make_unique<RelayEnd>();
    QVERIFY(m_relay->isReady());
}

void tst_WorkerContainment::init()
{
    m_tree = std::make_unique<TempTree>();
    // Each test gets a new tree, so FIFOs and swap links from an earlier row are gone.
    QVERIFY(m_tree->isValid());
    m_tree->addDir(QStringLiteral("docs"));
    m_tree->addDir(QStringLiteral("www"));
    m_tree->addDir(QStringLiteral("theme"));
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    // "docs" is the host's only share; outside folders of the tree are what the containment test
    // must never reach.
    m_host->addShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
    startWorker();
}

void tst_WorkerContainment::cleanup()
{
    stopWorker();
    m_relay->dropLink();
    m_host.reset();
    m_tree.reset();
}

void tst_WorkerContainment::startWorker()
{
    // The worker is given a raw pointer to m_host, so cleanup stops it before resetting the host.
    m_thread = m_relay->startWorker(m_host.get(), &m_worker);
    QVERIFY(m_relay->waitForLink());
}

void tst_WorkerContainment::stopWorker()
{
    QVERIFY(RelayEnd::stopWorker(m_thread, m_worker));
}

// Null when the send fails. When no reply is stored yet, a local event loop runs until the socket
// delivers a message, disconnects, or 30 seconds pass; nextReply(0) then takes a stored reply
// without waiting, or gives null.
std::unique_ptr<LinkMessage> tst_WorkerContainment::quickRequest(int type, const QVariantHash &params,
                                                                 const QByteArray &data)
{
    if (!m_relay->send(type, params, data))
        return nullptr;
    // When a reply is already stored, its signal has already fired, so waiting for another would
    // only end at the 30-second guard.
    if (m_relay->pendingReplies() == 0 && m_relay->link()) {
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Queued: the relay's own handler, connected first, has stored the reply by then.
        connect(m_relay->link(), &LinkSocket::newMessage, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        connect(m_relay->link(), &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
        // Bounds the wait when the worker never answers, so the race ends with a null reply rather
        // than hanging.
        guard.start(30000);
        loop.exec();
    }
    return m_relay->nextReply(0);
}

// After a first 30-second wait, up to 20 rounds each open both ends of every FIFO without blocking
// and wait 500 ms more; an open for writing without a reader fails, which the fd check skips. Each
// round closes its ends again. Once the worker had to be freed, null is returned even if a reply
// then came, so the test reports it as blocked.
std::unique_ptr<LinkMessage> tst_WorkerContainment::requestFreeing(int type, const QVariantHash &params,
                                                                   const QStringList &fifos)
{
    if (!m_relay->send(type, params))
        return nullptr;
    // Generous: a worker that answers at all answers in milliseconds.
    std::unique_ptr<LinkMessage> reply = m_relay->nextReply(30000);
    if (reply)
        return reply;
    // Stuck in an open of a FIFO: the other end frees it, so that the test can end.
    for (int round = 0; round < 20 && !reply; ++round) {
        QList<int> ends;
        for (const QString &fifo : fifos) {
            const QByteArray native = QFile::encodeName(fifo);
            for (const int mode : {O_WRONLY, O_RDONLY}) {
                const int fd = ::open(native.constData(), mode | O_NONBLOCK);
                if (fd >= 0)
                    ends.append(fd);
            }
        }
        reply = m_relay->nextReply(500);
        for (const int fd : ends)
            ::close(fd);
    }
    return nullptr;
}

void tst_WorkerContainment::specialFilesNeverBlock_data()
{
    // FIFOs and regular files made under docs before the request, and what its answer must be.
    QTest::addColumn<QStringList>("fifos");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantHash>("params");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");

    const int open = LinkMessage::FileOpen;
    const int info = LinkMessage::FileInfo;
    const int ok = LinkMessage::OK;
    const int cant = LinkMessage::CantHandle;
    const QString id = QStringLiteral("ID");
    const QString filePath = QStringLiteral("filePath");
    const QString fullpath = QStringLiteral("fullpath");
    auto p = [](std::initializer_list<std::pair<QString, QVariant>> list) { return QVariantHash(list); };

    // Refusals here name the path relative to the share, not the remote path that was asked.
    QTest::newRow("FIFO named like a text file, read")
        << QStringList{"notes.txt"} << QStringList{} << open
        << p({{filePath, remote("notes.txt")}, {id, "a"}, {"read", true}}) << cant << "Can't open: notes.txt";
    QTest::newRow("FIFO named like a text file, written")
        << QStringList{"notes.txt"} << QStringList{} << open
        << p({{filePath, remote("notes.txt")}, {id, "a"}, {"write", true}}) << cant << "Can't open: notes.txt";
    // Information about a FIFO is answered without opening it.
    QTest::newRow("FIFO named like a text file, info")
        << QStringList{"notes.txt"} << QStringList{} << info << p({{fullpath, remote("notes.txt")}}) << ok << "";
    // The listing answers even though a readme sidecar, or a folder's Readme.md, is a FIFO.
    QTest::newRow("FIFO as readme sidecar, listing")
        << QStringList{"song.Readme.md"} << QStringList{"song.mp3"} << info
        << p({{fullpath, remote("")}, {"children", true}}) << ok << "";
    QTest::newRow("FIFO as folder readme, listing")
        << QStringList{"album/Readme.md"} << QStringList{"album/track.mp3"} << info
        << p({{fullpath, remote("")}, {"children", true}}) << ok << "";
    // The main file is served with OK while its readme or cover sidecar is a FIFO.
    QTest::newRow("FIFO as readme sidecar, readme query")
        << QStringList{"doc.Readme.md"} << QStringList{"doc.pdf"} << open
        << p({{filePath, remote("doc.pdf")}, {id, "a"}, {"read", true}, {"query", "readme"}}) << ok << "";
    QTest::newRow("FIFO as cover sidecar, cover query")
        << QStringList{"doc.cover.jpg"} << QStringList{"doc.pdf"} << open
        << p({{filePath, remote("doc.pdf")}, {id, "a"}, {"read", true}, {"query", "cover"}}) << ok << "";
    // A FIFO with a picture's or the theme's name is refused for icon and css queries as for a
    // plain read.
    QTest::newRow("FIFO named like a picture, icon query")
        << QStringList{"pic.jpg"} << QStringList{} << open
        << p({{filePath, remote("pic.jpg")}, {id, "a"}, {"read", true}, {"query", "getIcon=64"}}) << cant
        << "Can't open: pic.jpg";
    QTest::newRow("FIFO named like the theme colours, css query")
        << QStringList{"colors"} << QStringList{} << open
        << p({{filePath, remote("colors")}, {id, "a"}, {"read", true}, {"query", "css"}}) << cant
        << "Can't open: colors";
}

void tst_WorkerContainment::specialFilesNeverBlock()
{
    QFETCH(QStringList, fifos);
    QFETCH(QStringList, files);
    QFETCH(int, type);
    QFETCH(QVariantHash, params);
    QFETCH(int, result);
    QFETCH(QString, text);

    QStringList fifoPaths;
    // Regular files are written first, so a FIFO can sit beside them or in their folder.
    for (const QString &file : files)
        m_tree->addFile(QStringLiteral("docs/") + file, "content");
    for (const QString &fifo : fifos) {
        const QString path = m_tree->filePath(QStringLiteral("docs/") + fifo);
        // The FIFO's folder is made first when it is nested, as for "album/Readme.md"; mkfifo must
        // succeed or the row tests nothing.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        fifoPaths.append(path);
    }
    const auto reply = requestFreeing(type, params, fifoPaths);
    QVERIFY2(reply, "the worker blocked on a FIFO");
    QCOMPARE(int(reply->result()), result);
    // The text is compared only for refusals.
    if (result != LinkMessage::OK)
        QCOMPARE(reply->text(), text);
    // The worker still answers.
    const auto ping = m_relay->request(LinkMessage::Ping, {});
    QVERIFY(ping);
}

void tst_WorkerContainment::swappedEntriesNeverLeadOut_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("mode");
    // Four modes for each of the two ways names are resolved: eight rows, named "mode, how".
    for (const bool kernel : {true, false}) {
        const char *how = kernel ? "names resolved by the kernel" : "names resolved step by step";
        for (const char *mode : {"content", "copy", "move", "rename"})
            QTest::addRow("%s, %s", mode, how) << kernel << QString::fromLatin1(mode);
    }
}

// Another process flips a file and a folder of the share to links that lead out, as fast as it
// can, while the worker opens, reads, lists and writes them: nothing outside is ever listed,
// read or written.
void tst_WorkerContainment::swappedEntriesNeverLeadOut()
{
    QFETCH(bool, kernel);
    QFETCH(QString, mode);
    // The resolution mode is global; the scope guard restores it on every exit, including a failed
    // check.
    const bool kernelBefore = BeneathOpener::kernelResolution();
    if (kernel && !kernelBefore)
        QSKIP("The kernel does not resolve names beneath a folder");
    BeneathOpener::setKernelResolution(kernel);
    const auto restore = qScopeGuard([kernelBefore] { BeneathOpener::setKernelResolution(kernelBefore); });
    TempTree &t = *m_tree;
    // Each outside name mirrors a name the requests use inside: inside.txt and victim-file are
    // read, new-N.txt and made are written, made or removed.
    t.addFile(QStringLiteral("outside/secret.txt"), OutsideMark + " secret content\n");
    t.addFile(QStringLiteral("outside/inside.txt"), OutsideMark + " title line\nsecond line\n");
    t.addFile(QStringLiteral("outside/") + QString::fromLatin1(OutsideMark) + QStringLiteral("-marker.md"),
              OutsideMark + " marker\n");
    t.addFile(QStringLiteral("outside/victim-file"), OutsideMark + " file of the same name\n");
    // Names the requests below write, make and remove in the folder: a request that went
    // through the swapped folder would change these.
    for (int i = 0; i < 4; ++i)
        t.addFile(QStringLiteral("outside/new-%1.txt").arg(i), OutsideMark + " same name\n");
    t.addFile(QStringLiteral("outside/made/keep.txt"), OutsideMark + " in a folder of the same name\n");
    t.addFile(QStringLiteral("docs/victim-file"), "inside file\n");
    t.addFile(QStringLiteral("docs/victim-dir/inside.txt"), "inside text\n");
    // Copies, moves and renames go between the swapped folder and this one, which stays.
    t.addFile(QStringLiteral("docs/stable/source.txt"), "inside source\n");
    // Absolute links to the outside file and folder; the flipper exchanges them with victim-file
    // and victim-dir.
    t.addLink(QStringLiteral("docs/.swap-file"), t.filePath(QStringLiteral("outside/secret.txt")));
    t.addLink(QStringLiteral("docs/.swap-dir"), t.filePath(QStringLiteral("outside")));
    const QString outside = t.filePath(QStringLiteral("outside"));
    // Taken before the race starts, so any change the worker made outside shows in the final
    // comparison.
    const QMap<QString, QByteArray> before = snapshot(outside);

    NameFlipper flipper(t.filePath(QStringLiteral("docs/victim-file")), t.filePath(QStringLiteral("docs/.swap-file")),
                        t.filePath(QStringLiteral("docs/victim-dir")), t.filePath(QStringLiteral("docs/.swap-dir")));
    if (!flipper.canExchange())
        QSKIP("The file system cannot exchange two names at once");
    QVERIFY(flipper.start());

    const auto send = [this](int type, const QVariantHash &params, const QByteArray &data = QByteArray()) {
        return quickRequest(type, params, data);
    };
    int requests = 0;
    int succeeded = 0;
    int readsInside = 0;
    int writes = 0;
    int listings = 0;
    int leaks = 0;
    QByteArray firstLeak;
    // Counts every request and every OK answer, keeps the first 300 bytes of the first reply that
    // shows OutsideMark, and returns true only for OK.
    const auto check = [&](const std::unique_ptr<LinkMessage> &reply) {
        ++requests;
        if (!reply)
            return false;
        const QByteArray text = everything(*reply);
        if (text.contains(OutsideMark)) {
            if (!leaks++)
                firstLeak = text.left(300);
        }
        const bool ok = int(reply->result()) == LinkMessage::OK;
        succeeded += ok;
        return ok;
    };
    const QString id = QStringLiteral("ID");
    const QString filePath = QStringLiteral("filePath");
    const QString stable = t.filePath(QStringLiteral("docs/stable"));
    // Becomes false at the first tracked request with no reply, which ends the rounds early and
    // fails the test.
    bool answered = true;
    // What a copy or move brought into the folder that stays: never anything from outside.
    const auto broughtOut = [&](const QString &relative) {
        const QString path = stable + QLatin1Char('/') + relative;
        QStringList files{path};
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        for (const QString &item : qAsConst(files)) {
            QFile file(item);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(OutsideMark)) {
                if (!leaks++)
                    firstLeak = "outside content in " + QFile::encodeName(item);
                return;
            }
        }
    };
    // Rename names its destination with "newName", copy and move with "destPath"; either way the
    // reply is checked and a missing one clears answered.
    const auto transfer = [&](int type, const QString &from, const QString &to) {
        const QString key = type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath");
        auto reply = send(type, {{filePath, remote(from)}, {key, remote(to)}});
        answered = answered && reply;
        return check(reply);
    };
    int transfers = 0;
    const int Rounds = 800;
    for (int round = 0; round < Rounds && answered; ++round) {
        // Cycles new-0.txt to new-3.txt, all of which exist outside.
        const QString name = QStringLiteral("victim-dir/new-%1.txt").arg(round % 4);
        if (mode == QLatin1String("copy")) {
            // Read through the swapped folder, and through the swapped file.
            transfers += transfer(LinkMessage::Copy, QStringLiteral("victim-dir/inside.txt"),
                                  QStringLiteral("stable/copy.txt"));
            broughtOut(QStringLiteral("copy.txt"));
            transfers += transfer(LinkMessage::Copy, QStringLiteral("victim-file"), QStringLiteral("stable/copy2.txt"));
            broughtOut(QStringLiteral("copy2.txt"));
            // Written through the swapped folder, over a name that is taken outside.
            transfers += transfer(LinkMessage::Copy, QStringLiteral("stable/source.txt"), name);
            // A whole folder, walked while it is swapped.
            if (transfer(LinkMessage::Copy, QStringLiteral("victim-dir"), QStringLiteral("stable/tree"))) {
                ++transfers;
                broughtOut(QStringLiteral("tree"));
            }
            QDir(stable + QStringLiteral("/tree")).removeRecursively();
            continue;
        }
        if (mode == QLatin1String("move") || mode == QLatin1String("rename")) {
            const int type = mode == QLatin1String("move") ? LinkMessage::Move : LinkMessage::Rename;
            // Into the swapped folder and back out again; a step that went through the link
            // would take or leave a file outside.
            t.addFile(QStringLiteral("docs/stable/moving.txt"), "inside moving\n");
            if (transfer(type, QStringLiteral("stable/moving.txt"), name)) {
                ++transfers;
                if (transfer(type, name, QStringLiteral("stable/moved.txt"))) {
                    ++transfers;
                    broughtOut(QStringLiteral("moved.txt"));
                }
            }
            // Out of the swapped folder, with a name that is taken outside.
            transfers += transfer(type, QStringLiteral("victim-dir/new-%1.txt").arg((round + 1) % 4),
                                  QStringLiteral("stable/out.txt"));
            broughtOut(QStringLiteral("out.txt"));
            // Clearing the stable folder means the next round's broughtOut only sees what that
            // round moved there.
            QFile::remove(stable + QStringLiteral("/moved.txt"));
            QFile::remove(stable + QStringLiteral("/out.txt"));
            QFile::remove(stable + QStringLiteral("/moving.txt"));
            continue;
        }
        // Reads of the file and of a file in the folder.
        for (const QString &target : {QStringLiteral("victim-file"), QStringLiteral("victim-dir/inside.txt")}) {
            // Reads only follow an open that succeeded, and the ID is closed after each read.
            auto reply = send(LinkMessage::FileOpen, {{filePath, remote(target)}, {id, "r"}, {"read", true}});
            answered = answered && reply;
            if (check(reply)) {
                const auto read = send(LinkMessage::FileRead, {{id, "r"}, {"pos", 0}});
                if (check(read) && read->data().startsWith("inside"))
                    ++readsInside;
                check(send(LinkMessage::FileClose, {{id, "r"}}));
            }
        }
        // The folder listed, and the text file's title.
        const auto listing = send(LinkMessage::FileInfo, {{"fullpath", remote("victim-dir")}, {"children", true}});
        if (check(listing) && listing->attributes().contains(QStringLiteral("inside.txt")))
            ++listings;
        check(send(LinkMessage::FileInfo, {{"fullpath", remote("victim-dir/inside.txt")}}));
        // Writes into the folder and over the file.
        for (const QString &target : {name, QStringLiteral("victim-file")}) {
            auto reply = send(LinkMessage::FileOpen,
                              {{filePath, remote(target)}, {id, "w"}, {"write", true}, {"truncate", true}});
            answered = answered && reply;
            if (check(reply)) {
                writes += check(send(LinkMessage::FileWrite, {{id, "w"}}, "inside again\n"));
                check(send(LinkMessage::FileClose, {{id, "w"}}));
            }
        }
        check(send(LinkMessage::Remove, {{filePath, remote(name)}}));
        check(send(LinkMessage::MkDir, {{filePath, remote("victim-dir/made")}}));
        // "forced" removes the made folder even if something was left in it.
        check(send(LinkMessage::Remove, {{filePath, remote("victim-dir/made")}, {"forced", true}}));
    }
    // Stopped before the counts and the snapshot are checked, so the outside no longer changes
    // under them.
    flipper.stop();

    qInfo("%d requests, %d answered OK: %d reads, %d writes, %d listings inside", requests, succeeded, readsInside,
          writes, listings);
    QVERIFY2(answered, "a request got no reply");
    if (mode == QLatin1String("content")) {
        // All requests answered give at least nine per round in content mode, more than 5000 in
        // 800 rounds; move and rename make at least two transfers per round and copy four, which
        // the 2 * Rounds check covers.
        QVERIFY(requests >= 5000);
        // Not a test of refusals alone: the items were reached while they were inside.
        QVERIFY(readsInside > 0);
        QVERIFY(writes > 0);
        QVERIFY(listings > 0);
    } else {
        qInfo("%d transfers done", transfers);
        QVERIFY(requests >= 2 * Rounds);
        QVERIFY(transfers > 0);
    }
    QVERIFY2(leaks == 0, qPrintable(QStringLiteral("%1 of %2 requests showed or brought in outside content, first: %3")
                                         .arg(leaks)
                                         .arg(requests)
                                         .arg(QString::fromUtf8(firstLeak))));
    // The outside, links of the share included, exactly as it was.
    QMap<QString, QByteArray> after = snapshot(outside);
    // Any entry outside written, removed, replaced or relinked during the race makes the two maps
    // differ.
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(tst_WorkerContainment)
#include "tst_workercontainment.moc"
