/*
 * Tests the control socket listener: the socket file's mode follows the requested access whatever
 * the umask is, close removes only the listener's own file, and a listener that runs out of
 * descriptors pauses and later takes every waiting connection. Sockets are opened with raw POSIX
 * calls so connections can be made while the listener is not accepting.
 */
#include "controllistener.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

// Returns connect's result: 0 on success, -1 with errno set otherwise.
int connectTo(int fd, const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
    return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
}

} // namespace

class TestControlListener : public QObject
{
    Q_OBJECT

private slots:
    void modes_data()
    {
        QTest::addColumn<int>("access");
        QTest::addColumn<int>("mode");
        // OwnerOnly must yield 0700 and Everyone 0777 on the socket file itself.
        QTest::newRow("owner only") << int(ControlListener::OwnerOnly) << 0700;
        QTest::newRow("everyone") << int(ControlListener::Everyone) << 0777;
    }

    void modes()
    {
        QFETCH(int, access);
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString path = dir.filePath("sock");
        // A umask that would open the socket to everyone must not.
        const mode_t savedMask = ::umask(0);
        ControlListener listener;
        const bool listening = listener.listen(path, ControlListener::Access(access));
        ::umask(savedMask);
        QVERIFY2(listening, qPrintable(listener.errorString()));
        struct stat info
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(int(info.st_mode & 0777), mode);

        listener.close();
        // Closing removes the socket file the listener created.
        QVERIFY(!QFileInfo::exists(path));
    }

    // Closing leaves alone a socket file that another listener has put there since.
    void closeLeavesAnotherSocket()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sock");
        ControlListener first;
        QVERIFY(first.listen(path, ControlListener::OwnerOnly));
        QVERIFY(QFile::remove(path));
        ControlListener second;
        QVERIFY(second.listen(path, ControlListener::OwnerOnly));
        // The file at the path now belongs to the second listener, so the first one's close must
        // leave it in place.
        first.close();
        QVERIFY(QFileInfo::exists(path));
    }

    // Out of descriptors, the listener keeps its socket and takes the waiting
    // connections once descriptors are free again.
    void waitsForDescriptors()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sock");
        ControlListener listener;
        // A 20 ms retry interval keeps the paused listener's retries quick enough for the test's
        // waits.
        listener.setRetryInterval(20);
        QVERIFY(listener.listen(path, ControlListener::OwnerOnly));
        std::vector<qintptr> accepted;
        connect(&listener, &ControlListener::accepted, this, [&](qintptr fd) { accepted.push_back(fd); });

        std::vector<int> clients;
        // The client sockets are created before the limit is lowered, so they are not affected by
        // it.
        for (int i = 0; i < 3; ++i)
            clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // No descriptor left for accepting: every one below the limit is in use.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        // With the soft limit set to the lowest free number, no new descriptor can be opened. If 0
        // to 9 are in use, lowestFree is 10 and a limit of 10 allows only 0 to 9, so accept fails.
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (int fd : clients)
            QCOMPARE(connectTo(fd, path), 0);
        const bool paused = QTest::qWaitFor([&] { return listener.isPaused(); }, 10000);
        // The limit is restored before the checks, so a failed QVERIFY cannot leave the process
        // short of descriptors.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(paused);
        QVERIFY(accepted.empty());
        QVERIFY(listener.isListening());
        QVERIFY(QFileInfo::exists(path));

        // Once descriptors are free again, all three queued connections are accepted and the
        // listener leaves its paused state.
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), size_t(3), 10000);
        QVERIFY(!listener.isPaused());
        // The accepted descriptors belong to the test, which closes them through the listener's
        // helper.
        for (qintptr fd : accepted)
            ControlListener::closeDescriptor(fd);
        for (int fd : clients)
            ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestControlListener)
#include "tst_controllistener.moc"
