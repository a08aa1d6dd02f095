/*
 * Tests that the node cache behind HostResource drops nodes nothing needs under a byte budget
 * without changing what requests see. It also checks that nodes pinned by an open handle, a public
 * link or a live instance stay, and that a slow disk read does not block other requests. init()
 * builds a fresh share for each test: twelve folders, each with a sub folder of eight text files
 * plus an mp3 and its readme sidecar, and a second share "other". cleanup() clears the read hook
 * and resets the budget so no test leaks its settings. walkAll() is the shared driver that fills
 * the cache or, under a small budget, makes it trim; answerFor() reduces an item to a comparable
 * hash of attributes, etag and listing.
 */
#include "hostresource.h"
#include "localdb.h"
#include "localfilebackend.h"
#include "nodecache.h"
#include "resourcekeys.h"
#include "temptree.h"
#include "threadjoin.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

// The tree's node cache with a budget so small that every node nothing needs is dropped at once,
// and the tree lock while the disk is slow.
class TestNodeCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void answersSameAfterDrop_data();
    void answersSameAfterDrop();
    void listingKeepsMemoryBounded();
    void readThroughHandleWhileDropping();
    void neededNodesStay_data();
    void neededNodesStay();
    void concurrentRequestsWhileDropping();
    void slowDiskDoesNotStallOtherRequests();

private:
    // Called from init, so every test function and every data row starts from a host and tree of
    // its own.
    void makeShare();
    // What a request sees of an item: its attributes and, for a folder, its listing.
    QVariantHash answerFor(const QStringList &parts);
    // Walks every folder of the share once, which drops whatever the budget does not allow.
    void walkAll();

    // Holds the database opened once in initTestCase for the whole run; unlike m_tree it is not
    // rebuilt per test.
    TempTree m_data;
    // Rebuilt per test, so files one test adds, such as the slow folder, never reach the next.
    std::unique_ptr<TempTree> m_tree;
    // Reset before m_tree in cleanup, so the host goes before the tree it reads from.
    std::unique_ptr<HostResource> m_host;
};

namespace {

// With these counts each walkAll pass opens 12 × 2 = 24 folders and 12 × 8 = 96 files.
const int folderCount = 12;
const int filesPerFolder = 8;

QString folderName(int folder)
{
    return QStringLiteral("d%1").arg(folder);
}

QString fileName(int file)
{
    return QStringLiteral("f%1.txt").arg(file);
}

QByteArray contentOf(int folder, int file)
{
    // Content differs per folder and file (folder 1, file 3 gives "title 1/3\nbody\n"), so a read
    // served from the wrong node is caught.
    return QByteArray("title ") + QByteArray::number(folder) + '/' + QByteArray::number(file) + "\nbody\n";
}

// Instances are the caller's; the host itself is not.
void release(CloudResource *resource, HostResource *host)
{
    // A null result is skipped, and the host is left to the unique_ptr that owns it.
    if (resource && resource != host)
        delete resource;
}

} // namespace

void TestNodeCache::initTestCase()
{
    // Test mode keeps standard paths apart from the user's own before the database is opened.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_data.isValid());
    QVERIFY(LocalDB::instance()->openDatabase(m_data.path()));
}

void TestNodeCache::init()
{
    // Set before makeShare so the share is always built under the default budget, whatever the
    // previous test chose.
    NodeCache::setBudget(NodeCache::DefaultBudget);
    makeShare();
}

void TestNodeCache::cleanup()
{
    // The hook in slowDiskDoesNotStallOtherRequests captures that test's locals by reference, so
    // it must be cleared before any later read can call it.
    LocalFileBackend::setReadHook(nullptr);
    m_host.reset();
    m_tree.reset();
    NodeCache::setBudget(NodeCache::DefaultBudget);
}

void TestNodeCache::makeShare()
{
    m_tree = std::make_unique<TempTree>();
    for (int d = 0; d < folderCount; ++d) {
        for (int f = 0; f < filesPerFolder; ++f)
            m_tree->addFile(QStringLiteral("share/%1/sub/%2").arg(folderName(d), fileName(f)), contentOf(d, f));
        // Each folder's song.mp3 has a song.Readme.md beside it, which gives the sidecar row in
        // answersSameAfterDrop.
        m_tree->addFile(QStringLiteral("share/%1/song.mp3").arg(folderName(d)), QByteArray("ID3"));
        m_tree->addFile(QStringLiteral("share/%1/song.Readme.md").arg(folderName(d)), QByteArray("Song title\nabout\n"));
    }
    // A second share lets tests check that both tops stay and that another share answers while
    // this one is busy.
    m_tree->addFile(QStringLiteral("other/x.txt"), QByteArray("x"));
    m_host = std::make_unique<HostResource>(QStringLiteral("box"), m_tree->addDir(QStringLiteral("docs")),
                                            QStringLiteral("/nonexistent"));
    m_host->addShare(QStringLiteral("share"), m_tree->filePath(QStringLiteral("share")));
    m_host->addShare(QStringLiteral("other"), m_tree->filePath(QStringLiteral("other")));
}

QVariantHash TestNodeCache::answerFor(const QStringList &parts)
{
    // Opens an instance the way a request does; an item that cannot be opened yields an empty
    // hash.
    CloudResource *item = m_host->openInstance(parts, QString(), false);
    QVariantHash answer;
    if (!item)
        return answer;
    AttributeMap attributes = item->attributes();
    // Dates of reading and the free space of the volume move with every look (other programs
    // write to it); they are not what a cache keeps.
    for (const char *live : {"lastReadDate", "bytesAvailable", "bytesFree", "bytesUsed"})
        attributes.remove(QLatin1String(live));
    // Attributes are nested as one hash so the whole answer compares with a single QCOMPARE.
    answer.insert(QStringLiteral("attributes"), QVariant::fromValue(QVariantHash(attributes)));
    answer.insert(QStringLiteral("etag"), item->etag());
    if (item->isDir()) {
        QVariantHash listing;
        const ChildAttributes children = item->childrenAttributes();
        for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
            QVariantHash entry = it.value();
            // Listing entries carry a read date of their own, removed for the same reason as
            // above.
            entry.remove(QStringLiteral("lastReadDate"));
            listing.insert(it.key(), entry);
        }
        answer.insert(QStringLiteral("listing"), listing);
    }
    // Released only once every value has been copied out of the item.
    release(item, m_host.get());
    return answer;
}

void TestNodeCache::walkAll()
{
    for (int d = 0; d < folderCount; ++d) {
        // Both the folder and its sub folder are asked for children's attributes and names, so
        // both listing paths run under the budget.
        for (const QStringList &parts : {QStringList{QStringLiteral("share"), folderName(d)},
                                         QStringList{QStringLiteral("share"), folderName(d), QStringLiteral("sub")}}) {
            CloudResource *folder = m_host->openInstance(parts, QString(), false);
            QVERIFY(folder);
            folder->childrenAttributes();
            folder->childNames();
            release(folder, m_host.get());
        }
        for (int f = 0; f < filesPerFolder; ++f) {
            CloudResource *file = m_host->openInstance(
                {QStringLiteral("share"), folderName(d), QStringLiteral("sub"), fileName(f)}, QString(), false);
            // A file missing here fails the walk itself, so a drop that loses a file shows before
            // any comparison.
            QVERIFY(file && file->exists());
            release(file, m_host.get());
        }
    }
}

void TestNodeCache::answersSameAfterDrop_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::newRow("share top") << QStringList{QStringLiteral("share")};
    QTest::newRow("folder") << QStringList{QStringLiteral("share"), QStringLiteral("d3")};
    QTest::newRow("nested folder") << QStringList{QStringLiteral("share"), QStringLiteral("d3"), QStringLiteral("sub")};
    QTest::newRow("text file (title from its first line)")
        << QStringList{QStringLiteral("share"), QStringLiteral("d3"), QStringLiteral("sub"), QStringLiteral("f2.txt")};
    QTest::newRow("file with a readme sidecar")
        << QStringList{QStringLiteral("share"), QStringLiteral("d5"), QStringLiteral("song.mp3")};
}

void TestNodeCache::answersSameAfterDrop()
{
    QFETCH(QStringList, parts);
    // Cached: the walk left a node for every folder and file.
    walkAll();
    const QVariantHash cached = answerFor(parts);
    // Equal answers from two cached looks show the filtering in answerFor removed everything that
    // moves between looks, so the later comparison tests only the cache.
    const QVariantHash cachedAgain = answerFor(parts);
    QCOMPARE(cachedAgain, cached);

    // Everything droppable dropped, then asked again: made anew from the disk.
    NodeCache::setBudget(0);
    // The first walk under budget 0 trims what the full cache held; counting from the second walk
    // shows that the nodes it made anew were dropped again.
    walkAll();
    const qint64 droppedBefore = NodeCache::dropped();
    walkAll();
    QVERIFY(NodeCache::dropped() > droppedBefore);
    const QVariantHash rebuilt = answerFor(parts);
    QCOMPARE(rebuilt, cached);
}

void TestNodeCache::listingKeepsMemoryBounded()
{
    walkAll();
    const int full = NodeCache::count();
    // Each folder has at least its dN and dN/sub nodes, so a full cache holds at least 12 × 2 =
    // 24.
    QVERIFY2(full >= folderCount * 2, qPrintable(QString::number(full)));

    NodeCache::setBudget(0);
    walkAll();
    walkAll();
    // Nothing holds a node between requests: all that stays is what the last walk still had
    // pinned when it trimmed, which is its own path.
    QVERIFY2(NodeCache::count() <= 4, qPrintable(QString::number(NodeCache::count())));
    // 16 KiB is a handful of pinned nodes, far below what the full walk left behind.
    QVERIFY(NodeCache::usage() < 16 * 1024);

    // A budget for a few nodes keeps about that many.
    const qint64 perNode = 2048;
    NodeCache::setBudget(10 * perNode);
    walkAll();
    QVERIFY2(NodeCache::usage() <= 10 * perNode + 8192, qPrintable(QString::number(NodeCache::usage())));
}

void TestNodeCache::readThroughHandleWhileDropping()
{
    NodeCache::setBudget(0);
    const QStringList parts{QStringLiteral("share"), QStringLiteral("d1"), QStringLiteral("sub"), QStringLiteral("f3.txt")};
    // The budget is 0 before the handle exists, so only pinning can keep these nodes.
    std::unique_ptr<CloudResource> handle(m_host->openInstance(parts, QString(), false));
    QVERIFY(handle && handle->isInstance());
    // A positive result is a file handle.
    QVERIFY(handle->open(QIODevice::ReadOnly) > 0);
    const QByteArray expected = contentOf(1, 3);
    // Reading "title " before the walk and the rest after it shows the handle keeps its position
    // while nodes around it are dropped.
    QCOMPARE(handle->read(6), expected.left(6));

    walkAll(); // would drop the file's folder nodes if the handle did not need them

    // The node the handle came from stays while it is open: found without being made again.
    const QStringList folder = parts.mid(0, 3);
    // With false nothing is created, so a hit means the folder node survived the walk.
    QVERIFY(m_host->findChild(folder, false));
    auto *local = dynamic_cast<LocalResource *>(handle.get());
    // source() must still point at the node the instance came from.
    QVERIFY(local && local->source());
    QCOMPARE(handle->read(1000), expected.mid(6));
    handle->close();
    handle.reset();

    // With the handle closed and deleted nothing pins the folder, so one walk at budget 0 drops
    // it.
    walkAll();
    // Released: now it may go like any other.
    QVERIFY(!m_host->findChild(folder, false));
}

void TestNodeCache::neededNodesStay_data()
{
    QTest::addColumn<QString>("need");
    QTest::newRow("public link") << QStringLiteral("link");
    QTest::newRow("instance of a folder") << QStringLiteral("folder instance");
    QTest::newRow("instance of a file") << QStringLiteral("file instance");
}

void TestNodeCache::neededNodesStay()
{
    QFETCH(QString, need);
    NodeCache::setBudget(0);
    const QStringList folder{QStringLiteral("share"), QStringLiteral("d7"), QStringLiteral("sub")};
    const QStringList file = folder + QStringList{QStringLiteral("f1.txt")};
    std::unique_ptr<CloudResource> instance;
    if (need == QLatin1String("link")) {
        // With true the node is made in the tree; the link is set on that cached node, not on an
        // instance, and that alone must pin it.
        CloudResource *node = m_host->findChild(file, true);
        QVERIFY(node && !node->isInstance());
        node->setAttributes({{QStringLiteral("link"), QStringLiteral("tok123")}});
    } else {
        instance.reset(m_host->openInstance(need == QLatin1String("file instance") ? file : folder, QString(), false));
        QVERIFY(instance);
    }

    // The first walk trims what was cached before; the second shows the pinned node outlives a
    // walk that makes and drops everything around it.
    walkAll();
    walkAll();

    if (need == QLatin1String("link")) {
        CloudResource *kept = m_host->findChild(file, false);
        QVERIFY2(kept, "a linked node was dropped");
        QCOMPARE(kept->publicLink(), QStringLiteral("tok123"));
    } else {
        // The node the instance was made from is still in the tree, and still its source.
        auto *local = dynamic_cast<LocalResource *>(instance.get());
        QVERIFY(local);
        QVERIFY2(local->source(), "the node of a live instance was dropped");
        // share/d7 lies on the path to the pinned node and must stay with it.
        QVERIFY(m_host->findChild(folder.mid(0, 2), false));
    }
    // The tops always stay.
    QVERIFY(m_host->findChild({QStringLiteral("share")}, false));
    QVERIFY(m_host->findChild({QStringLiteral("other")}, false));
    // Share tops and the host are never counted as droppable.
    QCOMPARE(m_host->childNames().size(), 2);
}

void TestNodeCache::concurrentRequestsWhileDropping()
{
    // 4096 bytes holds very few nodes, so the four request threads keep dropping each other's
    // nodes.
    NodeCache::setBudget(4096);
    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    const int rounds = 120;
    const auto requests = [&](int seed) {
        for (int i = 0; i < rounds; ++i) {
            // Steps of 5 and 3 plus the seed spread the threads over different paths; seed 2,
            // round 4 opens d10/sub/f6.txt, since 22 % 12 = 10 and 14 % 8 = 6.
            const int d = (i * 5 + seed) % folderCount;
            const int f = (i * 3 + seed) % filesPerFolder;
            std::unique_ptr<CloudResource> file(m_host->openInstance(
                {QStringLiteral("share"), folderName(d), QStringLiteral("sub"), fileName(f)}, QString(), false));
            // A failure is counted and skips the read, so reads also falls short of its expected
            // total.
            if (!file || !file->exists() || file->open(QIODevice::ReadOnly) <= 0) {
                ++wrong;
                continue;
            }
            if (file->read(1000) != contentOf(d, f))
                ++wrong;
            file->close();
            ++reads;
            std::unique_ptr<CloudResource> folder(
                m_host->openInstance({QStringLiteral("share"), folderName(d)}, QString(), false));
            if (!folder || !folder->childrenAttributes().contains(QStringLiteral("sub")))
                ++wrong;
            // With true the sub node is built into the tree again, adding to what the budget must
            // trim.
            m_host->findChild({QStringLiteral("share"), folderName(d), QStringLiteral("sub")}, true);
        }
    };
    // Runs until stop: removes and re-adds "other" and clears the host's children while requests
    // walk beneath them.
    const auto shareChanges = [&]() {
        for (int i = 0; !stop.load(); ++i) {
            m_host->removeShare(QStringLiteral("other"));
            m_host->addShare(QStringLiteral("other"), m_tree->filePath(QStringLiteral("other")));
            m_host->clearChildren();
            m_host->childrenAttributes();
            QThread::msleep(1);
        }
    };
    ThreadJoin join;
    QList<QThread *> threads;
    for (int t = 0; t < 4; ++t)
        threads.append(join.create(requests, t));
    QThread *changer = join.create(shareChanges);
    // The changer starts first so share changes are already running when requests begin.
    changer->start();
    for (QThread *thread : qAsConst(threads))
        thread->start();
    for (QThread *thread : qAsConst(threads))
        QVERIFY(thread->wait(120000));
    // Stopped only after every request thread ends, so share changes span the whole request phase.
    stop.store(true);
    QVERIFY(changer->wait(60000));
    // Four request threads plus the changer.
    QCOMPARE(join.finished(), 5);
    qDeleteAll(threads);
    delete changer;
    QCOMPARE(wrong.load(), 0);
    // Every round of every thread read its file: 4 × 120 = 480.
    QCOMPARE(reads.load(), 4 * rounds);
    // No drops would mean the run never exercised dropping at all.
    QVERIFY(NodeCache::dropped() > 0);
}

void TestNodeCache::slowDiskDoesNotStallOtherRequests()
{
    // Added to disk after the host was made, so the host has no node for it and must go to the
    // disk.
    m_tree->addFile(QStringLiteral("share/slow/item.txt"), QByteArray("slow"));
    // The first look at anything in "slow" waits until the test lets it go, as a disk that
    // hangs would.
    QSemaphore entered;
    QSemaphore release;
    LocalFileBackend::setReadHook([&](const QString &path) {
        if (path.contains(QLatin1String("/share/slow"))) {
            entered.release();
            // Waits at most 60 s, so the slow thread still ends if the test fails before releasing
            // it.
            release.tryAcquire(1, 60000);
        }
    });
    ThreadJoin join;
    QThread *slow = join.create([this] {
        std::unique_ptr<CloudResource> item(
            m_host->openInstance({QStringLiteral("share"), QStringLiteral("slow"), QStringLiteral("item.txt")},
                                 QString(), false));
    });
    slow->start();
    // From here the slow thread is inside the disk read and holds whatever the host locks around
    // it.
    QVERIFY(entered.tryAcquire(1, 30000));

    // Meanwhile other requests, in the same share and in another, are answered.
    std::atomic<bool> done{false};
    std::atomic<bool> sound{false};
    QThread *other = join.create([&] {
        std::unique_ptr<CloudResource> file(m_host->openInstance(
            {QStringLiteral("share"), QStringLiteral("d2"), QStringLiteral("sub"), QStringLiteral("f4.txt")}, QString(),
            false));
        std::unique_ptr<CloudResource> folder(m_host->openInstance({QStringLiteral("other")}, QString(), false));
        const ChildAttributes shares = m_host->childrenAttributes();
        // Two shares: the host's own listing must answer too while the slow read is inside
        // "share".
        sound.store(file && file->exists() && folder && folder->childrenAttributes().contains(QStringLiteral("x.txt")) &&
                    shares.size() == 2);
        done.store(true);
    });
    other->start();
    // 20 s is well under the hook's 60 s, so a request blocked behind the slow read times out
    // here.
    const bool answered = other->wait(20000);
    // 1000 permits so every later read under slow, not just the first, passes at once.
    release.release(1000);
    QVERIFY(slow->wait(90000));
    QVERIFY(other->wait(90000));
    QCOMPARE(join.finished(), 2);
    delete slow;
    delete other;
    // Checked only after both threads are joined, so a failure never leaves a thread running over
    // this test's locals.
    QVERIFY2(answered, "another request waited for the slow disk");
    QVERIFY(done.load());
    QVERIFY(sound.load());
}

QTEST_GUILESS_MAIN(TestNodeCache)
#include "tst_nodecache.moc"
