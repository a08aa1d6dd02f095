/*
 * Stress-tests one HostResource from three threads at once: two run the requests lambda, opening
 * files and folders under shares and listing the host and its "shared" folder, while the third
 * keeps removing and re-adding each share. Every read that succeeds must return exactly the bytes
 * its file was written with, and at least one read must succeed. A race that hands back another
 * file's data therefore fails the test, and so does one that leaves nothing readable. After the
 * threads join, the host must list exactly shareCount children again.
 */
#include "hostresource.h"
#include "localdb.h"
#include "temptree.h"

#include <QThread>
#include <QtTest>

#include <atomic>

// Two request threads resolve, open, read and list while a third adds and removes shares, the
// way file workers and the node's thread share one tree. Meant to run under ThreadSanitizer
// (-DKESTROM_SANITIZE_THREAD=ON) as well as in the ordinary build.
class TestResourceThreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requestsWhileSharesChange();

private:
    TempTree m_data;
};

void TestResourceThreads::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // The store belongs to the thread that first asks for it: this one, as in the service.
    QVERIFY(LocalDB::instance()->openDatabase(m_data.path()));
}

void TestResourceThreads::requestsWhileSharesChange()
{
    // Each share sN holds dir/f0.txt to dir/f4.txt, and each file's content is "content " plus its
    // number, so a reader can check the bytes from the file index alone.
    TempTree tree;
    const int shareCount = 4;
    for (int s = 0; s < shareCount; ++s) {
        for (int f = 0; f < 5; ++f)
            tree.addFile(QStringLiteral("s%1/dir/f%2.txt").arg(s).arg(f), QByteArray("content ") + QByteArray::number(f));
    }
    // Of the other two paths, one is an empty folder and one does not exist; the test works only
    // through the shares added below.
    HostResource host(QStringLiteral("box"), tree.addDir(QStringLiteral("docs")), QStringLiteral("/nonexistent"));
    for (int s = 0; s < shareCount; ++s)
        host.addShare(QStringLiteral("s%1").arg(s), tree.filePath(QStringLiteral("s%1").arg(s)));

    const int rounds = 150;
    std::atomic<int> reads{0};
    std::atomic<int> wrongContent{0};
    const auto requests = [&](int seed) {
        for (int i = 0; i < rounds; ++i) {
            // The seeds 1 and 2 keep the two request threads out of step: at i = 0 the first asks
            // for s1/dir/f1.txt and the second for s2/dir/f2.txt.
            const QString share = QStringLiteral("s%1").arg((i + seed) % shareCount);
            const int f = (i * 7 + seed) % 5;
            std::unique_ptr<CloudResource> file(
                host.openInstance({share, QStringLiteral("dir"), QStringLiteral("f%1.txt").arg(f)}, QString(), false));
            // While a share is being removed, opening can fail or return something that is not an
            // instance; such rounds just add no read.
            if (file && file->isInstance() && file->exists() && file->open(QIODevice::ReadOnly) > 0) {
                if (file->read(100) != QByteArray("content ") + QByteArray::number(f))
                    ++wrongContent;
                file->close();
                ++reads;
            } else if (file && !file->isInstance()) {
                file.release(); // the host itself: never deleted by a caller
            }
            std::unique_ptr<CloudResource> folder(host.openInstance({share, QStringLiteral("dir")}, QString(), false));
            if (folder && folder->isInstance()) {
                folder->childrenAttributes();
                folder->childNames();
            } else {
                folder.release();
            }
            host.childrenAttributes();
            host.attributes();
            std::unique_ptr<CloudResource> shared(host.openInstance({QStringLiteral("shared")}, QString(), false));
            if (shared)
                shared->childrenAttributes();
            // These results are discarded; the calls only have to run while shares change
            // underneath them.
            host.localPathFor({share, QStringLiteral("x")});
        }
    };
    const auto shareChanges = [&]() {
        for (int i = 0; i < rounds; ++i) {
            const QString name = QStringLiteral("s%1").arg(i % shareCount);
            // Each share vanishes and comes back between the readers' own steps, with lookups of
            // "shared" and path mapping run in the gap.
            host.removeShare(name);
            host.findChild({QStringLiteral("shared")}, false);
            host.addShare(name, tree.filePath(name));
            host.remotePathFor(tree.filePath(name + QStringLiteral("/dir")));
        }
    };

    std::unique_ptr<QThread> first(QThread::create(requests, 1));
    std::unique_ptr<QThread> second(QThread::create(requests, 2));
    std::unique_ptr<QThread> third(QThread::create(shareChanges));
    first->start();
    second->start();
    third->start();
    // A thread still running after 600000 ms (ten minutes) fails the test instead of hanging it.
    QVERIFY(first->wait(600000));
    QVERIFY(second->wait(600000));
    QVERIFY(third->wait(600000));
    QCOMPARE(wrongContent.load(), 0);
    QVERIFY(reads.load() > 0);
    // Each loop iteration ends with addShare, so every share removed is back by the end, which
    // gives four children again.
    QCOMPARE(host.childNames().size(), shareCount);
}

QTEST_GUILESS_MAIN(TestResourceThreads)
#include "tst_resourcethreads.moc"
