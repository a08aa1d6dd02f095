// The whole program as real processes on loopback: a service started with a
// configuration that points at an in-process stand-in cloud (REST and relay),
// driven by control instances as a user would drive it.
#include "accountstore.h"
#include "certificateauthority.h"
#include "linkmessage.h"
#include "relay.h"
#include "relayclient.h"
#include "relaynotice.h"
#include "restservice.h"
#include "servicesandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

using Run = ServiceSandbox::Run;

// Runs the service binary as a child process against an in-process REST service and relay built in
// initTestCase, and drives it through separate control runs of the same binary. Both test slots
// share one sandbox profile, and QtTest runs them in declaration order, so the restart test starts
// from the sign-in left by the first.
class TestServiceEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInShareServeAndQuit();
    void restartReconnectsWithoutSigningIn();

private:
    // Runs one control instance in the sandbox with the given input and returns its exit code and
    // output; sign-in passes the user name and password as two lines.
    Run kestrom(const QStringList &args, const QByteArray &input = {});
    void startService();
    bool waitForStatus(const QByteArray &text, int timeoutMs);
    bool stopService();
    bool waitForNotice(LinkMessage::LinkMessageType type, const QString &needle, int timeoutMs);
    QString remotePath(const QString &share, const QString &file) const;

    // Provides the home directory, socket path, environment and configuration that the service and
    // every control instance share, so they find each other.
    ServiceSandbox m_sandbox;
    QString m_base;
    QString m_home;
    QString m_runtime;
    std::unique_ptr<CertificateAuthority> m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<Relay> m_relay;
    QProcess m_service;
    QByteArray m_serviceLog;
};

void TestServiceEndToEnd::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());
    m_base = m_sandbox.base();
    m_home = m_sandbox.home();
    m_runtime = m_sandbox.runtime();

    m_ca = std::make_unique<CertificateAuthority>(CertificateAuthority::create("Kestrom test CA"));
    m_accounts.add("ann", "s3cret");
    m_rest = std::make_unique<RestService>(*m_ca, &m_accounts);
    QVERIFY2(m_rest->start(0), qPrintable(m_rest->errorString()));
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(*m_ca));
    m_relay->setMaxConnections(2);
    QVERIFY2(m_relay->listen(QHostAddress::LocalHost, 0), qPrintable(m_relay->errorString()));
    // The relay's first port (0 if it reports none), the REST port and the CA certificate go into
    // the configuration the service reads at start, so this must come before startService.
    m_sandbox.writeConfig(m_relay->ports().value(0), m_rest->port(), m_ca->certificate());
}

void TestServiceEndToEnd::cleanupTestCase()
{
    // A failed check can leave the service running; it is killed so no child process outlives the
    // test.
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished();
    }
}

Run TestServiceEndToEnd::kestrom(const QStringList &args, const QByteArray &input)
{
    return m_sandbox.run(args, input);
}

void TestServiceEndToEnd::startService()
{
    m_service.setProcessEnvironment(m_sandbox.environment());
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    // Merged channels let one readAll in a failure message show both stdout and stderr.
    m_service.start(ServiceSandbox::kestromPath(), {"-t"});
    QVERIFY(m_service.waitForStarted());
    // Until the service listens, a control instance would find none and become
    // the service itself.
    const QString socket = m_sandbox.socketPath();
    // Also ends if the service exits early, leaving the status check below to fail with its
    // output.
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(socket) || m_service.state() != QProcess::Running; },
                            20000));
    // "User: " already appears before sign-in, so its presence only shows that the service answers
    // control runs.
    QVERIFY2(waitForStatus("User: ", 20000), m_service.readAll());
}

// Polls with a fresh status run every 200 ms. A round counts only if the run exits with 0 and its
// output contains text, so a service not yet listening costs one more round rather than a failure.
bool TestServiceEndToEnd::waitForStatus(const QByteArray &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const Run run = kestrom({"-i"});
        if (run.exitCode == 0 && run.out.contains(text))
            return true;
        QTest::qWait(200);
    }
    return false;
}

// A nonzero exit from the quit run returns false at once. Otherwise the process must end within 20
// s with a normal exit and code 0.
bool TestServiceEndToEnd::stopService()
{
    const Run quit = kestrom({"-q"});
    if (quit.exitCode != 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    while (m_service.state() != QProcess::NotRunning && timer.elapsed() < 20000)
        QTest::qWait(50);
    // Read after the exit so that a failed stop can report the service's last output.
    m_serviceLog += m_service.readAll();
    return m_service.state() == QProcess::NotRunning && m_service.exitStatus() == QProcess::NormalExit &&
           m_service.exitCode() == 0;
}

// Scans every notice the relay has kept, not only new ones, so callers clear the list when an
// older notice could match.
bool TestServiceEndToEnd::waitForNotice(LinkMessage::LinkMessageType type, const QString &needle, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        for (const RelayNotice &notice : m_relay->notices()) {
            if (notice.type != type)
                continue;
            QStringList texts;
            for (const QVariant &value : notice.params)
                texts << value.toString();
            for (auto it = notice.attributes.cbegin(); it != notice.attributes.cend(); ++it)
                texts << it.key();
            // Parameter values and attribute keys are joined with '|' and searched as one string.
            // "Pictures" therefore matches as a parameter, as a key or as part of a longer name.
            if (texts.join('|').contains(needle))
                return true;
        }
        QTest::qWait(50);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

QString TestServiceEndToEnd::remotePath(const QString &share, const QString &file) const
{
    // For a host named box this gives /box/Pictures/photo.raw.
    return QStringLiteral("/%1/%2/%3").arg(QHostInfo::localHostName(), share, file);
}

void TestServiceEndToEnd::signInShareServeAndQuit()
{
    startService();

    const Run login = kestrom({"-l"}, "ann\ns3cret\n");
    QCOMPARE(login.exitCode, 0);
    QVERIFY2(waitForStatus("Online", 60000), m_service.readAll());
    const Run status = kestrom({"-i"});
    QVERIFY2(status.out.contains("User: ann"), status.out);
    // Takes the text after the first "DeviceId: " up to the line end. If that marker is missing,
    // the result is empty and the next check fails.
    const QString deviceId = QString::fromUtf8(status.out).section("DeviceId: ", 1).section('\n', 0, 0);
    QVERIFY2(!deviceId.isEmpty(), status.out);
    QVERIFY(QFile::exists(m_home + "/.local/share/Norvane/Kestrom/ssl/user.crt"));

    // A share added by a control instance is announced and served.
    const QString folder = QDir(m_base).filePath("Pictures");
    QDir().mkpath(folder);
    QByteArray content(300000, Qt::Uninitialized);
    // Each byte comes from its index, e.g. i = 1 gives 131 >> 3 = 16, so the file is not uniform
    // and a wrong or shifted byte changes the hash.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) >> 3);
    {
        QFile file(folder + "/photo.raw");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QCOMPARE(kestrom({"-a", folder}).exitCode, 0);
    QVERIFY(waitForNotice(LinkMessage::UpdateShare, "Pictures", 20000));

    RelayClient client(m_relay.get());
    // Reading needs a data link from the service to the relay, so the test first waits for at
    // least one.
    QVERIFY(client.waitForDataLinks(1, 20000));
    QByteArray read;
    QVERIFY2(client.readFile(remotePath("Pictures", "photo.raw"), &read), qPrintable(client.errorString()));
    QCOMPARE(QCryptographicHash::hash(read, QCryptographicHash::Sha256),
             QCryptographicHash::hash(content, QCryptographicHash::Sha256));

    const QByteArray uploaded = "written through the relay\n";
    QVERIFY2(client.writeFile(remotePath("Pictures", "upload.txt"), uploaded), qPrintable(client.errorString()));
    QFile written(folder + "/upload.txt");
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), uploaded);

    // A change in the folder reaches the relay.
    m_relay->clearNotices();
    {
        QFile file(folder + "/new.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("new");
    }
    // Notices were cleared above, so only a change notice raised after new.txt was written can
    // match.
    QVERIFY(waitForNotice(LinkMessage::CollectionChanged, "Pictures", 20000));

    // A second share, then the first removed: the second is what is kept.
    const QString second = QDir(m_base).filePath("Music");
    QDir().mkpath(second);
    QCOMPARE(kestrom({"-a", second}).exitCode, 0);
    QCOMPARE(kestrom({"-r", "Pictures"}).exitCode, 0);

    // The service is stopped before its stored configuration and log are read, so both hold their
    // final content.
    QVERIFY2(stopService(), m_serviceLog);

    QSettings store(m_home + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
    // The first sign-in with no shares also shared the download folder.
    store.beginGroup("Shares");
    QVERIFY2(store.childKeys().contains("Music"), qPrintable(store.childKeys().join(',')));
    QVERIFY2(!store.childKeys().contains("Pictures"), qPrintable(store.childKeys().join(',')));
    store.endGroup();
    QCOMPARE(store.value("Settings/user").toString(), QStringLiteral("ann"));

    QFile log(m_home + "/.local/share/Norvane/Kestrom/log/kestrom.log");
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.contains("Starting Kestrom Daemon."));
    QVERIFY(logged.contains("Stopping Kestrom Daemon."));
}

void TestServiceEndToEnd::restartReconnectsWithoutSigningIn()
{
    const int requestsBefore = m_rest->requestCount();
    m_serviceLog.clear();
    startService();
    QVERIFY2(waitForStatus("Online", 60000), m_service.readAll());
    // An unchanged count shows the service reached Online from the stored profile without a new
    // request to the REST service.
    QCOMPARE(m_rest->requestCount(), requestsBefore);
    QVERIFY2(stopService(), m_serviceLog);
}

QTEST_GUILESS_MAIN(TestServiceEndToEnd)
#include "tst_service_e2e.moc"
