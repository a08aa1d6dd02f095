// How the running service copes with its network: a relay that goes away and
// comes back, and a link that must go through a SOCKS5 proxy. Real processes
// against an in-process stand-in cloud on loopback.
#include "certificateauthority.h"
#include "ipcclient.h"
#include "relay.h"
#include "relayclient.h"
#include "restservice.h"
#include "servicesandbox.h"
#include "servicerequest.h"
#include "socks5proxy.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

namespace {

// A name only the test's proxy knows: the node reaches it through the proxy or not at all.
const char ProxiedHost[] = "relay.kestrom.test";
const QByteArray ProxyUser = "node user";
const QByteArray ProxyPassword = "pa:ss word";


struct Status
{
    int type = -1;
    QString message;
};

} // namespace

class TestServiceResilience : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void reconnectsWhenTheRelayReturns();
    void proxyRefusingTheCredentialsKeepsTheNodeTrying();
    void linksThroughSocksProxy();
    void configuredHostIsTheService();

private:
    int runKestrom(const QStringList &args, const QByteArray &input = {});
    void startService();
    bool stopService();
    Status status() { return statusAt(m_socket); }
    static Status statusAt(const QString &socket);
    bool waitForStatus(int type, int timeoutMs);
    void startRelay();
    void configureProxy(const Socks5Proxy &proxy, const QByteArray &user, const QByteArray &password);

    ServiceSandbox m_sandbox;
    QString m_home;
    QString m_socket;
    std::unique_ptr<CertificateAuthority> m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<Relay> m_relay;
    quint16 m_relayPort = 0;
    QProcess m_service;
};

void TestServiceResilience::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());
    m_home = m_sandbox.home();
    m_socket = m_sandbox.socketPath();

    m_ca = std::make_unique<CertificateAuthority>(CertificateAuthority::create("Kestrom test CA"));
    m_accounts.add("ann", "s3cret");
    m_rest = std::make_unique<RestService>(*m_ca, &m_accounts);
    // Its certificate names the proxied host too, as a real service's names its own.
    m_rest->setHostNames({ProxiedHost});
    QVERIFY2(m_rest->start(0), qPrintable(m_rest->errorString()));
    // The relay comes back on the port it went away from, as a restarted relay would.
    startRelay();
    QVERIFY(m_relayPort != 0);
    m_sandbox.writeConfig(m_relayPort, m_rest->port(), m_ca->certificate());
}

void TestServiceResilience::cleanupTestCase()
{
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished();
    }
}

void TestServiceResilience::startRelay()
{
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(*m_ca, {"localhost", ProxiedHost}));
    m_relay->setMaxConnections(2);
    QVERIFY2(m_relay->listen(QHostAddress::LocalHost, m_relayPort), qPrintable(m_relay->errorString()));
    m_relayPort = m_relay->ports().value(0);
}

int TestServiceResilience::runKestrom(const QStringList &args, const QByteArray &input)
{
    return m_sandbox.run(args, input).exitCode;
}

void TestServiceResilience::startService()
{
    m_service.setProcessEnvironment(m_sandbox.environment());
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.start(ServiceSandbox::kestromPath(), {"-t"});
    QVERIFY(m_service.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(m_socket) || m_service.state() != QProcess::Running; },
                            20000));
    QVERIFY2(QTest::qWaitFor([&] { return status().type != -1; }, 20000), m_service.readAll());
}

bool TestServiceResilience::stopService()
{
    if (runKestrom({"-q"}) != 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    while (m_service.state() != QProcess::NotRunning && timer.elapsed() < 20000)
        QTest::qWait(50);
    return m_service.state() == QProcess::NotRunning && m_service.exitStatus() == QProcess::NormalExit &&
           m_service.exitCode() == 0;
}

// The reply a control instance gets, type included, which `kestrom -i` does not print.
Status TestServiceResilience::statusAt(const QString &socket)
{
    IPCClient client;
    client.connectToServer(socket);
    Status result;
    if (!client.waitForConnected(5000))
        return result;
    const auto reply = client.sendAndWait(StatusRequest, {});
    if (reply) {
        result.type = reply->type;
        result.message = QString::fromUtf8(reply->payload).section(QLatin1Char(';'), 0, 0);
    }
    client.disconnectFromServer();
    return result;
}

bool TestServiceResilience::waitForStatus(int type, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (status().type == type)
            return true;
        QTest::qWait(200);
    }
    return false;
}

void TestServiceResilience::reconnectsWhenTheRelayReturns()
{
    startService();
    QCOMPARE(runKestrom({"-l"}, "ann\ns3cret\n"), 0);
    QVERIFY2(waitForStatus(Online, 60000), m_service.readAll());
    QCOMPARE(status().message, QStringLiteral("Online"));

    // The relay goes away with the links it held.
    m_relay.reset();
    QVERIFY2(QTest::qWaitFor([&] { return status().type != Online; }, 30000), m_service.readAll());
    // Still trying, not resting in an error state that needs the user.
    const Status lost = status();
    QCOMPARE(lost.type, int(Working));
    QVERIFY2(QStringList({"Offline", "Connecting...", "Connection error"}).contains(lost.message),
             qPrintable(lost.message));

    // Something that takes connections on the relay's port but is no relay: the node
    // keeps coming back to it on its own.
    int attempts = 0;
    {
        QTcpServer impostor;
        QVERIFY2(impostor.listen(QHostAddress::LocalHost, m_relayPort), qPrintable(impostor.errorString()));
        connect(&impostor, &QTcpServer::newConnection, &impostor, [&] {
            while (QTcpSocket *socket = impostor.nextPendingConnection()) {
                ++attempts;
                socket->abort();
                socket->deleteLater();
            }
        });
        QVERIFY2(QTest::qWaitFor([&] { return attempts >= 2; }, 30000), qPrintable(QString::number(attempts)));
        QCOMPARE(status().type, int(Working));
    }

    // A relay on the same port again: the node is back without being asked.
    startRelay();
    QVERIFY2(waitForStatus(Online, 30000), m_service.readAll());
    QVERIFY(QTest::qWaitFor([&] { return !m_relay->devices().isEmpty(); }, 10000));
    RelayClient client(m_relay.get());
    QVERIFY(client.waitForDataLinks(1, 20000));

    QVERIFY(stopService());
}

// The profile signed in before; now the user turns the proxy on and names a
// server that only the proxy can reach.
void TestServiceResilience::configureProxy(const Socks5Proxy &proxy, const QByteArray &user,
                                           const QByteArray &password)
{
    QSettings store(m_home + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
    QCOMPARE(store.value("Settings/user").toString(), QStringLiteral("ann"));
    store.beginGroup("Settings");
    store.setValue("server", ProxiedHost);
    store.setValue("useProxy", true);
    store.setValue("proxyHost", "127.0.0.1");
    store.setValue("proxyPort", proxy.serverPort());
    store.setValue("proxyUser", QString::fromLatin1(user));
    store.setValue("proxyPassword", QString::fromLatin1(password));
    store.endGroup();
    store.setValue("Network/host", ProxiedHost);
}

void TestServiceResilience::proxyRefusingTheCredentialsKeepsTheNodeTrying()
{
    Socks5Proxy proxy;
    proxy.setCredentials(ProxyUser, ProxyPassword);
    proxy.mapHost(ProxiedHost, QHostAddress(QHostAddress::LocalHost));
    QVERIFY2(proxy.listen(QHostAddress::LocalHost, 0), qPrintable(proxy.errorString()));
    configureProxy(proxy, ProxyUser, "wrong");

    startService();
    // Turned away more than once: the node retries on its own and never claims to be online.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const Status now = status();
                     return now.type == Online || proxy.offeredCredentials().size() >= 2;
                 },
                 40000),
             m_service.readAll());
    const Status refused = status();
    QCOMPARE(refused.type, int(Working));
    QCOMPARE(proxy.relayedCount(), 0);
    QVERIFY(proxy.refusedCount() >= 2);
    for (const Socks5Proxy::Credentials &offered : proxy.offeredCredentials()) {
        QCOMPARE(offered.user, ProxyUser);
        QCOMPARE(offered.password, QByteArray("wrong"));
    }

    QVERIFY(stopService());
}

void TestServiceResilience::linksThroughSocksProxy()
{
    Socks5Proxy proxy;
    proxy.setCredentials(ProxyUser, ProxyPassword);
    proxy.mapHost(ProxiedHost, QHostAddress(QHostAddress::LocalHost));
    QVERIFY2(proxy.listen(QHostAddress::LocalHost, 0), qPrintable(proxy.errorString()));
    configureProxy(proxy, ProxyUser, ProxyPassword);

    startService();
    QVERIFY2(waitForStatus(Online, 60000), m_service.readAll());
    RelayClient client(m_relay.get());
    QVERIFY(client.waitForDataLinks(1, 20000));

    // The command link and the data links all came through the proxy, to the name it alone resolves.
    const QString target = QStringLiteral("%1:%2").arg(ProxiedHost).arg(m_relayPort);
    QVERIFY2(proxy.relayedTargets().count(target) >= 2, qPrintable(proxy.relayedTargets().join(',')));
    QVERIFY(!proxy.offeredCredentials().isEmpty());
    for (const Socks5Proxy::Credentials &offered : proxy.offeredCredentials()) {
        QCOMPARE(offered.user, ProxyUser);
        QCOMPARE(offered.password, ProxyPassword);
    }
    QCOMPARE(proxy.refusedCount(), 0);

    // Signing in again asks the provisioning service through the proxy as well.
    const int requestsBefore = m_rest->requestCount();
    QCOMPARE(runKestrom({"-l"}, "ann\ns3cret\n"), 0);
    QVERIFY2(QTest::qWaitFor([&] { return m_rest->requestCount() > requestsBefore; }, 30000), m_service.readAll());
    QVERIFY2(proxy.relayedTargets().contains(QStringLiteral("%1:%2").arg(ProxiedHost).arg(m_rest->port())),
             qPrintable(proxy.relayedTargets().join(',')));
    QVERIFY2(waitForStatus(Online, 60000), m_service.readAll());
    QCOMPARE(proxy.refusedCount(), 0);

    QVERIFY(stopService());
}

// A fresh install whose configuration names the service by a name only the proxy
// resolves: sign-in and links go there, and nothing asks for "localhost".
void TestServiceResilience::configuredHostIsTheService()
{
    Socks5Proxy proxy;
    proxy.mapHost(ProxiedHost, QHostAddress(QHostAddress::LocalHost));
    QVERIFY2(proxy.listen(QHostAddress::LocalHost, 0), qPrintable(proxy.errorString()));

    ServiceSandbox sandbox;
    QVERIFY(sandbox.isValid());
    sandbox.writeConfig(m_relayPort, m_rest->port(), m_ca->certificate(), ProxiedHost);
    {
        // The user turned the proxy on and named no server of their own.
        QSettings store(sandbox.home() + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
        store.beginGroup("Settings");
        store.setValue("useProxy", true);
        store.setValue("proxyHost", "127.0.0.1");
        store.setValue("proxyPort", proxy.serverPort());
        store.endGroup();
    }

    QProcess service;
    service.setProcessEnvironment(sandbox.environment());
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(ServiceSandbox::kestromPath(), {"-t"});
    QVERIFY(service.waitForStarted());
    const QString socket = sandbox.socketPath();
    QVERIFY2(QTest::qWaitFor([&] { return statusAt(socket).type != -1; }, 20000), service.readAll());

    const int requestsBefore = m_rest->requestCount();
    QCOMPARE(sandbox.run({"-l"}, "ann\ns3cret\n").exitCode, 0);
    const bool online = QTest::qWaitFor([&] { return statusAt(socket).type == Online; }, 60000);
    const QStringList targets = proxy.relayedTargets();
    QVERIFY2(online, qPrintable(targets.join(',') + '\n' + service.readAll()));
    QVERIFY(m_rest->requestCount() > requestsBefore);
    QVERIFY2(targets.contains(QStringLiteral("%1:%2").arg(ProxiedHost).arg(m_rest->port())),
             qPrintable(targets.join(',')));
    QVERIFY2(targets.contains(QStringLiteral("%1:%2").arg(ProxiedHost).arg(m_relayPort)), qPrintable(targets.join(',')));
    for (const QString &target : targets)
        QVERIFY2(target.startsWith(QLatin1String(ProxiedHost)), qPrintable(target));
    QCOMPARE(proxy.refusedCount(), 0);
    // The server the user store now records is the configured one.
    QSettings store(sandbox.home() + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
    QCOMPARE(store.value("Settings/server").toString(), QString::fromLatin1(ProxiedHost));

    QCOMPARE(sandbox.run({"-q"}).exitCode, 0);
    QVERIFY(QTest::qWaitFor([&] { return service.state() == QProcess::NotRunning; }, 20000));
}

QTEST_GUILESS_MAIN(TestServiceResilience)
#include "tst_service_resilience.moc"
