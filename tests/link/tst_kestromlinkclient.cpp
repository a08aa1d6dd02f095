#include "accountstore.h"
#include "certificateauthority.h"
#include "kestromlinkclient.h"
#include "restservice.h"
#include "servicehost.h"
#include "sharedtlsconfiguration.h"
#include "sslhelper.h"
#include "tlstestserver.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The stand-in cloud's REST service on loopback, with one account.
struct Cloud
{
    explicit Cloud(const CertificateAuthority &ca)
        : service(ca, &accounts)
    {
        accounts.add("alice", "secret");
    }

    AccountStore accounts;
    RestService service;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).toString());
    return result;
}

QStringList paths(const QList<RestService::Request> &requests)
{
    QStringList result;
    for (const RestService::Request &request : requests)
        result.append(request.path);
    return result;
}

} // namespace

class TestKestromLinkClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_ca = CertificateAuthority::create("Devcloud Test CA");
        QVERIFY(!m_ca.certificate().isNull());
        // The node trusts the service's CA for REST, as it would trust a public one.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates({m_ca.certificate()});
        QSslConfiguration::setDefaultConfiguration(trusting);
        m_cloud = std::make_unique<Cloud>(m_ca);
        QVERIFY(m_cloud->service.start());
    }

    void cleanupTestCase() { m_cloud.reset(); }

    void init()
    {
        ServiceHost::set("localhost");
        m_profile = std::make_unique<QTemporaryDir>();
        m_cloud->service.clearRequests();
        m_cloud->service.setMarkersEnabled(true);
    }

    void cleanup() { ServiceHost::set("localhost"); }

    void provisioningRunEndsWithUsableIdentity()
    {
        auto client = makeClient();
        QSignalSpy status(client.get(), &KestromLinkClient::PrivateKeyStatus);
        QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);
        QSignalSpy sslOk(client.get(), &KestromLinkClient::SslOK);
        QSignalSpy created(client.get(), &KestromLinkClient::accountCreated);

        QVERIFY(client->authRequested("alice", "secret"));
        QCOMPARE(texts(errors), QStringList());
        QCOMPARE(texts(status), QStringList({"Requesting server CA...", "Generating device key...",
                                             "Generating private key...", "Requesting certificate...",
                                             "Loading private key...", "Connecting..."}));
        QCOMPARE(created.size(), 1);
        QCOMPARE(created.at(0), QVariantList({"localhost", "alice"}));
        QCOMPARE(client->linkState(), 2);

        // Files in the profile.
        const QString id = client->deviceId();
        QCOMPARE(id.size(), 10);
        QCOMPARE(readFile(profile("device.id")), id.toUtf8() + '\n');
        QCOMPARE(readFile(profile("device.key")), (id + ":alice:secret").toUtf8().toBase64() + '\n');
        QCOMPARE(readFile(profile("ssl/rootCA.crt")), m_ca.certificate().toPem());
        const QSslCertificate certificate(readFile(profile("ssl/user.crt")), QSsl::Pem);
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"alice"});
        QVERIFY(readFile(profile("ssl/user.key")).startsWith("-----BEGIN RSA PRIVATE KEY-----\n"
                                                             "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,"));

        // SslOK names the certificate, the device and the certificate's digest.
        QCOMPARE(sslOk.size(), 1);
        QCOMPARE(sslOk.at(0).at(0).toString(), QString("alice"));
        QCOMPARE(sslOk.at(0).at(1).toString(), id);
        QCOMPARE(sslOk.at(0).at(2).toString(),
                 QString(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex()));
        QCOMPARE(sslOk.at(0).at(3).toString(), certificate.effectiveDate().date().toString(Qt::TextDate));
        QCOMPARE(sslOk.at(0).at(4).toString(), certificate.expiryDate().date().toString(Qt::TextDate));
        QCOMPARE(client->certificateUserName(), QString("alice"));

        // What went over the wire.
        const QList<RestService::Request> requests = m_cloud->service.requests();
        QCOMPARE(paths(requests), QStringList({"/rest/checkauth", "/rest/getca", "/rest/signcsr"}));
        QCOMPARE(requests.at(0).authorization, "basic:" + QByteArray("alice:secret").toBase64());
        QCOMPARE(requests.at(1).authorization, "device:" + id.toUtf8());
        QCOMPARE(requests.at(2).authorization, "device:" + id.toUtf8());
        QCOMPARE(requests.at(2).contentType, QByteArray("multipart/form-data; boundary=1BEF0A57BE110FD467A"));
        // The form as the service took it apart (the bytes themselves are checked in tst_restrequest).
        const QHash<QByteArray, QByteArray> form = requests.at(2).form;
        QCOMPARE(form.keys().size(), 2);
        QVERIFY(form.value("csr").startsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
        QVERIFY(form.value("csr").endsWith("-----END CERTIFICATE REQUEST-----\n"));
        QCOMPARE(form.value("user"), QByteArray("alice"));
        QCOMPARE(m_cloud->service.devices().value(id), QString("alice"));

        // A TLS server that trusts only the devcloud CA accepts the shared
        // configuration as a client identity.
        QSslConfiguration serverSide = QSslConfiguration::defaultConfiguration();
        const CertificateAuthority::Issued relay = m_ca.issue("relay", {"localhost"});
        serverSide.setLocalCertificate(relay.certificate);
        serverSide.setPrivateKey(relay.key);
        serverSide.setCaCertificates({m_ca.certificate()});
        serverSide.setPeerVerifyMode(QSslSocket::VerifyPeer);
        TlsTestServer server(serverSide);
        QVERIFY(server.listenOnLoopback());
        QSslSocket link;
        link.setSslConfiguration(SharedTlsConfiguration::current());
        link.connectToHostEncrypted("localhost", server.serverPort());
        QTRY_VERIFY(server.lastSocket() && server.lastSocket()->isEncrypted());
        QVERIFY(link.isEncrypted());
        QCOMPARE(server.lastSocket()->peerCertificate(), certificate);
    }

    void failedChecksRestoreOrKeepTheId_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("markers");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("wrong password") << "wrong" << true << false;
        QTest::newRow("wrong password after clearDeviceId") << "wrong" << true << true;
        QTest::newRow("200 without a marker header") << "secret" << false << true;
    }

    void failedChecksRestoreOrKeepTheId()
    {
        QFETCH(QString, password);
        QFETCH(bool, markers);
        QFETCH(bool, cleared);
        writeFile(profile("device.id"), "OLDDEVICE1\n");
        auto client = makeClient();
        QCOMPARE(client->deviceId(), QString("OLDDEVICE1"));
        QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);
        m_cloud->service.setMarkersEnabled(markers);
        if (cleared) {
            client->clearDeviceId();
            QVERIFY(client->deviceId().isEmpty());
        }

        QVERIFY(!client->authRequested("alice", password));
        QCOMPARE(texts(errors), QStringList{"Authorization error"});
        QCOMPARE(client->deviceId(), QString("OLDDEVICE1"));
        QCOMPARE(paths(m_cloud->service.requests()), QStringList{"/rest/checkauth"});
        QVERIFY(!QFile::exists(profile("ssl/user.crt")));
    }

    void storedCredentialsNeedNoRequest()
    {
        QVERIFY(makeClient()->authRequested("alice", "secret"));
        m_cloud->service.clearRequests();

        // A client started later reads the identity back from the profile.
        auto client = makeClient();
        QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);
        QVERIFY(client->authRequested("alice", "secret"));
        QCOMPARE(m_cloud->service.requestCount(), 0);
        QVERIFY(errors.isEmpty());

        // Other credentials are checked with the service.
        QVERIFY(!client->authRequested("alice", "other"));
        QCOMPARE(m_cloud->service.requestCount(), 1);
    }

    void resetRemovesKeyAndFiles()
    {
        auto client = makeClient();
        QVERIFY(client->authRequested("alice", "secret"));
        const QString id = client->deviceId();
        QVERIFY(m_cloud->service.devices().contains(id));
        m_cloud->service.clearRequests();
        QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);

        client->ResetDeviceId();
        const QList<RestService::Request> requests = m_cloud->service.requests();
        QCOMPARE(paths(requests), QStringList{"/rest/removekey"});
        QCOMPARE(requests.at(0).authorization, "device:" + id.toUtf8());
        QVERIFY(!m_cloud->service.devices().contains(id));
        QCOMPARE(texts(errors), QStringList{"Login is required"});
        QVERIFY(client->deviceId().isEmpty());
        QVERIFY(client->deviceKey().isEmpty());
        for (const char *file : {"device.id", "device.key", "ssl/user.crt", "ssl/user.key"})
            QVERIFY2(!QFile::exists(profile(file)), file);

        // Nothing is left to connect with.
        errors.clear();
        client->ConnectToCloud();
        QCOMPARE(texts(errors), QStringList{"Login is required"});

        // A reset without an id asks the service nothing.
        m_cloud->service.clearRequests();
        client->ResetDeviceId();
        QCOMPARE(m_cloud->service.requestCount(), 0);
    }

    void removeUserKeyKeepsTheIds()
    {
        auto client = makeClient();
        QVERIFY(client->authRequested("alice", "secret"));
        client->RemoveUserKey();
        QVERIFY(!QFile::exists(profile("ssl/user.crt")));
        QVERIFY(!QFile::exists(profile("ssl/user.key")));
        QVERIFY(QFile::exists(profile("device.id")));
        QVERIFY(!client->loadIdentity());
    }

    void identityLoading_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("no device.key: the id is the passphrase") << "no device.key" << true << QStringList();
        QTest::newRow("device.key of other credentials") << "other device.key" << false
                                                         << QStringList{"Private key access error"};
        QTest::newRow("key file missing") << "no key" << false << QStringList();
        QTest::newRow("CA missing") << "no ca" << false << QStringList();
        QTest::newRow("CA garbage") << "garbage ca" << false << QStringList{"Error loading server CA"};
        QTest::newRow("certificate missing") << "no cert" << false << QStringList();
        QTest::newRow("certificate garbage") << "garbage cert" << false
                                             << QStringList{"Error loading device certificate"};
    }

    // Files written by hand as a device without an account would have them:
    // the key encrypted under the device id, no "device.key".
    void identityLoading()
    {
        QFETCH(QString, damage);
        QFETCH(bool, loaded);
        QFETCH(QStringList, errors);
        const QByteArray id = "K3yl3ssDev";
        writeFile(profile("device.id"), id + '\n');
        QDir(m_profile->path()).mkpath("ssl");
        SslHelper helper;
        QVERIFY(helper.generateKey(1024, profile("ssl/user.key"), id.constData()));
        bool ok = false;
        const QByteArray csr = helper.generateCsr(profile("ssl/user.key"), id.constData(), "device K", ok);
        QVERIFY(ok);
        QString error;
        writeFile(profile("ssl/user.crt"), m_ca.signRequest(csr, &error));
        writeFile(profile("ssl/rootCA.crt"), m_ca.certificate().toPem());

        if (damage == "other device.key")
            writeFile(profile("device.key"), "b3RoZXI=\n");
        else if (damage == "no key")
            QFile::remove(profile("ssl/user.key"));
        else if (damage == "no ca")
            QFile::remove(profile("ssl/rootCA.crt"));
        else if (damage == "garbage ca")
            writeFile(profile("ssl/rootCA.crt"), "not a certificate\n");
        else if (damage == "no cert")
            QFile::remove(profile("ssl/user.crt"));
        else if (damage == "garbage cert")
            writeFile(profile("ssl/user.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

        auto client = makeClient();
        QSignalSpy errorSpy(client.get(), &KestromLinkClient::PrivateKeyError);
        QSignalSpy sslOk(client.get(), &KestromLinkClient::SslOK);
        QCOMPARE(client->loadIdentity(), loaded);
        QCOMPARE(texts(errorSpy), errors);
        QCOMPARE(sslOk.size(), loaded ? 1 : 0);
        if (loaded) {
            QCOMPARE(sslOk.at(0).at(0).toString(), QString("device K"));
            QCOMPARE(sslOk.at(0).at(1).toString(), QString(id));
            QVERIFY(!SharedTlsConfiguration::current().privateKey().isNull());
        }
    }

    void createAccountMovesToTheGivenServer()
    {
        auto client = makeClient();
        QSignalSpy created(client.get(), &KestromLinkClient::accountCreated);
        QSignalSpy sslOk(client.get(), &KestromLinkClient::SslOK);
        QVERIFY(client->createAccountRequested("127.0.0.1", "bob", "pw", "user=bob&password=pw"));
        QCOMPARE(ServiceHost::current(), QString("127.0.0.1"));
        QVERIFY(m_cloud->service.devices().values().contains("bob"));
        QCOMPARE(created.size(), 1);
        QCOMPARE(created.at(0), QVariantList({"127.0.0.1", "bob"}));
        QCOMPARE(sslOk.size(), 1);
        QCOMPARE(paths(m_cloud->service.requests()),
                 QStringList({"/rest/adduser", "/rest/getca", "/rest/signcsr"}));
        QCOMPARE(m_cloud->service.requests().at(0).body, QByteArray("user=bob&password=pw"));

        // The account now signs in; an account that exists is not made twice.
        QVERIFY(m_cloud->accounts.check("bob", "pw"));
        QVERIFY(!client->createAccountRequested("127.0.0.1", "bob", "pw", "user=bob&password=pw"));
    }

    void keyCheckMatchesTheDeviceId()
    {
        writeFile(profile("device.id"), "ABCDEFGHIJ\n");
        auto client = makeClient();
        QVERIFY(client->keyAuthRequested("ABCDEFGHIJ"));
        QVERIFY(!client->keyAuthRequested("ABCDEFGHIX"));
        QFile::remove(profile("device.id"));
        auto fresh = makeClient();
        QVERIFY(!fresh->keyAuthRequested(QString()));
    }

    void untrustedServiceCertificate_data()
    {
        QTest::addColumn<bool>("warningsOnly");
        QTest::addColumn<bool>("receiverIgnores");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("errors are warnings") << true << false << true;
        QTest::newRow("receiver ignores") << false << true << true;
        QTest::newRow("receiver refuses") << false << false << false;
    }

    void untrustedServiceCertificate()
    {
        QFETCH(bool, warningsOnly);
        QFETCH(bool, receiverIgnores);
        QFETCH(bool, succeeds);
        // A service whose CA the node does not know yet.
        Cloud stranger(CertificateAuthority::create("Unknown CA"));
        QVERIFY(stranger.service.start());
        auto client = makeClient(stranger.service.port(), warningsOnly);
        QSignalSpy warnings(client.get(), &KestromLinkClient::sslWarning);
        int errorSignals = 0;
        connect(client.get(), &KestromLinkClient::sslError, this,
                [&](const QList<QSslError> &errors, bool &ignore) {
                    QVERIFY(!errors.isEmpty());
                    ++errorSignals;
                    ignore = receiverIgnores;
                });

        QCOMPARE(client->authRequested("alice", "secret"), succeeds);
        QCOMPARE(warnings.isEmpty(), !warningsOnly);
        QCOMPARE(errorSignals > 0, !warningsOnly);
        QCOMPARE(stranger.service.requestCount() > 0, succeeds);
    }

    void silentServiceTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto client = makeClient(silent.serverPort());
        client->setRestTimeout(300);
        QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);
        QVERIFY(!client->authRequested("alice", "secret"));
        QCOMPARE(texts(errors), QStringList{"Authorization error"});
    }

private:
    QString profile(const QString &relative) const { return m_profile->filePath(relative); }

    std::unique_ptr<KestromLinkClient> makeClient(quint16 restPort = 0, bool warningsOnly = false)
    {
        SystemConfig config;
        config.host = "localhost";
        config.restUrl = "https://localhost/rest";
        config.restPort = restPort ? restPort : m_cloud->service.port();
        config.treatSslErrorsAsWarnings = warningsOnly;
        config.profilePath = m_profile->path();
        config.caFile = "ssl/rootCA.crt";
        config.certFile = "ssl/user.crt";
        config.keyFile = "ssl/user.key";
        auto client = std::make_unique<KestromLinkClient>(config);
        client->setRestTimeout(20000);
        return client;
    }

    CertificateAuthority m_ca;
    std::unique_ptr<QTemporaryDir> m_profile;
    std::unique_ptr<Cloud> m_cloud;
};

QTEST_GUILESS_MAIN(TestKestromLinkClient)
#include "tst_kestromlinkclient.moc"
