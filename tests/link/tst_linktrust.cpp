// Whom the node trusts: a stranger between it and the service, on the relay's port or
// the REST port, gets no link, no credentials and no file. Real TLS on loopback.
#include "accountstore.h"
#include "certificateauthority.h"
#include "datalinkpool.h"
#include "hostresource.h"
#include "kestromclient.h"
#include "kestromlinkclient.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "loopbacktls.h"
#include "relay.h"
#include "relayclient.h"
#include "restservice.h"
#include "servicehost.h"
#include "temptree.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString Host = QStringLiteral("testhost");
constexpr int LongWait = 20000;

// Collects warnings while it lives and passes every message on.
class WarningCapture
{
public:
    WarningCapture() { s_previous = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture()
    {
        qInstallMessageHandler(s_previous);
        s_lines.clear();
    }
    QStringList lines(const QString &containing) const { return s_lines.filter(containing); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg)
            s_lines.append(message);
        s_previous(type, context, message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

// Passes the first connection on to `first` and every later one to `later`: the relay's
// port as a stranger on the path would see it, letting the command link through and
// taking the data links for itself.
class SplittingForwarder : public QTcpServer
{
public:
    SplittingForwarder(quint16 first, quint16 later) : m_first(first), m_later(later)
    {
        listen(QHostAddress::LocalHost);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *inbound = new QTcpSocket(this);
        inbound->setSocketDescriptor(descriptor);
        auto *outbound = new QTcpSocket(this);
        outbound->connectToHost(QHostAddress::LocalHost, m_connections++ == 0 ? m_first : m_later);
        connect(inbound, &QTcpSocket::readyRead, outbound, [inbound, outbound] {
            if (outbound->state() == QAbstractSocket::ConnectedState)
                outbound->write(inbound->readAll());
        });
        connect(outbound, &QTcpSocket::connected, inbound, [inbound, outbound] { outbound->write(inbound->readAll()); });
        connect(outbound, &QTcpSocket::readyRead, inbound, [inbound, outbound] { inbound->write(outbound->readAll()); });
        connect(inbound, &QTcpSocket::disconnected, outbound, &QTcpSocket::disconnectFromHost);
        connect(outbound, &QTcpSocket::disconnected, inbound, &QTcpSocket::disconnectFromHost);
    }

private:
    quint16 m_first;
    quint16 m_later;
    int m_connections = 0;
};

QSslConfiguration relayIdentity(const CertificateAuthority::Issued &identity, const CertificateAuthority &trusted)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    // It knows the node's CA, so that it would take the node's certificate.
    configuration.setCaCertificates({trusted.certificate()});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace

class TestLinkTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void strangerOnTheRelayPort_data();
    void strangerOnTheRelayPort();
    void strangerTakingTheDataLinks_data();
    void strangerTakingTheDataLinks();
    void strangerOnTheRestPort_data();
    void strangerOnTheRestPort();
    void genuineRelay_data();
    void genuineRelay();

private:
    // A link client as the service has it: its TLS errors go to the orchestrator.
    std::unique_ptr<KestromLinkClient> makeClient(const QString &profile, quint16 linkPort, quint16 restPort,
                                                  bool warningsOnly, const QString &restCaFile);
    QSslConfiguration strangerConfiguration(const QString &kind);

    CertificateAuthority m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    QTemporaryDir m_dir;
    QString m_caFile;
    QString m_profile;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<QSettings> m_store;
    std::unique_ptr<KestromClient> m_orchestrator;
    std::unique_ptr<KestromLinkClient> m_client;
};

void TestLinkTrust::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    ServiceHost::set(QStringLiteral("localhost"));
    QVERIFY(m_dir.isValid());
    m_ca = CertificateAuthority::create("Service CA");
    QVERIFY(!m_ca.certificate().isNull());
    m_caFile = m_dir.filePath("service-ca.crt");
    QFile caFile(m_caFile);
    QVERIFY(caFile.open(QIODevice::WriteOnly));
    caFile.write(m_ca.certificate().toPem());
    caFile.close();
    m_accounts.add("alice", "secret");
    m_rest = std::make_unique<RestService>(m_ca, &m_accounts);
    QVERIFY(m_rest->start());

    m_tree = std::make_unique<TempTree>();
    m_tree->addDir(QStringLiteral("docs"));
    m_tree->addFile(QStringLiteral("docs/secret.txt"), "not for strangers\n");
    m_host = std::make_unique<HostResource>(Host, m_tree->path(), m_tree->path());
    m_store = std::make_unique<QSettings>(m_dir.filePath("user.conf"), QSettings::IniFormat);

    // One identity, provisioned through the service the configuration's CA file vouches for.
    m_profile = m_dir.filePath("profile");
    auto client = makeClient(m_profile, 1, m_rest->port(), false, m_caFile);
    QVERIFY(client->authRequested("alice", "secret"));
    QVERIFY(QFile::exists(client->profilePaths().certFile));
    QCOMPARE(QSslCertificate::fromPath(client->profilePaths().caFile).value(0), m_ca.certificate());
}

void TestLinkTrust::init()
{
    m_orchestrator = std::make_unique<KestromClient>(m_store.get(), nullptr);
}

void TestLinkTrust::cleanup()
{
    m_client.reset();
    m_orchestrator.reset();
}

std::unique_ptr<KestromLinkClient> TestLinkTrust::makeClient(const QString &profile, quint16 linkPort,
                                                             quint16 restPort, bool warningsOnly,
                                                             const QString &restCaFile)
{
    SystemConfig config;
    config.host = QStringLiteral("localhost");
    config.port = linkPort;
    config.restUrl = QStringLiteral("https://localhost/rest");
    config.restPort = restPort;
    config.profilePath = profile;
    config.treatSslErrorsAsWarnings = warningsOnly;
    config.caFile = QStringLiteral("ssl/rootCA.crt");
    config.certFile = QStringLiteral("ssl/user.crt");
    config.keyFile = QStringLiteral("ssl/user.key");
    config.restCaFile = restCaFile;
    auto client = std::make_unique<KestromLinkClient>(config, m_host.get());
    client->setRestTimeout(LongWait);
    client->AddLocalShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
    if (m_orchestrator) {
        KestromClient *orchestrator = m_orchestrator.get();
        KestromLinkClient *link = client.get();
        connect(link, &KestromLinkClient::sslError, orchestrator, &KestromClient::sslError);
        connect(link, &KestromLinkClient::linkConnected, orchestrator, &KestromClient::linkConnected);
        connect(link, &KestromLinkClient::linkDisconnected, orchestrator, &KestromClient::linkDisconnected);
        connect(link, &KestromLinkClient::connectionError, orchestrator, &KestromClient::connectionError);
        connect(link, &KestromLinkClient::PrivateKeyError, orchestrator, &KestromClient::pkiError);
        connect(link, &KestromLinkClient::SslOK, orchestrator, &KestromClient::certLoaded);
    }
    return client;
}

// A relay identity the node must not accept, by kind.
QSslConfiguration TestLinkTrust::strangerConfiguration(const QString &kind)
{
    if (kind == QLatin1String("self-signed")) {
        // Its own authority's certificate, naming the host.
        const CertificateAuthority self = CertificateAuthority::create("localhost");
        const QString dir = m_dir.filePath("self-signed");
        if (!self.save(dir))
            return {};
        QFile key(QDir(dir).filePath("ca.key"));
        if (!key.open(QIODevice::ReadOnly))
            return {};
        return relayIdentity({QSslKey(key.readAll(), QSsl::Rsa), self.certificate()}, m_ca);
    }
    if (kind == QLatin1String("other CA"))
        return relayIdentity(CertificateAuthority::create("Other CA").issue("localhost", {"localhost"}), m_ca);
    if (kind == QLatin1String("wrong host"))
        return relayIdentity(m_ca.issue("relay.elsewhere.test"), m_ca);
    if (kind == QLatin1String("expired"))
        return relayIdentity(m_ca.issueExpired("localhost", {"localhost"}), m_ca);
    return {};
}

void TestLinkTrust::strangerOnTheRelayPort_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("warningsOnly");
    for (const char *kind : {"self-signed", "other CA", "wrong host", "expired"}) {
        QTest::addRow("%s", kind) << QString::fromLatin1(kind) << false;
        QTest::addRow("%s, TreatSslErrorsAsWarnings", kind) << QString::fromLatin1(kind) << true;
    }
}

void TestLinkTrust::strangerOnTheRelayPort()
{
    QFETCH(QString, kind);
    QFETCH(bool, warningsOnly);
    const QSslConfiguration stranger = strangerConfiguration(kind);
    QVERIFY(!stranger.localCertificate().isNull());
    Relay relay(stranger);
    relay.setMaxConnections(2);
    QVERIFY(relay.listen());
    m_client = makeClient(m_profile, relay.ports().value(0), m_rest->port(), warningsOnly, m_caFile);
    QSignalSpy states(m_orchestrator.get(), &KestromClient::stateChanged);
    QSignalSpy linked(m_client.get(), &KestromLinkClient::linkConnected);
    QSignalSpy connectionErrors(m_client.get(), &KestromLinkClient::connectionError);
    const QString deviceId = m_client->deviceId();
    WarningCapture warnings;

    m_client->ConnectToCloud();
    if (!warningsOnly) {
        QVERIFY(connectionErrors.wait(LongWait));
        QCOMPARE(connectionErrors.constFirst().at(0).value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::SslHandshakeFailedError);
        // Nothing reached the stranger: no device, no share list, no data link.
        QTest::qWait(300);
        QVERIFY(relay.devices().isEmpty());
        QVERIFY(relay.notices().isEmpty());
        QCOMPARE(linked.count(), 0);
        QCOMPARE(m_client->dataLinks()->workerCount(), 0);
        for (const QList<QVariant> &state : qAsConst(states))
            QVERIFY(state.at(0).value<Kestrom::ConnectionState>() != Kestrom::Connected);
        QVERIFY(m_orchestrator->state() != Kestrom::Connected);
        // Turning a stranger down is no fault of the device's identity.
        QCOMPARE(m_client->deviceId(), deviceId);
        QCOMPARE(warnings.lines("Relay localhost not trusted: ").size(), 1);
        return;
    }
    // The explicit opt-out connects, command and data links alike, and says so for each.
    QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 2; }, LongWait));
    QCOMPARE(m_orchestrator->state(), Kestrom::Connected);
    QCOMPARE(warnings.lines("not verified; going on because TreatSslErrorsAsWarnings is set").size(), 1);
    QVERIFY(QTest::qWaitFor([&] { return warnings.lines("Data link TLS with").size() == 2; }, LongWait));
    QCOMPARE(warnings.lines("not verified, going on as configured").size(), 2);
}

void TestLinkTrust::strangerTakingTheDataLinks_data()
{
    QTest::addColumn<bool>("warningsOnly");
    QTest::newRow("verified") << false;
    QTest::newRow("TreatSslErrorsAsWarnings") << true;
}

void TestLinkTrust::strangerTakingTheDataLinks()
{
    QFETCH(bool, warningsOnly);
    // The genuine relay gets the command link; a server with a certificate from another
    // authority gets every data link and asks each for the share's listing at once.
    Relay relay(Relay::tlsConfiguration(m_ca));
    relay.setMaxConnections(2);
    QVERIFY(relay.listen());
    LoopbackTls stranger([] { return new LinkSocket; });
    QVERIFY(stranger.isValid());
    stranger.setPeerVerifyMode(QSslSocket::QueryPeer);
    int handshakes = 0;
    int replies = 0;
    connect(&stranger, &LoopbackTls::accepted, this, [&](QSslSocket *socket) {
        auto *link = qobject_cast<LinkSocket *>(socket);
        connect(link, &QSslSocket::encrypted, this, [&handshakes, link] {
            ++handshakes;
            LinkMessage listing;
            listing.setType(LinkMessage::FileInfo);
            listing.insertParam(QStringLiteral("fullpath"), QStringLiteral("/testhost/docs"));
            listing.insertParam(QStringLiteral("children"), true);
            link->writeMessage(listing);
        });
        connect(link, &LinkSocket::newMessage, this, [&replies](LinkSocket *, LinkMessage *message) {
            ++replies;
            delete message;
        });
    });
    SplittingForwarder forwarder(relay.ports().value(0), stranger.serverPort());
    QVERIFY(forwarder.isListening());
    m_client = makeClient(m_profile, forwarder.serverPort(), m_rest->port(), warningsOnly, m_caFile);
    QSignalSpy linked(m_client.get(), &KestromLinkClient::linkConnected);
    QSignalSpy starting(m_client->dataLinks(), &DataLinkPool::workerStarting);
    WarningCapture warnings;

    m_client->ConnectToCloud();
    QVERIFY(linked.wait(LongWait));
    if (!warningsOnly) {
        // The first data link is refused in its handshake, before anything of ours goes out.
        QVERIFY(QTest::qWaitFor([&] { return !warnings.lines("Data link TLS with").isEmpty(); }, LongWait));
        QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->workerCount() == 0; }, LongWait));
        QTest::qWait(300);
        QCOMPARE(handshakes, 0);
        QCOMPARE(replies, 0);
        QCOMPARE(m_client->dataLinks()->connectedCount(), 0);
        QCOMPARE(starting.count(), 1);
        QVERIFY2(warnings.lines("Data link TLS with").constFirst().contains("server not trusted"),
                 qPrintable(warnings.lines("Data link TLS with").constFirst()));
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return replies == 2; }, LongWait));
    QCOMPARE(warnings.lines("not verified, going on as configured").size(), 2);
}

void TestLinkTrust::strangerOnTheRestPort_data()
{
    QTest::addColumn<bool>("genuine");
    QTest::addColumn<bool>("withCaFile");
    QTest::addColumn<bool>("warningsOnly");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("other CA") << false << true << false << false;
    QTest::newRow("other CA, TreatSslErrorsAsWarnings") << false << true << true << true;
    // A private CA is trusted only when the configuration names it.
    QTest::newRow("service CA not named") << true << false << false << false;
    QTest::newRow("service CA named") << true << true << false << true;
}

void TestLinkTrust::strangerOnTheRestPort()
{
    QFETCH(bool, genuine);
    QFETCH(bool, withCaFile);
    QFETCH(bool, warningsOnly);
    QFETCH(bool, signedIn);
    const CertificateAuthority other = CertificateAuthority::create("Other CA");
    AccountStore accounts;
    accounts.add("alice", "secret");
    RestService stranger(other, &accounts);
    RestService *service = genuine ? m_rest.get() : &stranger;
    if (!genuine)
        QVERIFY(stranger.start());
    const int requestsBefore = service->requestCount();
    QTemporaryDir profile;
    m_client = makeClient(profile.path(), 1, service->port(), warningsOnly, withCaFile ? m_caFile : QString());
    WarningCapture warnings;

    QCOMPARE(m_client->authRequested("alice", "secret"), signedIn);
    if (!signedIn) {
        // The password never left: the server saw no request at all.
        QCOMPARE(service->requestCount(), requestsBefore);
        QVERIFY(!QFile::exists(m_client->profilePaths().certFile));
        return;
    }
    QVERIFY(service->requestCount() > requestsBefore);
    QCOMPARE(warnings.lines("not verified; going on because TreatSslErrorsAsWarnings is set").isEmpty(),
             !warningsOnly);
}

void TestLinkTrust::genuineRelay_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("by name") << "localhost";
    // The certificate names the address as an address entry.
    QTest::newRow("by address") << "127.0.0.1";
}

void TestLinkTrust::genuineRelay()
{
    QFETCH(QString, host);
    Relay relay(Relay::tlsConfiguration(m_ca));
    relay.setMaxConnections(2);
    QVERIFY(relay.listen());
    ServiceHost::set(host);
    m_client = makeClient(m_profile, relay.ports().value(0), m_rest->port(), false, m_caFile);
    WarningCapture warnings;
    m_client->ConnectToCloud();
    const bool linked = QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 2; }, LongWait);
    ServiceHost::set(QStringLiteral("localhost"));
    QVERIFY(linked);
    QCOMPARE(m_orchestrator->state(), Kestrom::Connected);
    QCOMPARE(warnings.lines("SSL notice").size(), 0);
    QCOMPARE(warnings.lines("Data link TLS").size(), 0);
}

QTEST_GUILESS_MAIN(TestLinkTrust)
#include "tst_linktrust.moc"
