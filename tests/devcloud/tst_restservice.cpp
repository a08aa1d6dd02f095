/*
 * Tests an HTTPS REST service that checks user credentials against an AccountStore, hands out the
 * CA certificate, signs device certificate requests, links devices to accounts and records every
 * request. initTestCase makes the test CA the process-wide default trust, so QNetworkAccessManager
 * accepts the service's certificate. `post` sends one request and waits for it, returning the
 * status, raw header names and body. `requestFor` builds real PEM requests with OpenSSL, and
 * `form` wraps them in a multipart body. Most tests share one service; others start their own
 * service and AccountStore.
 */
#include "accountstore.h"
#include "certificateauthority.h"
#include "restservice.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Status stays 0 if the reply carries no HTTP status. `headers` holds header names only, which is
// enough to check for marker headers.
struct Reply
{
    int status = 0;
    QList<QByteArray> headers;
    QByteArray body;
};

// Makes a fresh 1024-bit RSA key each call and a request whose subject common name is
// `commonName`, signed with SHA-256, returned as PEM. The -1 length makes OpenSSL read the name up
// to its first NUL.
QByteArray requestFor(const QByteArray &commonName)
{
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509_REQ *request = X509_REQ_new();
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.constData()), -1, -1, 0);
    X509_REQ_set_pubkey(request, key);
    X509_REQ_sign(request, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, request);
    char *data = nullptr;
    const QByteArray pem(data, int(BIO_get_mem_data(bio, &data)));
    const QByteArray copy(data, pem.size());
    // The returned copy must exist before this, because `data` points into the memory BIO's
    // buffer.
    BIO_free(bio);
    X509_REQ_free(request);
    EVP_PKEY_free(key);
    return copy;
}

// The multipart body uses boundary B with parts "csr" and "user". `post` treats any body starting
// with "--B" as multipart.
QByteArray form(const QByteArray &csr, const QByteArray &user)
{
    return "--B\r\nContent-Disposition: form-data; name=\"csr\"\r\n\r\n" + csr
        + "\r\n--B\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\n" + user + "\r\n--B--\r\n";
}

} // namespace

class TestRestService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_ca = CertificateAuthority::create("Devcloud Test CA");
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates({m_ca.certificate()});
        // Becomes the default for every later TLS connection in the process, including those to
        // the services that single tests start.
        QSslConfiguration::setDefaultConfiguration(trusting);
        // The password contains a colon, so the service must split the basic credential at the
        // first colon only.
        m_accounts.add("alice", "se:cret");
        m_service = std::make_unique<RestService>(m_ca, &m_accounts);
        QVERIFY(m_service->start());
        QVERIFY(m_service->port() != 0);
    }

    void cleanupTestCase() { m_service.reset(); }

    void replies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("marker");
        // The header format is "basic:" followed by base64 of user:password.
        const QByteArray alice = "basic:" + QByteArray("alice:se:cret").toBase64();
        QTest::newRow("check auth") << "/rest/checkauth" << alice << QByteArray() << 200
                                    << QByteArray("authentication-success");
        QTest::newRow("check auth, wrong password")
            << "/rest/checkauth" << "basic:" + QByteArray("alice:se").toBase64() << QByteArray() << 403 << QByteArray();
        QTest::newRow("check auth, unknown user")
            << "/rest/checkauth" << "basic:" + QByteArray("eve:se:cret").toBase64() << QByteArray() << 403
            << QByteArray();
        // A device header is not a credential for checkauth.
        QTest::newRow("check auth, device header") << "/rest/checkauth" << QByteArray("device:ABC") << QByteArray()
                                                   << 403 << QByteArray();
        QTest::newRow("get ca") << "/rest/getca" << QByteArray("device:ABC") << QByteArray() << 200
                                << QByteArray("cafile");
        QTest::newRow("get ca without device") << "/rest/getca" << alice << QByteArray() << 403 << QByteArray();
        // "device:" with an empty ID is still accepted for adding a user.
        QTest::newRow("add user") << "/rest/adduser" << QByteArray("device:") << QByteArray("user=bob&password=x")
                                  << 200 << QByteArray("accountcreated-success");
        QTest::newRow("add existing user") << "/rest/adduser" << QByteArray("device:ABC")
                                           << QByteArray("user=alice&password=x") << 409 << QByteArray();
        QTest::newRow("add user without name") << "/rest/adduser" << QByteArray("device:ABC")
                                               << QByteArray("password=x") << 400 << QByteArray();
        // A real request signed by a device gives 200 and the certfile marker; garbage in the csr
        // part, or a url-encoded body, gives 400.
        QTest::newRow("sign request") << "/rest/signcsr" << QByteArray("device:DEV1") << form(requestFor("dev"), "dev")
                                      << 200 << QByteArray("certfile");
        QTest::newRow("sign garbage") << "/rest/signcsr" << QByteArray("device:DEV1") << form("garbage", "dev") << 400
                                      << QByteArray();
        QTest::newRow("sign without form") << "/rest/signcsr" << QByteArray("device:DEV1") << QByteArray("csr=x")
                                           << 400 << QByteArray();
        QTest::newRow("unknown path") << "/rest/other" << QByteArray("device:DEV1") << QByteArray() << 404
                                      << QByteArray();
    }

    void replies()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, marker);
        // Every request is recorded, whatever status it gets, including 404.
        const int before = m_service->requestCount();
        const Reply reply = post(path, authorization, body);
        QCOMPARE(reply.status, status);
        // Exactly the expected marker must be present and none of the others, so a row with an
        // empty marker expects none.
        for (const char *name : {"authentication-success", "cafile", "certfile", "accountcreated-success"})
            QCOMPARE(reply.headers.contains(name), marker == name);
        QCOMPARE(m_service->requestCount(), before + 1);
        QCOMPARE(m_service->requests().last().path, path);
        QCOMPARE(m_service->requests().last().authorization, authorization);
        if (marker == "cafile")
            QCOMPARE(reply.body, m_ca.certificate().toPem());
    }

    void signedCertificateCarriesRequestName()
    {
        // The form's user field says "ignored"; the certificate's name comes from the request's
        // UTF-8 common name.
        const Reply reply = post("/rest/signcsr", "device:DEV2", form(requestFor("J\xc3\xbcrgen"), "ignored"));
        QCOMPARE(reply.status, 200);
        const QSslCertificate certificate(reply.body, QSsl::Pem);
        QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{QString::fromUtf8("J\xc3\xbcrgen")});
        QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName), QStringList{"Devcloud Test CA"});
        // The service maps the device ID from the header to the certificate's common name.
        QCOMPARE(m_service->devices().value("DEV2"), QString::fromUtf8("J\xc3\xbcrgen"));

        // removekey with the same device header drops that entry.
        QCOMPARE(post("/rest/removekey", "device:DEV2", QByteArray()).status, 200);
        QVERIFY(!m_service->devices().contains("DEV2"));
    }

    void devicesJoinTheAccountThatWasProven_data()
    {
        QTest::addColumn<QByteArray>("checked"); // the credentials shown first, "" for none
        QTest::addColumn<QByteArray>("user");    // the user the form names
        QTest::addColumn<QString>("account");    // the account the device joins, "" for none
        QTest::newRow("sign-in then request") << QByteArray("alice:se:cret") << QByteArray("alice") << "alice";
        QTest::newRow("request alone") << QByteArray() << QByteArray("alice") << "";
        QTest::newRow("wrong password") << QByteArray("alice:guess") << QByteArray("alice") << "";
        QTest::newRow("another account proven") << QByteArray("carol:pw") << QByteArray("alice") << "";
        QTest::newRow("unknown account") << QByteArray() << QByteArray("nobody") << "";
    }

    void devicesJoinTheAccountThatWasProven()
    {
        QFETCH(QByteArray, checked);
        QFETCH(QByteArray, user);
        QFETCH(QString, account);
        // Each row with fresh accounts: a proof lasts a while.
        AccountStore accounts;
        accounts.add("alice", "se:cret");
        accounts.add("carol", "pw");
        RestService service(m_ca, &accounts);
        QVERIFY(service.start());
        // Proving credentials through checkauth first is the only way a later signcsr for that
        // user links the device. A wrong password or another account's proof does not count.
        if (!checked.isEmpty())
            post("/rest/checkauth", "basic:" + checked.toBase64(), QByteArray(), service.port());
        const Reply signedReply = post("/rest/signcsr", "device:DEV9", form(requestFor(user), user), service.port());
        // Signing succeeds in every row; only the account link differs.
        QCOMPARE(signedReply.status, 200);
        const QList<AccountStore::Device> devices = accounts.devicesOf(QString::fromLatin1(user));
        if (account.isEmpty()) {
            QVERIFY(devices.isEmpty());
            QVERIFY(accounts.devicesOf("carol").isEmpty());
            return;
        }
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices.at(0).deviceId, QStringLiteral("DEV9"));
        QCOMPARE(devices.at(0).user, account);
        // The relay knows a device by the digest of the certificate it shows.
        const QSslCertificate certificate(signedReply.body, QSsl::Pem);
        QCOMPARE(devices.at(0).origin,
                 QString::fromLatin1(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex()));
        AccountStore::Device found;
        QVERIFY(accounts.deviceByOrigin(devices.at(0).origin, &found));

        QCOMPARE(post("/rest/removekey", "device:DEV9", QByteArray(), service.port()).status, 200);
        QVERIFY(accounts.devicesOf(account).isEmpty());
    }

    void devicesOutliveARestart()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("devices.json");
        {
            // The block destroys this store before a second one reads the same file.
            AccountStore accounts;
            QVERIFY(accounts.setDeviceFile(file, nullptr));
            accounts.linkDevice({"D1", "abc", "name", "alice", "host1"});
            accounts.linkDevice({"D2", "def", "other", "bob", ""});
            accounts.linkDevice({"D1", "123", "name", "alice", "host1"}); // provisioned again
        }
        AccountStore again;
        QString error;
        QVERIFY2(again.setDeviceFile(file, &error), qPrintable(error));
        // Linking D1 again replaced its entry, so alice has one device with the newest origin.
        QCOMPARE(again.devicesOf("alice").size(), 1);
        QCOMPARE(again.devicesOf("alice").at(0).origin, QStringLiteral("123"));
        QCOMPARE(again.devicesOf("bob").size(), 1);

        QFile broken(dir.filePath("broken.json"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{not json");
        broken.close();
        AccountStore third;
        // A file that does not parse is refused, and the error names the file.
        QVERIFY(!third.setDeviceFile(broken.fileName(), &error));
        QVERIFY(error.contains("broken.json"));
    }

    void markersCanBeSwitchedOff()
    {
        m_service->setMarkersEnabled(false);
        const Reply reply = post("/rest/getca", "device:ABC", QByteArray());
        // Switched back at once, so later tests on the shared service get markers again.
        m_service->setMarkersEnabled(true);
        QCOMPARE(reply.status, 200);
        QVERIFY(!reply.headers.contains("cafile"));
    }

    void stopReleasesThePort()
    {
        AccountStore accounts;
        RestService service(m_ca, &accounts);
        QVERIFY(service.start());
        const quint16 port = service.port();
        // After stop, the same port can be bound by a new service.
        service.stop();
        RestService again(m_ca, &accounts);
        QVERIFY2(again.start(port), qPrintable(again.errorString()));
        // A port in use is refused with a reason.
        RestService third(m_ca, &accounts);
        QVERIFY(!third.start(port));
        QVERIFY(!third.errorString().isEmpty());
    }

    void accountFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("count");
        // Comment and blank lines are skipped and spaces are trimmed. Each line splits at its
        // first colon, so "bea:p:w" gives user bea with password p:w, for two accounts.
        QTest::newRow("lines, comments, blanks") << QByteArray("# accounts\nann:pw\n\n  bea:p:w  \n") << true << 2;
        // Accounts read before the bad line stay loaded: one account in the first row, and only
        // the first ann in the repeated row.
        QTest::newRow("missing colon") << QByteArray("ann:pw\nbea\n") << false << 1;
        QTest::newRow("empty user") << QByteArray(":pw\n") << false << 0;
        QTest::newRow("repeated user") << QByteArray("ann:a\nann:b\n") << false << 1;
    }

    void accountFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, ok);
        QFETCH(int, count);
        QTemporaryDir dir;
        QFile file(dir.filePath("accounts"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        AccountStore accounts;
        QString error;
        QCOMPARE(accounts.loadFile(file.fileName(), &error), ok);
        // An error text is set exactly when loading fails.
        QCOMPARE(error.isEmpty(), ok);
        QCOMPARE(accounts.size(), count);
        if (ok)
            QVERIFY(accounts.check("bea", "p:w"));
    }

private:
    // Port 0 means the shared service. A 20 s timeout is allowed; if it passes, the fields are
    // read from an unfinished reply, and status is then 0.
    Reply post(const QString &path, const QByteArray &authorization, const QByteArray &body, quint16 port = 0)
    {
        QNetworkRequest request(
            QUrl(QStringLiteral("https://localhost:%1%2").arg(port ? port : m_service->port()).arg(path)));
        request.setRawHeader("authorization", authorization);
        // Bodies built by `form` start with the boundary; everything else is sent as url-encoded.
        if (body.startsWith("--B"))
            request.setRawHeader("content-type", "multipart/form-data; boundary=B");
        else
            request.setRawHeader("content-type", "application/x-www-form-urlencoded");
        QNetworkReply *reply = m_network.post(request, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(20000);
        Reply result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.headers = reply->rawHeaderList();
        result.body = reply->readAll();
        delete reply;
        return result;
    }

    CertificateAuthority m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_service;
    QNetworkAccessManager m_network;
};

QTEST_GUILESS_MAIN(TestRestService)
#include "tst_restservice.moc"
