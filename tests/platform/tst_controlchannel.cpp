/*
 * Checks where the control socket is placed and whether its folder or socket file may be used, and
 * that the service lock is exclusive. clientLocation and serverLocation return a path together
 * with an error text, and isSafe agrees with the error being empty. Each test points
 * KESTROM_RUNTIME_DIR at its own folder under m_root, and cleanup unsets it afterwards. Rows that
 * need a file owned by another user are skipped unless the tests run as root.
 */
#include "controlchannel.h"
#include "servicelock.h"
#include "useraccount.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A uid no account here uses; only root can hand files to it.
constexpr uid_t strangerUid = 65533;

// Compares the effective uid, so a setuid run counts as root.
bool isRoot()
{
    return ::geteuid() == 0;
}

// Turns a path into the local byte encoding used by the POSIX calls below.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// A socket file as a listening service leaves it.
bool makeSocket(const QString &path)
{
    // bind alone creates the socket file. Nothing listens on it, and closing the descriptor leaves
    // the file behind for the type and owner checks.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // qstrncpy stops at the size of sun_path and always terminates the string, so an overlong path
    // is cut rather than overflowing.
    qstrncpy(address.sun_path, encoded(path).constData(), sizeof(address.sun_path));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Restores one environment variable when it goes out of scope. A variable that was unset is unset
// again, rather than set to an empty value.
class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const char *name)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name))
    {
    }
    ~EnvironmentGuard()
    {
        if (m_wasSet)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_value;
};

} // namespace

class TestControlChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid());
    }

    void cleanup() { qunsetenv("KESTROM_RUNTIME_DIR"); }

    void names()
    {
        QCOMPARE(ControlChannel::globalName(), QStringLiteral("kstservice"));
        // The session id is the real uid in hex, and the session channel name appends it to the
        // global name.
        QCOMPARE(UserAccount::sessionId(), QString::number(::getuid(), 16));
        QCOMPARE(ControlChannel::sessionName(), QStringLiteral("kstservice-") + QString::number(::getuid(), 16));
        QCOMPARE(UserAccount::runsAsSystem(), isRoot());
    }

    // For uid 1000, the fallback without XDG_RUNTIME_DIR is "/tmp/kestrom-1000/kstservice-3e8":
    // the folder uses the decimal uid and the name uses the hex one. The global channel always
    // uses /run unless KESTROM_RUNTIME_DIR is set.
    void defaultPlaces()
    {
        EnvironmentGuard runtimeDir("XDG_RUNTIME_DIR");
        const QString session = ControlChannel::sessionName();
        QCOMPARE(ControlChannel::clientLocation("kstservice").path, QStringLiteral("/run/kstservice"));
        qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
        QCOMPARE(ControlChannel::clientLocation(session).path, "/run/user/4242/" + session);
        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(ControlChannel::clientLocation(session).path,
                 QStringLiteral("/tmp/kestrom-%1/%2").arg(::getuid()).arg(session));
        // Tests move both into a folder of their own.
        qputenv("KESTROM_RUNTIME_DIR", "/somewhere");
        QCOMPARE(ControlChannel::clientLocation("kstservice").path, QStringLiteral("/somewhere/kstservice"));
        QCOMPARE(ControlChannel::clientLocation(session).path, "/somewhere/" + session);
    }

    // kind chooses what exists at the runtime folder path, mode its permission bits, and stranger
    // whether it is handed to strangerUid. error is a substring the location's error must contain.
    void serverFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("stranger");
        QTest::addColumn<QString>("error");

        QTest::newRow("own, private") << "dir" << 0700 << false << QString();
        QTest::newRow("own, readable by all") << "dir" << 0755 << false << QString();
        // Group write (0770) is refused, and so is world write even with the sticky bit (01777).
        QTest::newRow("group may write") << "dir" << 0770 << false << "other users may write";
        QTest::newRow("anyone may write, sticky") << "dir" << 01777 << false << "other users may write";
        QTest::newRow("another user's") << "dir" << 0700 << true << "belongs to another user";
        // A symlink is refused even when it points at the caller's own private folder.
        QTest::newRow("symlink to own folder") << "symlink" << 0700 << false << "is not a folder";
        QTest::newRow("a file") << "file" << 0600 << false << "is not a folder";
        // A missing runtime folder is created, and later checked to have exactly mode 0700.
        QTest::newRow("missing: created") << "missing" << 0700 << false << QString();
    }

    void serverFolder()
    {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(bool, stranger);
        QFETCH(QString, error);
        if (stranger && !isRoot())
            QSKIP("needs root to hand a folder to another user");

        // The data tag gives each row its own folder under m_root.
        const QString path = m_root.filePath(QTest::currentDataTag());
        const QString target = path + ".target";
        if (kind == "dir") {
            QVERIFY(QDir().mkdir(path));
            QCOMPARE(::chmod(encoded(path).constData(), mode_t(mode)), 0);
            if (stranger)
                QCOMPARE(::chown(encoded(path).constData(), strangerUid, strangerUid), 0);
        } else if (kind == "symlink") {
            QVERIFY(QDir().mkdir(target));
            QCOMPARE(::chmod(encoded(target).constData(), mode_t(mode)), 0);
            QVERIFY(QFile::link(target, path));
        } else if (kind == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        qputenv("KESTROM_RUNTIME_DIR", encoded(path));

        const ControlChannel::Location location = ControlChannel::serverLocation("kstservice-test");
        QCOMPARE(location.path, path + "/kstservice-test");
        // For rows with an empty expected error, contains("") is always true, so isSafe alone
        // decides the check.
        QVERIFY2(location.error.contains(error) && location.isSafe() == error.isEmpty(), qPrintable(location.error));
        if (kind == "missing") {
            struct stat info
            {
            };
            // lstat, so a symlink would be seen as itself and fail the directory check.
            QCOMPARE(::lstat(encoded(path).constData(), &info), 0);
            QVERIFY(S_ISDIR(info.st_mode));
            QCOMPARE(int(info.st_mode & 07777), 0700);
        }
    }

    // Rows vary what sits at the socket path and the permissions of the folder around it. A
    // missing socket is not an error.
    void clientSocket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("error");

        QTest::newRow("nothing there") << "missing" << 0700 << QString();
        QTest::newRow("own socket") << "socket" << 0700 << QString();
        QTest::newRow("socket of another user") << "stranger's socket" << 0700 << "belongs to another user";
        QTest::newRow("not a socket") << "file" << 0700 << "is not a socket";
        // A genuine socket is still refused when its folder is writable by others.
        QTest::newRow("socket in a folder all may write") << "socket" << 0777 << "other users may write";
    }

    void clientSocket()
    {
        QFETCH(QString, kind);
        QFETCH(int, folderMode);
        QFETCH(QString, error);
        if (kind == "stranger's socket" && !isRoot())
            QSKIP("needs root to hand a socket to another user");

        const QString folder = m_root.filePath(QTest::currentDataTag());
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(encoded(folder).constData(), mode_t(folderMode)), 0);
        const QString path = folder + "/kstservice";
        if (kind == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind != "missing") {
            QVERIFY(makeSocket(path));
            if (kind == "stranger's socket")
                QCOMPARE(::lchown(encoded(path).constData(), strangerUid, strangerUid), 0);
        }
        qputenv("KESTROM_RUNTIME_DIR", encoded(folder));

        const ControlChannel::Location location = ControlChannel::clientLocation("kstservice");
        QCOMPARE(location.path, path);
        QVERIFY2(location.error.contains(error) && location.isSafe() == error.isEmpty(), qPrintable(location.error));
    }

    void lockIsExclusive()
    {
        const QString path = m_root.filePath("service.lock");
        // Held in a unique_ptr so the first lock can be destroyed at a chosen point, which must
        // free the lock for the second.
        auto first = std::make_unique<ServiceLock>();
        QCOMPARE(first->tryLock(path), ServiceLock::Locked);
        QFileInfo info(path);
        // The lock file must give no read or write access to group or others.
        QCOMPARE(info.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());

        ServiceLock second;
        QCOMPARE(second.tryLock(path), ServiceLock::HeldElsewhere);
        first.reset();
        QCOMPARE(second.tryLock(path), ServiceLock::Locked);
    }

    void lockRefusesSymlink()
    {
        const QString path = m_root.filePath("linked.lock");
        // The link points at a path that does not exist. tryLock must fail, and must not create
        // the target through the link.
        QVERIFY(QFile::link(m_root.filePath("elsewhere"), path));
        ServiceLock lock;
        QCOMPARE(lock.tryLock(path), ServiceLock::Failed);
        QVERIFY(!QFile::exists(m_root.filePath("elsewhere")));
    }

private:
    // Shared by every test in the class, so each test uses distinct names under it.
    QTemporaryDir m_root;
};

QTEST_GUILESS_MAIN(TestControlChannel)
#include "tst_controlchannel.moc"
