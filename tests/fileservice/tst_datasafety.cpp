/*
 * Runs requests through a real file worker against a real temporary folder and checks what changes
 * on disk. init builds the tree with the docs and music shares, a folder outside them and the
 * host, then starts a worker linked to one shared RelayEnd. Each table row gives entries to build,
 * folders to make read-only, a list of steps (requests with their expected replies) and the
 * changes expected. cases snapshots the tree, runs the steps and compares the result with the
 * starting snapshot plus those changes. The other tests mount a small tmpfs, or a loop ext4 image
 * inside one, to force full-disk and write-back failures. cleanup stops the worker before it
 * undoes the mounts, restores file modes and removes the tree.
 */
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "relayend.h"
#include "temptree.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Requests through the real worker on a real folder: for every case the folder before, the
// requests, the answers, and the folder after, compared entry by entry over the shares and
// the folders beside them, so that "nothing else changed" is checked, not assumed.

namespace {

// The first segment of every remote path the worker is sent.
const QString Host = QStringLiteral("testhost");

// One request and the reply it must get. The defaults expect OK with empty text.
struct Step
{
    // A LinkMessage type, stored as an int.
    int type = 0;
    QVariantHash params;
    // For FileWrite this is the payload sent; for FileRead it is the bytes the reply must carry.
    // runStep sends it only for writes.
    QByteArray data;
    int result = LinkMessage::OK;
    // The reply text, compared exactly; empty when the step succeeds.
    QString text;
    qint64 size = -1; // of an opened file, when checked
};
using Steps = QList<Step>;

// For example "docs/a.txt" becomes "/testhost/docs/a.txt".
QString remote(const QString &relative)
{
    return QStringLiteral("/") + Host + QStringLiteral("/") + relative;
}

const int Ok = LinkMessage::OK;
const int Cant = LinkMessage::CantHandle;

Step transfer(int type, const QString &from, const QString &to, bool succeeds)
{
    // A renamed item gets its new name as a full remote path under "newName"; copy and move use
    // "destPath".
    const char *verb = type == LinkMessage::Copy ? "copy" : type == LinkMessage::Move ? "move" : "rename";
    const QString key = type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath");
    Step step;
    step.type = type;
    step.params = {{QStringLiteral("filePath"), remote(from)}, {key, remote(to)}};
    step.result = succeeds ? Ok : Cant;
    if (!succeeds)
        step.text = QStringLiteral("Unable to %1 '%2' to '%3'").arg(QLatin1String(verb), remote(from), remote(to));
    return step;
}

Step removal(const QString &path, bool succeeds, bool forced = false)
{
    Step step;
    step.type = LinkMessage::Remove;
    step.params = {{QStringLiteral("filePath"), remote(path)}};
    // "forced" is sent only when asked for; otherwise the parameter is left out.
    if (forced)
        step.params.insert(QStringLiteral("forced"), true);
    step.result = succeeds ? Ok : Cant;
    if (!succeeds)
        step.text = QStringLiteral("Unable to delete: ") + remote(path);
    return step;
}

Step opening(const QString &id, const QString &path, const QStringList &flags, const QString &failure = QString(),
             qint64 size = -1)
{
    Step step;
    step.type = LinkMessage::FileOpen;
    step.params = {{QStringLiteral("filePath"), remote(path)}, {QStringLiteral("ID"), id}};
    // Each flag becomes a boolean parameter set to true; {"write", "truncate"} sends write=true
    // and truncate=true.
    for (const QString &flag : flags)
        step.params.insert(flag, true);
    // A non-empty failure text means CantHandle is expected. size is checked only when it is zero
    // or more.
    step.result = failure.isEmpty() ? Ok : Cant;
    step.text = failure;
    step.size = size;
    return step;
}

Step writing(const QString &id, const QByteArray &data, qint64 pos = -1, const QString &failure = QString())
{
    Step step;
    step.type = LinkMessage::FileWrite;
    step.params = {{QStringLiteral("ID"), id}};
    // With no "pos" the cases expect the write at the handle's current position: after a 4-byte
    // read, "ab" lands at offset 4.
    if (pos >= 0)
        step.params.insert(QStringLiteral("pos"), pos);
    step.data = data;
    step.result = failure.isEmpty() ? Ok : Cant;
    step.text = failure;
    return step;
}

Step reading(const QString &id, const QByteArray &expected, const QString &failure = QString())
{
    Step step;
    step.type = LinkMessage::FileRead;
    step.params = {{QStringLiteral("ID"), id}};
    // maxReadSize is sent only when content is expected. An empty expectation is used for reads
    // that must fail, where the data is not compared.
    if (!expected.isEmpty())
        step.params.insert(QStringLiteral("maxReadSize"), expected.size());
    step.data = expected;
    step.result = failure.isEmpty() ? Ok : Cant;
    step.text = failure;
    return step;
}

Step closing(const QString &id)
{
    Step step;
    step.type = LinkMessage::FileClose;
    step.params = {{QStringLiteral("ID"), id}};
    return step;
}

// Repeatable filler bytes: a xorshift32 state, where each byte is the low 8 bits of the state
// after one step.
QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The state must be odd and so never zero, because xorshift maps zero to zero forever. Seed 4,
    // for example, starts from 5.
    quint32 x = seed | 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

} // namespace

// Lets Steps be used as a QTest data column.
Q_DECLARE_METATYPE(Steps)

class tst_DataSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cases_data();
    void cases();

    void fullDiskTransfers_data();
    void fullDiskTransfers();
    void fullDiskWrites();
    void failedWriteBackFailsTheClose();

private:
    // Starts the worker for the current host and waits for its link to complete the handshake.
    void startWorker();
    void stopWorker();
    // Fills the temporary folder: "path=content" a file, "path/" a folder, "path->target" a
    // link ("@" in the target stands for the temporary folder's path).
    void build(const QStringList &entries);
    // Expected entries after the case: the snapshot before with `changes` applied, written
    // as for build(), plus "-path" for a path that is gone with everything below it.
    TreeSnapshot::Entries expectedAfter(const TreeSnapshot::Entries &before, const QStringList &changes) const;
    // Makes a folder or file of the tree read-only for everyone, this process included.
    bool makeReadOnly(const QString &relative);
    // Mounts a tmpfs of the given size (such as "4m") on a new folder and shares that folder under
    // the same name. Returns false where mounting is not allowed.
    bool mountSmallDisk(const QString &relative, const QString &size);
    // A share on a file system that takes every write and fails them only on their way to
    // its device: a roomy ext4 image in a tiny tmpfs.
    bool mountDelayedFailure(const QString &relative);
    // Sends one step and compares the reply with what the step expects.
    void runStep(const Step &step);

    // One relay for the whole run; each test gets a new worker, tree and host.
    std::unique_ptr<RelayEnd> m_relay;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    QThread *m_thread = nullptr;
    KestromFileWorker *m_worker = nullptr;
    // Mount points in the order they were made; cleanup detaches them newest first.
    QStringList m_mounts;
    // Paths made read-only by file mode instead of a mount; cleanup sets them back to 0755.
    QStringList m_readOnlyByMode;
};

void tst_DataSafety::initTestCase()
{
    // Standard paths point to test locations, so anything the code under test stores there stays
    // out of the user's folders.
    QStandardPaths::setTestModeEnabled(true);
    m_relay = std::make_unique<RelayEnd>();
    QVERIFY(m_relay->isReady());
}

void tst_DataSafety::init()
{
    m_tree = std::make_unique<TempTree>();
    QVERIFY(m_tree->isValid());
    for (const char *folder : {"docs", "music", "outside", "www", "theme"})
        m_tree->addDir(QLatin1String(folder));
    m_tree->addFile(QStringLiteral("outside/secret.txt"), "not shared");
    // www and theme are passed to HostResource along with the host name. Only docs and music are
    // added as shares here.
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    m_host->addShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
    m_host->addShare(QStringLiteral("music"), m_tree->filePath(QStringLiteral("music")));
    // The worker starts after the shares are added, so it serves them from its first request.
    startWorker();
}

void tst_DataSafety::cleanup()
{
    // The worker stops before the host it serves is destroyed and before the folders under it go
    // away.
    stopWorker();
    m_relay->dropLink();
    m_host.reset();
    // Newest first: the loop-mounted image is detached before the tmpfs that holds it. MNT_DETACH
    // lets the unmount go ahead even if something still has files open there.
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
    // A 0555 folder must get its write permission back before TempTree can delete what is inside
    // it.
    for (const QString &path : qAsConst(m_readOnlyByMode))
        ::chmod(QFile::encodeName(path).constData(), 0755);
    m_readOnlyByMode.clear();
    m_tree.reset();
}

void tst_DataSafety::startWorker()
{
    m_thread = m_relay->startWorker(m_host.get(), &m_worker);
    QVERIFY(m_relay->waitForLink());
}

void tst_DataSafety::stopWorker()
{
    // Takes the members by reference, so on success both m_thread and m_worker are set back to
    // null.
    QVERIFY(RelayEnd::stopWorker(m_thread, m_worker));
}

void tst_DataSafety::build(const QStringList &entries)
{
    for (const QString &entry : entries) {
        // The arrow is tested first, so a link whose target contains "=" is still built as a link.
        // Both tests require a non-empty name in front of the marker.
        const int arrow = entry.indexOf(QStringLiteral("->"));
        const int equals = entry.indexOf(QLatin1Char('='));
        if (arrow > 0) {
            QString target = entry.mid(arrow + 2);
            // For example "docs/f/out->@/outside/secret.txt" becomes a link to the absolute path
            // of outside/secret.txt in this tree.
            target.replace(QLatin1Char('@'), m_tree->path());
            m_tree->addLink(entry.left(arrow), target);
        } else if (equals > 0) {
            m_tree->addFile(entry.left(equals), entry.mid(equals + 1).toUtf8());
        } else {
            // Anything without a marker, such as "docs/ro/", is a folder and is passed on as
            // written.
            m_tree->addDir(entry);
        }
    }
}

TreeSnapshot::Entries tst_DataSafety::expectedAfter(const TreeSnapshot::Entries &before, const QStringList &changes) const
{
    TreeSnapshot::Entries expected = before;
    for (const QString &change : changes) {
        if (change.startsWith(QLatin1Char('-'))) {
            const QString gone = change.mid(1);
            for (auto it = expected.begin(); it != expected.end();) {
                // The slash check makes "-docs/f" remove docs/f and docs/f/x but leave docs/fx.
                if (it.key() == gone || it.key().startsWith(gone + QLatin1Char('/')))
                    it = expected.erase(it);
                else
                    ++it;
            }
            continue;
        }
        const int arrow = change.indexOf(QStringLiteral("->"));
        const int equals = change.indexOf(QLatin1Char('='));
        if (arrow > 0) {
            QString target = change.mid(arrow + 2);
            target.replace(QLatin1Char('@'), m_tree->path());
            // insert replaces an entry that is already there, so "docs/b.txt=new" overwrites the
            // old content of docs/b.txt.
            expected.insert(change.left(arrow), TreeSnapshot::linkEntry(target));
        } else if (equals > 0) {
            expected.insert(change.left(equals), TreeSnapshot::fileEntry(change.mid(equals + 1).toUtf8()));
        } else {
            QString folder = change;
            // Trailing slashes are removed so the key matches the snapshot's, for example
            // "docs/g/" becomes "docs/g".
            while (folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            expected.insert(folder, TreeSnapshot::dirEntry());
        }
    }
    return expected;
}

bool tst_DataSafety::makeReadOnly(const QString &relative)
{
    const QByteArray path = QFile::encodeName(m_tree->filePath(relative));
    // A read-only mount holds for root too, which file modes do not.
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0) {
        // The bind mount is recorded before the remount, so cleanup detaches it even if the
        // read-only remount fails.
        m_mounts.append(QFile::decodeName(path));
        return ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    // Root ignores the write bits of file modes, so chmod cannot stand in for the mount; returning
    // false makes the case skip.
    if (::geteuid() == 0)
        return false;
    m_readOnlyByMode.append(QFile::decodeName(path));
    // 0555 leaves read and search rights for everyone and removes write rights.
    return ::chmod(path.constData(), 0555) == 0;
}

bool tst_DataSafety::mountSmallDisk(const QString &relative, const QString &size)
{
    const QString path = m_tree->addDir(relative);
    // For example, size "4m" gives the options "size=4m,mode=0755".
    const QByteArray options = QByteArray("size=") + size.toLatin1() + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) != 0)
        return false;
    m_mounts.append(path);
    // The share is named after the folder, so remote paths such as "small/a.txt" reach the new
    // file system.
    m_host->addShare(relative, path);
    return true;
}

bool tst_DataSafety::mountDelayedFailure(const QString &relative)
{
    const QString backing = m_tree->addDir(relative + QStringLiteral("-backing"));
    // The backing store is only 3 MiB, while the image placed in it claims 64 MiB.
    if (::mount("tmpfs", QFile::encodeName(backing).constData(), "tmpfs", 0, "size=3m,mode=0755") != 0)
        return false;
    m_mounts.append(backing);
    const QString image = backing + QStringLiteral("/disk.img");
    QFile file(image);
    // Resizing extends the file without writing its blocks, so the 64 MiB image first takes almost
    // none of the 3 MiB.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(64 * 1024 * 1024))
        return false;
    file.close();
    // Succeeds only if the program exits normally with code 0 within 60 seconds.
    const auto run = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    // No journal and lazy tables: making the file system writes little to the small tmpfs.
    if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"),
                                           QStringLiteral("^has_journal"), QStringLiteral("-E"),
                                           QStringLiteral("lazy_itable_init=1"), image}))
        return false;
    // The loop mount sits inside the backing tmpfs. It is recorded after it, so cleanup unmounts
    // it first.
    const QString path = m_tree->addDir(relative);
    if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, path}))
        return false;
    m_mounts.append(path);
    // The file system reports plenty of free space, so writes are accepted into the cache. They
    // fail only when written back to the image, once the 3 MiB under it run out.
    m_host->addShare(relative, path);
    return true;
}

void tst_DataSafety::runStep(const Step &step)
{
    // Only a write carries data; for a read, step.data is the content the reply must match.
    const auto reply = m_relay->request(step.type, step.params, step.type == LinkMessage::FileWrite ? step.data : QByteArray());
    QVERIFY2(reply, "no reply");
    // The text is compared before the result, so a mismatch shows the worker's own message.
    QCOMPARE(reply->text(), step.text);
    QCOMPARE(int(reply->result()), step.result);
    if (step.type == LinkMessage::FileOpen && step.size >= 0)
        QCOMPARE(reply->params().value(QStringLiteral("size")).toLongLong(), step.size);
    if (step.type == LinkMessage::FileRead && step.result == Ok)
        QCOMPARE(reply->data(), step.data);
    if (step.type == LinkMessage::FileWrite && step.result == Ok)
        QCOMPARE(reply->params().value(QStringLiteral("bytesWritten")).toLongLong(), qint64(step.data.size()));
}

void tst_DataSafety::cases_data()
{
    // before and changes use the build() notation; readOnly lists paths for makeReadOnly; steps
    // run in order.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("readOnly");
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QStringList>("changes");

    const int copy = LinkMessage::Copy;
    const int move = LinkMessage::Move;
    const int rename = LinkMessage::Rename;
    // The empty list, used both for "nothing read-only" and for "nothing changes".
    const QStringList none;
    // Open failures name only the file, not its remote path, as in "Can't open: f.txt".
    const QString cantOpen = QStringLiteral("Can't open: ");

    // A source that is not there touches nothing, least of all what has its destination's name.
    QTest::newRow("copy of a missing file keeps the destination")
        << QStringList{"docs/dst.txt=precious", "docs/dst.cover.jpg=its cover"} << none
        << Steps{transfer(copy, "docs/gone.txt", "docs/dst.txt", false)} << none;
    QTest::newRow("move of a missing file keeps the destination")
        << QStringList{"docs/dst.txt=precious"} << none << Steps{transfer(move, "docs/gone.txt", "docs/dst.txt", false)}
        << none;
    QTest::newRow("rename of a missing file keeps the destination")
        << QStringList{"docs/dst.txt=precious"} << none
        << Steps{transfer(rename, "docs/gone.txt", "docs/dst.txt", false)} << none;
    // b's cover and Readme must stay even though a copy named b.mp3 was asked for.
    QTest::newRow("copy of a missing song keeps the other's sidecars")
        << QStringList{"docs/b.mp3=b", "docs/b.cover.jpg=b cover", "docs/b.Readme.md=b readme"} << none
        << Steps{transfer(copy, "docs/a.mp3", "docs/b.mp3", false)} << none;

    // Neighbours: replacing, onto itself, into itself, across shares, over folders, nowhere.
    QTest::newRow("copy replaces a file") << QStringList{"docs/a.txt=new", "docs/b.txt=old"} << none
                                          << Steps{transfer(copy, "docs/a.txt", "docs/b.txt", true)}
                                          << QStringList{"docs/b.txt=new"};
    QTest::newRow("move replaces a file") << QStringList{"docs/a.txt=new", "docs/b.txt=old"} << none
                                          << Steps{transfer(move, "docs/a.txt", "docs/b.txt", true)}
                                          << QStringList{"-docs/a.txt", "docs/b.txt=new"};
    // The same rows for each of the three operations, tagged for example "copy of a file onto
    // itself".
    for (int type : {copy, move, rename}) {
        const QByteArray kind = type == copy ? "copy" : type == move ? "move" : "rename";
        QTest::addRow("%s of a file onto itself", kind.constData())
            << QStringList{"docs/a.txt=same"} << none << Steps{transfer(type, "docs/a.txt", "docs/a.txt", false)} << none;
        QTest::addRow("%s of a folder onto itself", kind.constData())
            << QStringList{"docs/f/x=1"} << none << Steps{transfer(type, "docs/f", "docs/f", false)} << none;
        QTest::addRow("%s of a folder into its own subfolder", kind.constData())
            << QStringList{"docs/f/x=1", "docs/f/sub/"} << none
            << Steps{transfer(type, "docs/f", "docs/f/sub/f", false)} << none;
        QTest::addRow("%s of a file over a folder", kind.constData())
            << QStringList{"docs/a.txt=a", "docs/d/inner.txt=inner"} << none
            << Steps{transfer(type, "docs/a.txt", "docs/d", false)} << none;
        QTest::addRow("%s of a folder over a folder", kind.constData())
            << QStringList{"docs/f/x=new x", "docs/f/y=new y", "docs/d/x=old x", "docs/d/z=old z"} << none
            << Steps{transfer(type, "docs/f", "docs/d", false)} << none;
        QTest::addRow("%s of a folder over an empty folder", kind.constData())
            << QStringList{"docs/f/x=x", "docs/d/"} << none << Steps{transfer(type, "docs/f", "docs/d", false)} << none;
        QTest::addRow("%s of a folder over a file", kind.constData())
            << QStringList{"docs/f/x=x", "docs/d=a file"} << none << Steps{transfer(type, "docs/f", "docs/d", false)}
            << none;
        QTest::addRow("%s of a file into a missing folder", kind.constData())
            << QStringList{"docs/a.txt=a"} << none << Steps{transfer(type, "docs/a.txt", "docs/no/where/a.txt", false)}
            << none;
        QTest::addRow("%s of a folder into a missing folder", kind.constData())
            << QStringList{"docs/f/x=x"} << none << Steps{transfer(type, "docs/f", "docs/no/where/f", false)} << none;
        // Hidden entries must come along. A copy adds the g tree and keeps f; a move or a rename
        // also removes f.
        QTest::addRow("%s of a folder to a new name", kind.constData())
            << QStringList{"docs/f/x=x", "docs/f/.hidden=h"} << none << Steps{transfer(type, "docs/f", "docs/g", true)}
            << (type == copy ? QStringList{"docs/g/", "docs/g/x=x", "docs/g/.hidden=h"}
                             : QStringList{"-docs/f", "docs/g/", "docs/g/x=x", "docs/g/.hidden=h"});
        // Crossing from one share to another succeeds for a rename too, with the same result as a
        // move.
        QTest::addRow("%s of a file across shares", kind.constData())
            << QStringList{"docs/a.txt=a"} << none << Steps{transfer(type, "docs/a.txt", "music/b.txt", true)}
            << (type == copy ? QStringList{"music/b.txt=a"} : QStringList{"-docs/a.txt", "music/b.txt=a"});
        // Copy and move replace a file at the destination; a rename never takes another's place.
        QTest::addRow("%s of a file across shares over a file", kind.constData())
            << QStringList{"docs/a.txt=a", "music/a.txt=old"} << none
            << Steps{transfer(type, "docs/a.txt", "music/a.txt", type != rename)}
            << (type == copy     ? QStringList{"music/a.txt=a"}
                : type == move ? QStringList{"-docs/a.txt", "music/a.txt=a"}
                                 : QStringList());
    }

    // Share top folders stay where the user put them.
    QTest::newRow("move of a share into another share")
        << QStringList{"docs/a.txt=a"} << none << Steps{transfer(move, "docs", "music/docs", false)} << none;
    QTest::newRow("rename of a share into another share")
        << QStringList{"docs/a.txt=a"} << none << Steps{transfer(rename, "docs", "music/docs", false)} << none;
    QTest::newRow("rename of a share beside itself")
        << QStringList{"docs/a.txt=a"} << none << Steps{transfer(rename, "docs", "docs/inner", false)} << none;
    QTest::newRow("remove of a share") << QStringList{"docs/a.txt=a"} << none
                                       << Steps{removal("docs", false, true)} << none;
    // A share inside another share ("nested" rows share docs/top/inner as well).
    const QStringList nested{"docs/top/inner/x=x", "docs/top/other.txt=o"};
    QTest::newRow("nested: remove of the folder above a share")
        << nested << none << Steps{removal("docs/top", false, true)} << none;
    QTest::newRow("nested: remove of a share's folder through the outer share")
        << nested << none << Steps{removal("docs/top/inner", false, true)} << none;
    QTest::newRow("nested: move of the folder above a share")
        << nested << none << Steps{transfer(move, "docs/top", "music/top", false)} << none;
    QTest::newRow("nested: rename of a share's folder through the outer share")
        << nested << none << Steps{transfer(rename, "docs/top/inner", "docs/top/renamed", false)} << none;
    // A file next to the inner share may still be removed.
    QTest::newRow("nested: remove beside a share")
        << nested << none << Steps{removal("docs/top/other.txt", true)} << QStringList{"-docs/top/other.txt"};
    // Copying a share's folder is allowed and leaves the share itself in place.
    QTest::newRow("copy of a share into another share")
        << QStringList{"docs/a.txt=a"} << none << Steps{transfer(copy, "docs", "music/docs", true)}
        << QStringList{"music/docs/", "music/docs/a.txt=a"};

    // Sidecars follow only an item that has them to itself, and never land on a file.
    QTest::newRow("rename keeping the base name leaves another's cover")
        << QStringList{"docs/a.jpg=picture", "docs/a.mp3=song", "docs/a.cover.jpg=song cover"} << none
        << Steps{transfer(rename, "docs/a.jpg", "docs/a.png", true)} << QStringList{"-docs/a.jpg", "docs/a.png=picture"};
    QTest::newRow("remove leaves sidecars another item shares")
        << QStringList{"docs/a.pdf=pdf", "docs/a.mp3=song", "docs/a.Readme.md=readme", "docs/a.cover.jpg=cover"}
        << none << Steps{removal("docs/a.pdf", true)} << QStringList{"-docs/a.pdf"};
    // b.cover.jpg already exists, so a's cover is not copied over it.
    QTest::newRow("copy does not overwrite the destination's cover")
        << QStringList{"docs/a.mp3=a", "docs/a.cover.jpg=a cover", "docs/b.flac=b", "docs/b.cover.jpg=b cover"} << none
        << Steps{transfer(copy, "docs/a.mp3", "docs/b.mp3", true)} << QStringList{"docs/b.mp3=a"};
    QTest::newRow("remove of a missing song leaves another's sidecars")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover", "docs/song.Readme.md=readme"} << none
        << Steps{removal("docs/song.wav", false)} << none;
    QTest::newRow("remove of a song takes its own sidecars")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover", "docs/song.Readme.md=readme"} << none
        << Steps{removal("docs/song.mp3", true)}
        << QStringList{"-docs/song.mp3", "-docs/song.cover.jpg", "-docs/song.Readme.md"};
    QTest::newRow("move of a song takes its own sidecars")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover", "docs/song.Readme.md=readme", "music/"}
        << none << Steps{transfer(move, "docs/song.mp3", "music/tune.mp3", true)}
        << QStringList{"-docs/song.mp3", "-docs/song.cover.jpg", "-docs/song.Readme.md", "music/tune.mp3=song",
                       "music/tune.cover.jpg=cover", "music/tune.Readme.md=readme"};
    // tune.cover.jpg is already at the destination, so song.cover.jpg stays in docs and the
    // existing file keeps its content.
    QTest::newRow("move leaves a sidecar whose place is taken")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover", "music/tune.cover.jpg=taken"} << none
        << Steps{transfer(move, "docs/song.mp3", "music/tune.mp3", true)}
        << QStringList{"-docs/song.mp3", "music/tune.mp3=song"};
    // tune.flac already uses the base name tune, so the copy gets no cover.
    QTest::newRow("copy gives no cover to a name another item has")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover", "music/tune.flac=flac"} << none
        << Steps{transfer(copy, "docs/song.mp3", "music/tune.mp3", true)} << QStringList{"music/tune.mp3=song"};
    // The cover is copied, not moved: docs/A.cover.jpg is still in the expected tree.
    QTest::newRow("rename copies the item's own cover")
        << QStringList{"docs/A.mp3=song", "docs/A.cover.jpg=cover"} << none
        << Steps{transfer(rename, "docs/A.mp3", "docs/B.mp3", true)}
        << QStringList{"-docs/A.mp3", "docs/B.mp3=song", "docs/B.cover.jpg=cover"};

    // A folder moves whole: links as links, wherever they lead.
    const QStringList linked{"docs/f/a.txt=a", "docs/f/in->a.txt", "docs/f/out->@/outside/secret.txt",
                             "docs/f/dangling->nowhere", "docs/f/sub/b.txt=b", "docs/f/up->../f/sub"};
    QTest::newRow("move of a folder keeps its links")
        << linked << none << Steps{transfer(move, "docs/f", "docs/g", true)}
        << QStringList{"-docs/f", "docs/g/", "docs/g/a.txt=a", "docs/g/in->a.txt", "docs/g/out->@/outside/secret.txt",
                       "docs/g/dangling->nowhere", "docs/g/sub/", "docs/g/sub/b.txt=b", "docs/g/up->../f/sub"};
    QTest::newRow("rename of a folder keeps its links")
        << linked << none << Steps{transfer(rename, "docs/f", "music/g", true)}
        << QStringList{"-docs/f", "music/g/", "music/g/a.txt=a", "music/g/in->a.txt", "music/g/out->@/outside/secret.txt",
                       "music/g/dangling->nowhere", "music/g/sub/", "music/g/sub/b.txt=b", "music/g/up->../f/sub"};

    // The same across file systems ("small" is a disk of its own): a copy, then the source goes.
    QTest::newRow("disk: move of a folder keeps its links")
        << linked << none << Steps{transfer(move, "docs/f", "small/g", true)}
        << QStringList{"-docs/f", "small/g/", "small/g/a.txt=a", "small/g/in->a.txt", "small/g/out->@/outside/secret.txt",
                       "small/g/dangling->nowhere", "small/g/sub/", "small/g/sub/b.txt=b", "small/g/up->../f/sub"};
    QTest::newRow("disk: move of a file over a file")
        << QStringList{"docs/a.txt=new", "small/a.txt=old"} << none
        << Steps{transfer(move, "docs/a.txt", "small/a.txt", true)} << QStringList{"-docs/a.txt", "small/a.txt=new"};
    QTest::newRow("disk: move of a link")
        << QStringList{"docs/a.txt=a", "docs/l->@/docs/a.txt"} << none << Steps{transfer(move, "docs/l", "small/l", true)}
        << QStringList{"-docs/l", "small/l->@/docs/a.txt"};
    QTest::newRow("disk: move of a song takes its own sidecars")
        << QStringList{"docs/song.mp3=song", "docs/song.cover.jpg=cover"} << none
        << Steps{transfer(move, "docs/song.mp3", "small/song.mp3", true)}
        << QStringList{"-docs/song.mp3", "-docs/song.cover.jpg", "small/song.mp3=song", "small/song.cover.jpg=cover"};
    // The source cannot be removed, so nothing may stay at the destination either, not even on the
    // other disk.
    QTest::newRow("disk: move of a folder out of a read-only folder")
        << QStringList{"docs/ro/f/x=x", "docs/ro/f/sub/y=y"} << QStringList{"docs/ro"}
        << Steps{transfer(move, "docs/ro/f", "small/f", false)} << none;
    QTest::newRow("disk: move of a file out of a read-only folder over a file")
        << QStringList{"docs/ro/a.txt=a", "small/a.txt=old"} << QStringList{"docs/ro"}
        << Steps{transfer(move, "docs/ro/a.txt", "small/a.txt", false)} << none;
    QTest::newRow("disk: move of a folder over a folder")
        << QStringList{"docs/f/x=x", "small/f/y=y"} << none << Steps{transfer(move, "docs/f", "small/f", false)} << none;

    // Out of a folder nothing can be taken from, nothing moves and no copy stays behind.
    QTest::newRow("move of a folder out of a read-only folder")
        << QStringList{"docs/ro/f/x=x", "docs/ro/f/sub/y=y"} << QStringList{"docs/ro"}
        << Steps{transfer(move, "docs/ro/f", "docs/f", false)} << none;
    QTest::newRow("move of a file out of a read-only folder")
        << QStringList{"docs/ro/a.txt=a"} << QStringList{"docs/ro"} << Steps{transfer(move, "docs/ro/a.txt", "docs/a.txt", false)}
        << none;
    QTest::newRow("move of a file out of a read-only folder over a file")
        << QStringList{"docs/ro/a.txt=a", "docs/a.txt=old"} << QStringList{"docs/ro"}
        << Steps{transfer(move, "docs/ro/a.txt", "docs/a.txt", false)} << none;
    // Only reading is needed to copy, so copying out of a read-only folder succeeds.
    QTest::newRow("copy out of a read-only folder")
        << QStringList{"docs/ro/a.txt=a"} << QStringList{"docs/ro"} << Steps{transfer(copy, "docs/ro/a.txt", "docs/a.txt", true)}
        << QStringList{"docs/a.txt=a"};
    QTest::newRow("copy into a read-only folder")
        << QStringList{"docs/a.txt=new", "docs/ro/a.txt=old"} << QStringList{"docs/ro"}
        << Steps{transfer(copy, "docs/a.txt", "docs/ro/a.txt", false)} << none;

    // Open modes: what is asked, no more.
    const QString f = QStringLiteral("docs/f.txt");
    // A 10-byte file that the open-mode rows change.
    const QStringList ten{"docs/f.txt=0123456789"};
    // Opening for write neither truncates nor appends: the file reports size 10, and "ab" at
    // position 2 gives "01ab456789".
    QTest::newRow("write keeps what it does not overwrite")
        << ten << none << Steps{opening("w", f, {"write"}, QString(), 10), writing("w", "ab", 2), closing("w")}
        << QStringList{"docs/f.txt=01ab456789"};
    QTest::newRow("write at the start keeps the rest")
        << ten << none << Steps{opening("w", f, {"write"}), writing("w", "xy"), closing("w")}
        << QStringList{"docs/f.txt=xy23456789"};
    QTest::newRow("read and write keeps the rest")
        << ten << none
        << Steps{opening("w", f, {"read", "write"}), reading("w", "0123"), writing("w", "ab"), closing("w")}
        << QStringList{"docs/f.txt=0123ab6789"};
    // Truncate reports size 0 at open, and only the bytes written afterwards remain.
    QTest::newRow("write and truncate empties")
        << ten << none << Steps{opening("w", f, {"write", "truncate"}, QString(), 0), writing("w", "xy"), closing("w")}
        << QStringList{"docs/f.txt=xy"};
    // "docs/f.txt=" is an empty file, not a removed one.
    QTest::newRow("truncate alone empties") << ten << none
                                            << Steps{opening("w", f, {"truncate"}, QString(), 0), closing("w")}
                                            << QStringList{"docs/f.txt="};
    QTest::newRow("append adds at the end")
        << ten << none << Steps{opening("w", f, {"write", "append"}), writing("w", "xy"), closing("w")}
        << QStringList{"docs/f.txt=0123456789xy"};
    QTest::newRow("append alone adds at the end")
        << ten << none << Steps{opening("w", f, {"append"}), writing("w", "xy"), closing("w")}
        << QStringList{"docs/f.txt=0123456789xy"};
    // Five flag sets with four rows each, tagged by the joined flags, such as "write+truncate
    // creates a missing file".
    for (const QStringList &flags : {QStringList{"write"}, QStringList{"append"}, QStringList{"truncate"},
                                     QStringList{"write", "truncate"},
                                     QStringList{"read", "write"}}) {
        const QByteArray name = flags.join(QLatin1Char('+')).toLatin1();
        // Truncate alone and append alone also create the missing file and accept the write.
        QTest::addRow("%s creates a missing file", name.constData())
            << none << none << Steps{opening("w", f, flags), writing("w", "new"), closing("w")}
            << QStringList{"docs/f.txt=new"};
        QTest::addRow("%s on a file of a read-only folder", name.constData())
            << QStringList{"docs/ro/f.txt=0123456789"} << QStringList{"docs/ro"}
            << Steps{opening("w", "docs/ro/f.txt", flags, cantOpen + "f.txt")} << none;
        QTest::addRow("%s on a read-only file", name.constData())
            << ten << QStringList{"docs/f.txt"} << Steps{opening("w", f, flags, cantOpen + "f.txt")} << none;
        QTest::addRow("%s of a missing file in a read-only folder", name.constData())
            << QStringList{"docs/ro/"} << QStringList{"docs/ro"}
            << Steps{opening("w", "docs/ro/f.txt", flags, cantOpen + "f.txt")} << none;
    }
    // Opening for read only does not create the file, and the reply has its own text.
    QTest::newRow("read of a missing file") << none << none
                                            << Steps{opening("r", f, {"read"}, "File doesn't exist f.txt")} << none;

    // Every failure is answered as one.
    QTest::newRow("write through a read-only handle")
        << ten << none << Steps{opening("r", f, {"read"}), writing("r", "zz", -1, "Can't write: f.txt"), closing("r")}
        << none;
    QTest::newRow("read through a write-only handle")
        << ten << none << Steps{opening("w", f, {"write"}), reading("w", QByteArray(), "Can't read: f.txt"), closing("w")}
        << none;
}

void tst_DataSafety::cases()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, readOnly);
    QFETCH(Steps, steps);
    QFETCH(QStringList, changes);

    // The small disk is mounted before build() so that "small/..." entries land on it.
    if (QByteArray(QTest::currentDataTag()).startsWith("disk: ") &&
        !mountSmallDisk(QStringLiteral("small"), QStringLiteral("4m")))
        QSKIP("cannot mount a small file system here");
    build(before);
    // The inner share is added after build() has created docs/top/inner.
    if (QByteArray(QTest::currentDataTag()).startsWith("nested: "))
        m_host->addShare(QStringLiteral("inner"), m_tree->filePath(QStringLiteral("docs/top/inner")));
    // Folders are made read-only last, after build() has put files inside them.
    for (const QString &folder : qAsConst(readOnly)) {
        if (!makeReadOnly(folder))
            QSKIP("cannot make a read-only folder here");
    }
    // The snapshot is taken after all setup, so any difference can come only from the steps.
    const TreeSnapshot::Entries start = TreeSnapshot::take(m_tree->path());
    for (const Step &step : qAsConst(steps))
        runStep(step);
    const TreeSnapshot::Entries found = TreeSnapshot::take(m_tree->path());
    // The lists of differences name each entry that differs, which the failure message then shows.
    const QStringList differences = TreeSnapshot::differences(expectedAfter(start, changes), found);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

// A disk that fills up part way through: the destination stays as it was and nothing
// half-written is left.
void tst_DataSafety::fullDiskTransfers_data()
{
    // type is the LinkMessage operation; destinationExists puts a 64 KiB file at small/dst.bin;
    // folder picks the folder source over the single file.
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("destinationExists");
    QTest::addColumn<bool>("folder");
    QTest::newRow("copy over a file") << int(LinkMessage::Copy) << true << false;
    QTest::newRow("copy to a new name") << int(LinkMessage::Copy) << false << false;
    QTest::newRow("move over a file") << int(LinkMessage::Move) << true << false;
    QTest::newRow("move to a new name") << int(LinkMessage::Move) << false << false;
    QTest::newRow("copy of a folder") << int(LinkMessage::Copy) << false << true;
    QTest::newRow("move of a folder") << int(LinkMessage::Move) << false << true;
}

void tst_DataSafety::fullDiskTransfers()
{
    QFETCH(int, type);
    QFETCH(bool, destinationExists);
    QFETCH(bool, folder);
    // A 256 KiB disk, far less than any source below.
    if (!mountSmallDisk(QStringLiteral("small"), QStringLiteral("256k")))
        QSKIP("cannot mount a small file system here");
    if (folder) {
        // The first file fits, the second does not.
        m_tree->addFile(QStringLiteral("docs/big/a.bin"), pattern(96 * 1024, 4));
        m_tree->addFile(QStringLiteral("docs/big/b/c.bin"), pattern(512 * 1024, 5));
        m_tree->addFile(QStringLiteral("docs/big/b/d.bin"), pattern(512 * 1024, 6));
    } else {
        // A 1 MiB file cannot fit on the 256 KiB disk at all.
        m_tree->addFile(QStringLiteral("docs/big.bin"), pattern(1024 * 1024, 3));
    }
    if (destinationExists)
        m_tree->addFile(QStringLiteral("small/dst.bin"), pattern(64 * 1024, 9));
    const TreeSnapshot::Entries start = TreeSnapshot::take(m_tree->path());
    // A folder source also goes to "small/dst.bin"; with no file of that name, a new folder would
    // have to appear there.
    runStep(transfer(type, folder ? QStringLiteral("docs/big") : QStringLiteral("docs/big.bin"),
                     QStringLiteral("small/dst.bin"), false));
    // Compared with the start itself: a failed transfer may change nothing, on either disk.
    const QStringList differences = TreeSnapshot::differences(start, TreeSnapshot::take(m_tree->path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
}

// Small writes until the disk is full: every write answered OK is on the disk, every other
// one is answered as a failure, and so is nothing else.
void tst_DataSafety::fullDiskWrites()
{
    // A 64 KiB disk receives 32 blocks of 4096 bytes, 128 KiB in all, so later writes must fail.
    if (!mountSmallDisk(QStringLiteral("small"), QStringLiteral("64k")))
        QSKIP("cannot mount a small file system here");
    runStep(opening(QStringLiteral("w"), QStringLiteral("small/f.bin"), {QStringLiteral("write")}));
    QByteArray accepted;
    int failures = 0;
    for (int i = 0; i < 32; ++i) {
        const QByteArray block = pattern(4096, quint32(i + 1));
        // pos is the length accepted so far, so the block after a failed write goes where the
        // failed one was meant to go.
        const auto reply = m_relay->request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("w")},
                                                                     {QStringLiteral("pos"), qint64(accepted.size())}},
                                            block);
        QVERIFY(reply);
        if (int(reply->result()) == Ok) {
            QCOMPARE(reply->params().value(QStringLiteral("bytesWritten")).toLongLong(), qint64(block.size()));
            accepted += block;
        } else {
            QCOMPARE(int(reply->result()), Cant);
            // The text names the file only, not its remote path.
            QCOMPARE(reply->text(), QStringLiteral("Can't write: f.bin"));
            ++failures;
        }
    }
    QVERIFY(failures > 0);
    QVERIFY(accepted.size() > 0);
    const auto closed = m_relay->request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    QVERIFY(closed);
    QCOMPARE(int(closed->result()), Ok);
    QFile written(m_tree->filePath(QStringLiteral("small/f.bin")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray onDisk = written.readAll();
    // A failed write may leave part of its block behind the accepted ones; what was
    // answered OK must all be there.
    QVERIFY(onDisk.startsWith(accepted));
    // At most one partial block may follow the accepted bytes. With 40 KiB accepted, for example,
    // the file must be shorter than 44 KiB.
    QVERIFY(onDisk.size() < accepted.size() + 4096);
}

// Every write is taken, and the bytes fail only on their way to the disk (delayed allocation,
// a network file system): the close is what must say so, not answer OK for bytes that are not
// there.
void tst_DataSafety::failedWriteBackFailsTheClose()
{
    if (!mountDelayedFailure(QStringLiteral("delayed")))
        QSKIP("cannot mount a loop file system on a small tmpfs here");
    runStep(opening(QStringLiteral("w"), QStringLiteral("delayed/f.bin"), {QStringLiteral("write")}));
    const int block = 64 * 1024;
    // 128 blocks of 64 KiB make 8 MiB, more than the 3 MiB that the image's backing tmpfs holds.
    for (int i = 0; i < 128; ++i) {
        const auto reply = m_relay->request(LinkMessage::FileWrite, {{QStringLiteral("ID"), QStringLiteral("w")},
                                                                     {QStringLiteral("pos"), qint64(i) * block}},
                                            pattern(block, quint32(i + 1)));
        QVERIFY(reply);
        // The image reports free space, so every write must be answered OK even though the bytes
        // cannot all reach the backing store.
        QCOMPARE(int(reply->result()), Ok);
    }
    const auto closed = m_relay->request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    QVERIFY(closed);
    QCOMPARE(int(closed->result()), Cant);
    QCOMPARE(closed->text(), QStringLiteral("Can't close: f.bin"));
    // The handle is gone all the same, and the worker goes on answering.
    const auto again = m_relay->request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    QVERIFY(again);
    QCOMPARE(int(again->result()), Ok);
}

// Runs the test with a QCoreApplication, without GUI support.
QTEST_GUILESS_MAIN(tst_DataSafety)
#include "tst_datasafety.moc"
