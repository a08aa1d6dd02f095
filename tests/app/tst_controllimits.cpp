// What control clients can cost a running service: descriptors, memory and the main
// thread's time. Real processes: the service, and clients of this test that behave badly.
#include "certificateauthority.h"
#include "ipcclient.h"
#include "relay.h"
#include "restservice.h"
#include "servicerequest.h"
#include "servicesandbox.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

// What the service may hold for its control clients beyond what it holds idle.
constexpr int clientDescriptorAllowance = 64 + 8;

// A raw client: connects and then does only what the test tells it.
class RawClient
{
public:
    explicit RawClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool isConnected() const { return m_fd >= 0; }

    // Writes what the socket takes without waiting; false once the service has
    // closed the connection.
    bool writeSome(const QByteArray &bytes, qint64 *written)
    {
        *written = 0;
        while (*written < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + *written, size_t(bytes.size() - *written),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                *written += n;
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

    // Writes everything, waiting as long as the service keeps reading; false when the
    // service closed the connection or stopped reading for `timeoutMs`.
    bool writeAll(const QByteArray &bytes, int timeoutMs)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            qint64 written = 0;
            if (!writeSome(bytes.mid(int(done)), &written))
                return false;
            done += written;
            if (done < bytes.size()) {
                pollfd waiting{m_fd, POLLOUT, 0};
                if (::poll(&waiting, 1, timeoutMs) <= 0 || (waiting.revents & (POLLERR | POLLHUP)))
                    return false;
            }
        }
        return true;
    }

private:
    int m_fd = -1;
};

QByteArray frame(int type, qint32 length)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(type) << length;
    return bytes;
}

int descriptorCount(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestControlLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void floodWithoutReading();
    void manyClients();
    void unfinishedFrames();
    void descriptorExhaustion();

private:
    ServiceSandbox::Run kestrom(const QStringList &args) { return m_sandbox.run(args); }
    bool answersStatus();
    qint64 servicePid() const { return m_service.processId(); }

    ServiceSandbox m_sandbox;
    QString m_socket;
    std::unique_ptr<CertificateAuthority> m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<Relay> m_relay;
    QProcess m_service;
};

void TestControlLimits::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());
    m_socket = m_sandbox.socketPath();

    // Room for thousands of clients in this process; the service inherits it.
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files), 0);

    m_ca = std::make_unique<CertificateAuthority>(CertificateAuthority::create("Kestrom test CA"));
    m_accounts.add("ann", "s3cret");
    m_rest = std::make_unique<RestService>(*m_ca, &m_accounts);
    QVERIFY2(m_rest->start(0), qPrintable(m_rest->errorString()));
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(*m_ca));
    // A node whose main thread stalls for a few seconds misses a ping and loses its link.
    m_relay->setPingInterval(500);
    m_relay->setPingTimeout(4000);
    QVERIFY2(m_relay->listen(), qPrintable(m_relay->errorString()));
    m_sandbox.writeConfig(m_relay->ports().value(0), m_rest->port(), m_ca->certificate());

    m_service.setProcessEnvironment(m_sandbox.environment());
    m_service.setProcessChannelMode(QProcess::ForwardedChannels);
    m_service.start(ServiceSandbox::kestromPath(), {"-t"});
    QVERIFY(m_service.waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [&] { return QFileInfo::exists(m_socket) || m_service.state() != QProcess::Running; }, 20000));
    QCOMPARE(m_service.state(), QProcess::Running);

    QCOMPARE(m_sandbox.run({"-l"}, "ann\ns3cret\n").exitCode, 0);
    QVERIFY(QTest::qWaitFor([&] { return !m_relay->devices().isEmpty(); }, 60000));
}

void TestControlLimits::cleanupTestCase()
{
    if (m_service.state() != QProcess::NotRunning) {
        m_sandbox.run({"-q"});
        if (!m_service.waitForFinished(20000)) {
            m_service.kill();
            m_service.waitForFinished();
        }
    }
}

bool TestControlLimits::answersStatus()
{
    const ServiceSandbox::Run run = kestrom({"-i"});
    return run.exitCode == 0 && run.out.contains("\nUser: ann\nDeviceId: ");
}

// Thousands of status requests from a client that never reads its replies: the
// service goes on serving others and keeps its link alive.
void TestControlLimits::floodWithoutReading()
{
    QSignalSpy dropped(m_relay.get(), &Relay::deviceDisconnected);
    RawClient flood(m_socket);
    QVERIFY(flood.isConnected());
    QByteArray requests;
    for (int i = 0; i < 20000; ++i)
        requests += frame(StatusRequest, 0);
    // The service either reads it all or hangs up; this client never reads a reply.
    qint64 written = 0;
    while (flood.writeSome(requests, &written) && written > 0)
        QTest::qWait(10);

    QVERIFY(answersStatus());
    // Several of the relay's pings later, the link is still up.
    QTest::qWait(3 * m_relay->pingTimeout() / 2);
    QVERIFY(answersStatus());
    QCOMPARE(dropped.count(), 0);
    QCOMPARE(m_relay->devices().size(), 1);
}

void TestControlLimits::manyClients()
{
    const int idle = descriptorCount(servicePid());
    QVERIFY(idle > 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3000; ++i) {
        clients.push_back(std::make_unique<RawClient>(m_socket));
        QVERIFY2(clients.back()->isConnected(), qPrintable(QString::number(i)));
    }
    // Behind all of them in the queue: once it is answered, the service has seen every one.
    QVERIFY(answersStatus());
    const int held = descriptorCount(servicePid());
    QVERIFY2(held <= idle + clientDescriptorAllowance, qPrintable(QStringLiteral("%1 -> %2").arg(idle).arg(held)));
    QCOMPARE(m_service.state(), QProcess::Running);
}

// Clients that each send most of a frame of the largest size and then wait.
void TestControlLimits::unfinishedFrames()
{
    const qint64 before = residentKiB(servicePid());
    QVERIFY(before > 0);
    const qint32 length = 1024 * 1024 - 1;
    const QByteArray partial = frame(RemoveShareRequest, length) + QByteArray(length - 1, 'x');

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<RawClient>(m_socket));
        QVERIFY(clients.back()->isConnected());
        // A client the service hangs up on is fine; one it waits on for good is not.
        clients.back()->writeAll(partial, 20000);
    }
    QVERIFY(answersStatus());
    const qint64 after = residentKiB(servicePid());
    // 200 MB if every unfinished frame were kept.
    QVERIFY2(after - before < 64 * 1024, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
}

// A service out of descriptors cannot take a connection; once it has some again, its
// control channel answers as before.
void TestControlLimits::descriptorExhaustion()
{
    const qint64 pid = servicePid();
    QVERIFY(answersStatus());
    const int idle = descriptorCount(pid);
    rlimit saved{};
    QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(idle + 4);
    QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, &tight, nullptr), 0);

    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(std::make_unique<RawClient>(m_socket));
            if (!clients.back()->isConnected())
                break;
        }
        // The service has used up what it may have, and its channel is still in place.
        QVERIFY(QTest::qWaitFor([&] { return descriptorCount(pid) >= idle + 4; }, 20000));
        QVERIFY(QFileInfo::exists(m_socket));
    }
    // The clients are gone; the control channel comes back without help.
    QVERIFY(QTest::qWaitFor([&] { return answersStatus(); }, 60000));
    QVERIFY(QFileInfo::exists(m_socket));

    QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, &saved, nullptr), 0);
    QVERIFY(answersStatus());
    QCOMPARE(m_service.state(), QProcess::Running);
    QCOMPARE(m_relay->devices().size(), 1);
}

QTEST_GUILESS_MAIN(TestControlLimits)
#include "tst_controllimits.moc"
