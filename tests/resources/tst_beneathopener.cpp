/*
 * Tests BeneathOpener, which opens, creates and removes entries only inside its top folder,
 * against the tree drawn below. init builds that tree afresh for every test function and cleanup
 * tears it down. Each data row is added twice, once with kernel resolution and once with the walk,
 * and the test calls setKernelResolution before acting. That setting is global, so initTestCase
 * records the host's value and cleanup and cleanupTestCase put it back. A failure is judged by a
 * -1 result and the errno read right after the call; the writing rows also check that nothing
 * outside changed.
 */
#include "beneathopener.h"
#include "pathguard.h"
#include "temptree.h"

#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The opener reaches what lies below its top folder, through links that stay inside, and
// nothing else: no link out, no dot-dot out, no special file, no folder where a file is
// wanted. Every case runs twice: with the kernel resolving names beneath the folder, and with
// the step-by-step walk that stands in for it.
//
//   top/          file.txt, sub/inner.txt, fifo, socket
//     in-link -> sub/inner.txt        in-dir -> sub          abs-in -> <top>/sub/inner.txt
//     out-file -> <outside>/secret.txt out-rel -> ../outside/secret.txt
//     out-dir -> <outside>            up -> ..               sub/deep-up -> ../../outside
//     dangling -> missing             dangling-out -> <outside>/missing
//     loop -> loop                    dev -> /dev/null
//   outside/      secret.txt
class TestBeneathOpener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void reading_data();
    void reading();
    void writing_data();
    void writing();
    void deviceIsNotAFile();
    void openModesMatchQFile_data();
    void openModesMatchQFile();
    void containedFileOpensOnDemand();
    void anchored_data();
    void anchored();
    void removal_data();
    void removal();
    void itemThatIsItsOwnTop();

private:
    void addRows(const char *tag, const QString &path, int flags, int kind, const QByteArray &content, int error);
    BeneathOpener opener() const;
    // Maps a name under top/ into the current tree; tests that need the top folder itself use
    // m_tree->filePath("top") rather than top("").
    QString top(const QString &relative) const { return m_tree->filePath(QStringLiteral("top/") + relative); }

    // Replaced in every init, so no test function sees entries made by an earlier one.
    std::unique_ptr<TempTree> m_tree;
    // The listening socket bound at top/socket; -1 when none is open, and closed in cleanup.
    int m_socket = -1;
    // The host's kernel-resolution setting when the tests began, restored after each test function
    // so a walk row cannot carry over.
    bool m_kernel = true;
};

void TestBeneathOpener::initTestCase()
{
    m_kernel = BeneathOpener::kernelResolution();
}

void TestBeneathOpener::cleanupTestCase()
{
    BeneathOpener::setKernelResolution(m_kernel);
}

void TestBeneathOpener::init()
{
    m_tree = std::make_unique<TempTree>();
    TempTree &t = *m_tree;
    t.addFile(QStringLiteral("top/file.txt"), "inside");
    t.addFile(QStringLiteral("top/sub/inner.txt"), "inner");
    t.addFile(QStringLiteral("outside/secret.txt"), "secret");
    const QString outside = t.filePath(QStringLiteral("outside"));
    t.addLink(QStringLiteral("top/in-link"), QStringLiteral("sub/inner.txt"));
    t.addLink(QStringLiteral("top/in-dir"), QStringLiteral("sub"));
    t.addLink(QStringLiteral("top/abs-in"), t.filePath(QStringLiteral("top/sub/inner.txt")));
    t.addLink(QStringLiteral("top/out-file"), outside + QStringLiteral("/secret.txt"));
    t.addLink(QStringLiteral("top/out-rel"), QStringLiteral("../outside/secret.txt"));
    t.addLink(QStringLiteral("top/out-dir"), outside);
    t.addLink(QStringLiteral("top/up"), QStringLiteral(".."));
    t.addLink(QStringLiteral("top/sub/deep-up"), QStringLiteral("../../outside"));
    t.addLink(QStringLiteral("top/dangling"), QStringLiteral("missing"));
    t.addLink(QStringLiteral("top/dangling-out"), outside + QStringLiteral("/missing"));
    t.addLink(QStringLiteral("top/loop"), QStringLiteral("loop"));
    t.addLink(QStringLiteral("top/dev"), QStringLiteral("/dev/null"));
    // The FIFO and the bound socket below are the two kinds of special file the opener must
    // refuse.
    QCOMPARE(::mkfifo(QFile::encodeName(top(QStringLiteral("fifo"))).constData(), 0644), 0);

    m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(m_socket >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(top(QStringLiteral("socket")));
    // sun_path is a fixed array; the path and its terminating zero must both fit, or bind would
    // get a cut-off name.
    QVERIFY(socketPath.size() < int(sizeof address.sun_path));
    qstrcpy(address.sun_path, socketPath.constData());
    // Binding creates the socket entry at top/socket.
    QCOMPARE(::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(m_socket, 1), 0);
}

void TestBeneathOpener::cleanup()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_tree.reset();
    // Rows switch the global setting, so it is reset after every test function.
    BeneathOpener::setKernelResolution(m_kernel);
}

BeneathOpener TestBeneathOpener::opener() const
{
    const QString path = m_tree->filePath(QStringLiteral("top"));
    // A fresh opener per call, built from the top folder's path and its real path as PathGuard
    // computes it.
    return BeneathOpener(path, PathGuard::realPath(path));
}

void TestBeneathOpener::addRows(const char *tag, const QString &path, int flags, int kind, const QByteArray &content,
                                int error)
{
    // Each case becomes two rows; e.g. "link out" becomes "link out, kernel" and "link out, walk",
    // so every case runs under both resolution methods.
    for (const bool kernel : {true, false}) {
        QTest::addRow("%s, %s", tag, kernel ? "kernel" : "walk") << kernel << path << flags << kind << content << error;
    }
}

// `content` null: the open must fail with `error` (0: any error).
void TestBeneathOpener::reading_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("error");
    const int file = BeneathOpener::RegularFile;
    const int folder = BeneathOpener::Directory;
    const int rd = O_RDONLY;

    addRows("plain file", "file.txt", rd, file, "inside", 0);
    addRows("file in a folder", "sub/inner.txt", rd, file, "inner", 0);
    addRows("link inside", "in-link", rd, file, "inner", 0);
    addRows("below a folder link inside", "in-dir/inner.txt", rd, file, "inner", 0);
    addRows("absolute link inside", "abs-in", rd, file, "inner", 0);
    addRows("dot-dot that stays inside", "sub/../file.txt", rd, file, "inside", 0);
    // An empty path stands for the top folder. QByteArray("") is not null, so the open must
    // succeed, but nothing is read because the kind is Directory.
    addRows("top folder itself", "", rd | O_DIRECTORY, folder, QByteArray(""), 0);

    // EXDEV is the expected error whenever the name would leave the top folder: by dot-dot, by an
    // absolute or relative link, or through a link to the parent.
    addRows("dot-dot out", "../outside/secret.txt", rd, file, QByteArray(), EXDEV);
    addRows("link out", "out-file", rd, file, QByteArray(), EXDEV);
    addRows("relative link out", "out-rel", rd, file, QByteArray(), EXDEV);
    addRows("below a folder link out", "out-dir/secret.txt", rd, file, QByteArray(), EXDEV);
    addRows("link to the top's parent", "up/outside/secret.txt", rd, file, QByteArray(), EXDEV);
    addRows("deep link out", "sub/deep-up/secret.txt", rd, file, QByteArray(), EXDEV);
    addRows("folder link out as folder", "out-dir", rd | O_DIRECTORY, folder, QByteArray(), EXDEV);
    // /dev/null lies outside the top folder, so this link is refused as leaving it (EXDEV); its
    // being a device is never reached.
    addRows("link to a device", "dev", rd, file, QByteArray(), EXDEV);
    addRows("dangling link", "dangling", rd, file, QByteArray(), ENOENT);
    // Error 0 accepts any error: the target is both outside and missing, so either complaint is a
    // fair answer.
    addRows("dangling link out", "dangling-out", rd, file, QByteArray(), 0);
    addRows("link loop", "loop", rd, file, QByteArray(), ELOOP);
    addRows("missing", "nothing.txt", rd, file, QByteArray(), ENOENT);
    // Special files fail with ENXIO, also when asked for read-write.
    addRows("FIFO", "fifo", rd, file, QByteArray(), ENXIO);
    addRows("FIFO read-write", "fifo", O_RDWR, file, QByteArray(), ENXIO);
    addRows("socket", "socket", rd, file, QByteArray(), ENXIO);
    // The kind asked for is checked against what is found: EISDIR for a folder where a file is
    // wanted, ENOTDIR the other way round.
    addRows("folder where a file is wanted", "sub", rd, file, QByteArray(), EISDIR);
    addRows("file where a folder is wanted", "file.txt", rd, folder, QByteArray(), ENOTDIR);
}

void TestBeneathOpener::reading()
{
    QFETCH(bool, kernel);
    QFETCH(QString, path);
    QFETCH(int, flags);
    QFETCH(int, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, error);
    BeneathOpener::setKernelResolution(kernel);

    // An empty path means the top folder itself.
    const QString absolute = path.isEmpty() ? m_tree->filePath(QStringLiteral("top")) : top(path);
    // errno is cleared before the call and copied straight after it, so a later close cannot
    // change the value that is compared.
    errno = 0;
    const int fd = opener().open(absolute, flags, BeneathOpener::Kind(kind));
    const int openError = errno;
    // A null content marks a row that must fail; a descriptor opened by mistake is closed before
    // the comparison, so a failing row leaks nothing.
    if (content.isNull()) {
        if (fd >= 0)
            ::close(fd);
        QCOMPARE(fd, -1);
        if (error)
            QCOMPARE(openError, error);
        return;
    }
    QVERIFY2(fd >= 0, qPrintable(QString::fromLocal8Bit(strerror(openError))));
    // Every descriptor handed out must be close-on-exec and blocking, whichever resolution method
    // produced it.
    QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    QCOMPARE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    if (kind == BeneathOpener::RegularFile) {
        char buffer[64];
        // The files hold only a few bytes, so one read of up to 64 returns them all; e.g. file.txt
        // gives the 6 bytes of "inside".
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        QCOMPARE(QByteArray(buffer, int(length)), content);
    }
    ::close(fd);
}

// Creating and writing: what is made or changed lies inside, and nothing outside changes.
void TestBeneathOpener::writing_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("error");
    const int file = BeneathOpener::RegularFile;
    const int create = O_WRONLY | O_CREAT | O_TRUNC;

    // `content` not null: the file `path` (relative to the tree) then holds the written bytes.
    addRows("new file", "top/new.txt", create, file, "written", 0);
    addRows("new file through a folder link inside", "top/in-dir/new.txt", create, file, "written", 0);
    addRows("existing file", "top/file.txt", create, file, "written", 0);
    addRows("through a link inside", "top/in-link", create, file, "written", 0);
    // A link out is refused with EXDEV for truncating creation and for appending alike.
    addRows("through a link out", "top/out-file", create, file, QByteArray(), EXDEV);
    addRows("append through a link out", "top/out-file", O_WRONLY | O_APPEND, file, QByteArray(), EXDEV);
    addRows("new file below a folder link out", "top/out-dir/new.txt", create, file, QByteArray(), EXDEV);
    // Any error is accepted here; what matters is that the open fails and the outside folder gains
    // no entry.
    addRows("through a dangling link out", "top/dangling-out", create, file, QByteArray(), 0);
    addRows("dot-dot out", "top/../outside/new.txt", create, file, QByteArray(), EXDEV);
    // With O_EXCL, a link already standing at the name must make the open fail, whatever the
    // error.
    addRows("exclusive over a link out", "top/out-file", create | O_EXCL, file, QByteArray(), 0);
    addRows("FIFO", "top/fifo", O_WRONLY, file, QByteArray(), 0);
    // A folder opened for truncating writes fails with EISDIR.
    addRows("folder", "top/sub", create, file, QByteArray(), EISDIR);
}

void TestBeneathOpener::writing()
{
    QFETCH(bool, kernel);
    QFETCH(QString, path);
    QFETCH(int, flags);
    QFETCH(int, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, error);
    BeneathOpener::setKernelResolution(kernel);

    errno = 0;
    // Paths in these rows are relative to the tree, not to top/, so the dot-dot row can name the
    // outside folder directly.
    const int fd = opener().open(m_tree->filePath(path), flags, BeneathOpener::Kind(kind));
    const int openError = errno;
    // Whatever opens is written to, so a row that wrongly succeeded leaves traces the checks below
    // catch.
    if (fd >= 0) {
        QCOMPARE(::write(fd, "written", 7), ssize_t(7));
        ::close(fd);
    }
    if (content.isNull()) {
        QCOMPARE(fd, -1);
        if (error)
            QCOMPARE(openError, error);
    } else {
        QVERIFY2(fd >= 0, qPrintable(QString::fromLocal8Bit(strerror(openError))));
        QCOMPARE(m_tree->read(path), content);
    }
    // After every row, outside/secret.txt keeps its text and outside holds no other entry, hidden
    // ones included, so no create or write escaped the top folder.
    QCOMPARE(m_tree->read(QStringLiteral("outside/secret.txt")), QByteArray("secret"));
    QCOMPARE(QDir(m_tree->filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                         QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("secret.txt")});
}

void TestBeneathOpener::deviceIsNotAFile()
{
    for (const bool kernel : {true, false}) {
        BeneathOpener::setKernelResolution(kernel);
        // The top is /dev itself, so /dev/null lies inside; the refusal then comes from its being
        // a device, giving ENXIO rather than EXDEV.
        const BeneathOpener dev(QStringLiteral("/dev"), QStringLiteral("/dev"));
        errno = 0;
        QCOMPARE(dev.open(QStringLiteral("/dev/null"), O_RDONLY, BeneathOpener::RegularFile), -1);
        QCOMPARE(errno, ENXIO);
        QFile file;
        // openFile must refuse too and leave the QFile closed.
        QVERIFY(!dev.openFile(file, QStringLiteral("/dev/null"), QIODevice::WriteOnly));
        QVERIFY(!file.isOpen());
    }
}

// Opened through the opener, a file behaves for every open mode as QFile makes it behave.
void TestBeneathOpener::openModesMatchQFile_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("exists");
    using M = QIODevice;
    const QList<QPair<const char *, int>> modes{
        {"read", M::ReadOnly},
        {"write", M::WriteOnly},
        {"read-write", M::ReadWrite},
        {"write append", M::WriteOnly | M::Append},
        {"append alone", M::Append},
        {"read-write append", M::ReadWrite | M::Append},
        {"write truncate", M::WriteOnly | M::Truncate},
        {"read-write truncate", M::ReadWrite | M::Truncate},
        {"truncate alone", M::Truncate},
        {"none", M::NotOpen},
        {"new only", M::WriteOnly | M::NewOnly},
        {"existing only", M::WriteOnly | M::ExistingOnly},
    };
    for (const auto &mode : modes) {
        // Each of the 12 modes is tried on an existing and on a missing file, giving 24 rows.
        QTest::addRow("%s, existing", mode.first) << mode.second << true;
        QTest::addRow("%s, missing", mode.first) << mode.second << false;
    }
}

void TestBeneathOpener::openModesMatchQFile()
{
    QFETCH(int, mode);
    QFETCH(bool, exists);
    const QIODevice::OpenMode openMode(mode);
    // Records, for one file name, whether the open succeeded, the position and size right after
    // opening, the count a write of "XY" returns when writable, then the file's bytes in hex and
    // whether the file exists. The two runs use different names, so neither disturbs the other.
    const auto run = [&](const QString &name, bool throughOpener) {
        const QString path = top(name);
        if (exists)
            m_tree->addFile(QStringLiteral("top/") + name, "0123456789");
        QFile file(path);
        const bool opened = throughOpener ? opener().openFile(file, path, openMode) : file.open(openMode);
        QStringList outcome{QString::number(opened)};
        if (opened) {
            outcome << QString::number(file.pos()) << QString::number(file.size());
            if (file.isWritable())
                outcome << QString::number(file.write("XY"));
            file.close();
        }
        outcome << QString::fromLatin1(m_tree->read(QStringLiteral("top/") + name).toHex())
                << QString::number(QFileInfo::exists(path));
        return outcome;
    };
    // Equal records mean the opener gave the same result as plain QFile::open for this mode.
    QCOMPARE(run(QStringLiteral("through-opener"), true), run(QStringLiteral("through-qfile"), false));
}

void TestBeneathOpener::containedFileOpensOnDemand()
{
    // ContainedFile is given the opener and a path but opens nothing until open() is called.
    ContainedFile inside(opener(), top(QStringLiteral("file.txt")));
    QVERIFY(!inside.isOpen());
    QVERIFY(inside.open(QIODevice::ReadOnly));
    QCOMPARE(inside.readAll(), QByteArray("inside"));
    inside.close();

    ContainedFile out(opener(), top(QStringLiteral("out-file")));
    // The opener's refusals apply when open() is called: a link out and a FIFO both fail.
    QVERIFY(!out.open(QIODevice::ReadOnly));
    ContainedFile fifo(opener(), top(QStringLiteral("fifo")));
    QVERIFY(!fifo.open(QIODevice::ReadOnly));
}

// Anchored at a folder already open, names directly in it are opened relative to it; links
// among them and deeper names still go through the top folder's checks.
void TestBeneathOpener::anchored_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    for (const bool kernel : {true, false}) {
        const auto row = [&](const char *tag, const char *anchor, const char *path, const QByteArray &content) {
            QTest::addRow("%s, %s", tag, kernel ? "kernel" : "walk") << kernel << QString::fromLatin1(anchor)
                                                                   << QString::fromLatin1(path) << content;
        };
        row("name in the anchor", "sub", "sub/inner.txt", "inner");
        row("name in the top as anchor", "", "file.txt", "inside");
        row("link inside from the anchor", "", "in-link", "inner");
        row("deeper name", "", "in-dir/inner.txt", "inner");
        row("link out from the anchor", "", "out-file", QByteArray());
        row("link up from the anchor", "", "up", QByteArray());
        row("FIFO in the anchor", "", "fifo", QByteArray());
        row("folder in the anchor", "", "sub", QByteArray());
        row("name beside the anchor", "sub", "file.txt", "inside");
        row("deep link out below the anchor", "sub", "sub/deep-up/secret.txt", QByteArray());
    }
}

void TestBeneathOpener::anchored()
{
    QFETCH(bool, kernel);
    QFETCH(QString, anchor);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    BeneathOpener::setKernelResolution(kernel);

    // An empty anchor means the top folder itself.
    const QString folder = anchor.isEmpty() ? m_tree->filePath(QStringLiteral("top")) : top(anchor);
    // The test opens the anchor folder itself, close-on-exec like the opener's own descriptors.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folderFd >= 0);
    // The test's descriptor is closed before any open, so the rows that succeed cannot be using
    // it.
    const BeneathOpener anchored = opener().anchoredAt(folder, folderFd);
    ::close(folderFd);

    QFile file;
    // The path is given under top/, not under the anchor; e.g. anchor sub with file.txt names a
    // file beside the anchor, which still opens through the top folder's checks.
    const bool opened = anchored.openFile(file, top(path), QIODevice::ReadOnly);
    // A null content means the open must fail.
    QCOMPARE(opened, !content.isNull());
    if (opened)
        QCOMPARE(file.readAll(), content);
}

// Removal reaches the entry's folder beneath the top folder and removes the entry itself:
// a link goes, never what it points at; nothing outside is ever removed.
void TestBeneathOpener::removal_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("tree");
    QTest::addColumn<bool>("removed");
    for (const bool kernel : {true, false}) {
        const auto row = [&](const char *tag, const char *path, bool tree, bool removed) {
            QTest::addRow("%s, %s", tag, kernel ? "kernel" : "walk")
                << kernel << QString::fromLatin1(path) << tree << removed;
        };
        row("file", "file.txt", false, true);
        // Removing a link out removes the link only; the check on secret.txt below shows its
        // target is untouched.
        row("link out", "out-file", false, true);
        // Even as a tree, out-dir is just a link and goes as one, leaving the outside folder
        // alone.
        row("link to a folder out, as a tree", "out-dir", true, true);
        row("folder with a link out in it", "sub", true, true);
        // A name below a link out is refused, and the outside file stays.
        row("file below a folder link out", "out-dir/secret.txt", false, false);
        row("tree below a link to the top's parent", "up/outside", true, false);
        row("file below a link to the top's parent", "up/outside/secret.txt", false, false);
        row("file below a folder link inside", "in-dir/inner.txt", false, true);
        // The top folder itself is never removed.
        row("top folder", "", true, false);
        // A missing entry reports false.
        row("missing", "nothing.txt", false, false);
    }
}

void TestBeneathOpener::removal()
{
    QFETCH(bool, kernel);
    QFETCH(QString, path);
    QFETCH(bool, tree);
    QFETCH(bool, removed);
    BeneathOpener::setKernelResolution(kernel);

    const QString absolute = path.isEmpty() ? m_tree->filePath(QStringLiteral("top")) : top(path);
    // tree picks removeTree; otherwise removeEntry is called with false as its second argument.
    const bool result = tree ? opener().removeTree(absolute) : opener().removeEntry(absolute, false);
    QCOMPARE(result, removed);
    QFileInfo gone(absolute);
    // An entry counts as gone only when neither it nor a link by that name remains, and that must
    // match removed, except for the missing row, which never existed. E.g. out-dir/secret.txt:
    // removed is false and the path still resolves through the link, so it still exists.
    QCOMPARE(!gone.exists() && !gone.isSymLink(), removed || path == QLatin1String("nothing.txt"));
    QCOMPARE(m_tree->read(QStringLiteral("outside/secret.txt")), QByteArray("secret"));
    // The top folder must survive every row; the check is waived for the row aimed at the top,
    // which must already report that nothing was removed.
    QVERIFY(QFileInfo(m_tree->filePath(QStringLiteral("top"))).isDir() || path.isEmpty());
}

// A top node over a single file, or over a folder not made yet: the item is reached by its
// real path alone, and made there when asked.
void TestBeneathOpener::itemThatIsItsOwnTop()
{
    for (const bool kernel : {true, false}) {
        BeneathOpener::setKernelResolution(kernel);
        const QString file = top(QStringLiteral("file.txt"));
        // The top is the file itself, so its real path is the only name this opener reaches.
        const BeneathOpener own(file, PathGuard::realPath(file));
        QFile content;
        QVERIFY(own.openFile(content, file, QIODevice::ReadOnly));
        QCOMPARE(content.readAll(), QByteArray("inside"));
        content.close();

        // Each pass uses its own names, because init runs once per test function, not per loop
        // pass, so what the kernel pass made is still there in the walk pass.
        const QString made = top(kernel ? QStringLiteral("made-k") : QStringLiteral("made-w"));
        // The top folder does not exist yet when the opener is built; its real path is taken
        // beforehand.
        const BeneathOpener folder(made, PathGuard::realPath(made));
        QVERIFY(folder.makeFolder(made));
        QVERIFY(QFileInfo(made).isDir());
        // A second makeFolder fails, because the folder now exists.
        QVERIFY(!folder.makeFolder(made));
        QFile inside;
        QVERIFY(folder.openFile(inside, made + QStringLiteral("/new.txt"), QIODevice::WriteOnly));
        QCOMPARE(inside.write("new"), qint64(3));
        inside.close();
        // Reading back through the tree confirms the bytes landed inside the folder that was made.
        QCOMPARE(m_tree->read(QFileInfo(made).fileName().prepend(QStringLiteral("top/")) + QStringLiteral("/new.txt")),
                 QByteArray("new"));

        // A link where the real path was is not the item any more.
        const QString linked = top(kernel ? QStringLiteral("linked-k") : QStringLiteral("linked-w"));
        // The real path equals the given path, and nothing exists there when the opener is built.
        const BeneathOpener gone(linked, linked);
        QVERIFY(QFile::link(m_tree->filePath(QStringLiteral("outside/secret.txt")), linked));
        QFile secret;
        // The link appears only after the opener was built and points outside the top folder, so
        // opening through it must fail even though the target is readable.
        QVERIFY(!gone.openFile(secret, linked, QIODevice::ReadOnly));
    }
}

QTEST_GUILESS_MAIN(TestBeneathOpener)
#include "tst_beneathopener.moc"
