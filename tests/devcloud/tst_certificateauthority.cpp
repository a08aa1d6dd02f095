/*
 * Tests CertificateAuthority: a self-signed authority created once in initTestCase, its saving and
 * loading, issuing certificate and key pairs, and signing PEM certificate requests. Requests and
 * signature checks are built directly with OpenSSL in the anonymous namespace, so these checks do
 * not go through the class under test. TlsServer is the server end of a real mutual TLS handshake
 * run in the same thread as the client. All tests share m_ca, so initTestCase must succeed before
 * any of them is meaningful.
 */
#include "certificateauthority.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Accepts one TLS connection with the given identity, asking for a client
// certificate from `ca`.
class TlsServer : public QTcpServer
{
public:
    // VerifyPeer makes the server demand a client certificate and check it against ca, so the
    // handshake also tests the client side.
    TlsServer(const CertificateAuthority::Issued &identity, const QSslCertificate &ca)
    {
        m_config = QSslConfiguration::defaultConfiguration();
        m_config.setLocalCertificate(identity.certificate);
        m_config.setPrivateKey(identity.key);
        m_config.setCaCertificates({ca});
        m_config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }

    // Stays null until a connection arrives; the test polls it, and a later connection would
    // replace it.
    QSslSocket *socket = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Parented to the server, so it is deleted with it.
        socket = new QSslSocket(this);
        socket->setSslConfiguration(m_config);
        // The socket must own the descriptor before the server-side handshake can start.
        socket->setSocketDescriptor(descriptor);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_config;
};

// Builds a PEM request with a fresh 2048-bit RSA key, signed with SHA-256. A null commonName
// leaves the subject empty; tamper swaps the subject after signing, so the signature no longer
// matches.
QByteArray makeRequest(const QByteArray &commonName, bool tamper = false)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509_REQ *request = X509_REQ_new();
    X509_REQ_set_version(request, 0);
    // isNull, not isEmpty: only QByteArray() skips the CN entry.
    if (!commonName.isNull()) {
        // The size is passed explicitly and the bytes go in as UTF-8, so multi-byte names reach
        // the request unchanged.
        X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.constData()),
                                   int(commonName.size()), -1, 0);
    }
    X509_REQ_set_pubkey(request, key);
    X509_REQ_sign(request, key, EVP_sha256());
    if (tamper) {
        // Renamed after signing: the signature no longer covers the subject.
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("intruder"),
                                   -1, -1, 0);
        X509_REQ_set_subject_name(request, name);
        // The request keeps its own copy of the name, so the local one is freed here.
        X509_NAME_free(name);
    }
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, request);
    char *data = nullptr;
    // data points into the BIO's buffer, so it is copied into the QByteArray before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, int(size));
    BIO_free(bio);
    X509_REQ_free(request);
    EVP_PKEY_free(key);
    return pem;
}

// Checks only that the CA's public key verifies the certificate's signature; dates, names and
// chains are not looked at. An unparsable PEM on either side gives false.
bool signedBy(const QByteArray &certPem, const QSslCertificate &ca)
{
    const QByteArray caPem = ca.toPem();
    BIO *certBio = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    BIO *caBio = BIO_new_mem_buf(caPem.constData(), int(caPem.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    X509 *caCert = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    // X509_verify returns 1 only for a valid signature; 0 and negative values both count as
    // failure.
    const bool ok = cert && caCert && X509_verify(cert, X509_get0_pubkey(caCert)) == 1;
    X509_free(cert);
    X509_free(caCert);
    BIO_free(certBio);
    BIO_free(caBio);
    return ok;
}

} // namespace

class TestCertificateAuthority : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_ca = CertificateAuthority::create(QStringLiteral("Kestrom Test CA"));
        QVERIFY(!m_ca.certificate().isNull());
    }

    void createMakesSelfSignedCa()
    {
        const QSslCertificate cert = m_ca.certificate();
        QVERIFY(cert.isSelfSigned());
        QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{"Kestrom Test CA"});
        QVERIFY(cert.effectiveDate() <= QDateTime::currentDateTimeUtc());
        // The authority must be valid now and for more than a year ahead.
        QVERIFY(cert.expiryDate() > QDateTime::currentDateTimeUtc().addYears(1));
    }

    void saveAndLoad()
    {
        QTemporaryDir dir;
        // The nested folder does not exist yet, so save has to create it.
        const QString caDir = dir.filePath("nested/ca");
        QVERIFY(m_ca.save(caDir));
        // The key file must have neither group nor other read bits.
        QCOMPARE(QFile::permissions(caDir + "/ca.key") & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());

        bool ok = false;
        const CertificateAuthority loaded = CertificateAuthority::load(caDir, &ok);
        QVERIFY(ok);
        // Loaded and original certificates must compare equal.
        QCOMPARE(loaded.certificate(), m_ca.certificate());
        // The loaded key signs: what it issues is accepted by the original certificate.
        QVERIFY(signedBy(loaded.issue("after load").certificate.toPem(), m_ca.certificate()));
    }

    void loadRejects_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::newRow("missing folder") << "missing";
        QTest::newRow("key of another authority") << "foreign key";
        QTest::newRow("garbage certificate") << "garbage";
    }

    void loadRejects()
    {
        QFETCH(QString, broken);
        QTemporaryDir dir;
        // The missing case never writes anything; the others save a valid authority and then break
        // one file.
        if (broken != "missing") {
            QVERIFY(m_ca.save(dir.path()));
            QTemporaryDir other;
            QVERIFY(CertificateAuthority::create("Other").save(other.path()));
            if (broken == "foreign key") {
                QFile::remove(dir.filePath("ca.key"));
                QVERIFY(QFile::copy(other.filePath("ca.key"), dir.filePath("ca.key")));
            } else {
                QFile cert(dir.filePath("ca.crt"));
                QVERIFY(cert.open(QIODevice::WriteOnly | QIODevice::Truncate));
                // The PEM markers are valid but the body is not base64.
                cert.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
            }
        }
        // ok starts true so the test shows that load sets it to false.
        bool ok = true;
        // For the missing case the path names a subfolder that was never made; otherwise an empty
        // name points at the temporary folder itself.
        const CertificateAuthority loaded = CertificateAuthority::load(dir.filePath(broken == "missing" ? "x" : ""),
                                                                       &ok);
        QVERIFY(!ok);
        QVERIFY(loaded.certificate().isNull());
    }

    void issuedPairHandshakesBothWays_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("by name") << "localhost";
        QTest::newRow("by address") << "127.0.0.1";
    }

    // Server and client both present issued certificates and verify each other
    // against the authority, with host name checks on.
    void issuedPairHandshakesBothWays()
    {
        QFETCH(QString, host);
        // Only the server certificate is issued with an extra name, localhost; both rows must
        // still complete the handshake.
        const CertificateAuthority::Issued server = m_ca.issue("devcloud", {"localhost"});
        const CertificateAuthority::Issued client = m_ca.issue("device-1");
        QVERIFY(!server.key.isNull());
        QVERIFY(!client.certificate.isNull());
        QCOMPARE(client.certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"device-1"});
        QCOMPARE(client.certificate.issuerInfo(QSslCertificate::CommonName), QStringList{"Kestrom Test CA"});

        TlsServer tlsServer(server, m_ca.certificate());
        // Listens on loopback on a port the system chooses.
        QVERIFY(tlsServer.listen(QHostAddress::LocalHost));

        QSslSocket socket;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates({m_ca.certificate()});
        config.setLocalCertificate(client.certificate);
        config.setPrivateKey(client.key);
        socket.setSslConfiguration(config);
        QList<QSslError> errors;
        connect(&socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors),
                [&errors](const QList<QSslError> &e) { errors += e; });
        // Both ends live in this thread: wait in the event loop, not in waitForEncrypted().
        socket.connectToHostEncrypted(host, tlsServer.serverPort());
        // QTRY spins the event loop, which runs the server's incomingConnection and its half of
        // the handshake; it stops on success or when the socket drops, within 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState, 10000);
        QVERIFY2(socket.isEncrypted(), qPrintable(socket.errorString()));
        // Every sslErrors emission is collected, so the handshake must succeed without any errors
        // to ignore.
        QVERIFY(errors.isEmpty());
        QTRY_VERIFY(tlsServer.socket && tlsServer.socket->isEncrypted());
        // The server must have seen exactly the issued client certificate.
        QCOMPARE(tlsServer.socket->peerCertificate(), client.certificate);
    }

    void signRequestKeepsCommonName_data()
    {
        QTest::addColumn<QByteArray>("commonName");
        QTest::newRow("ascii") << QByteArray("0123456789abcdef");
        // Multi-byte UTF-8 bytes, to check the name is not re-encoded.
        QTest::newRow("utf-8") << QByteArray("g\xc3\xa9r\xc3\xa4t-\xe2\x82\xac");
    }

    void signRequestKeepsCommonName()
    {
        QFETCH(QByteArray, commonName);
        QString error;
        const QByteArray pem = m_ca.signRequest(makeRequest(commonName), &error);
        QVERIFY2(!pem.isEmpty(), qPrintable(error));
        const QSslCertificate cert(pem, QSsl::Pem);
        // The subject CN must equal the request's bytes read as UTF-8.
        QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName), QStringList{QString::fromUtf8(commonName)});
        QVERIFY(signedBy(pem, m_ca.certificate()));
        // Issued certificates must be signed by the authority, not by themselves.
        QVERIFY(!cert.isSelfSigned());
    }

    void signRequestRefuses_data()
    {
        QTest::addColumn<QByteArray>("request");
        // Rows: no input, a broken body, a tampered subject, and a request with no CN.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"
                                               "-----END CERTIFICATE REQUEST-----\n");
        QTest::newRow("bad signature") << makeRequest("device", true);
        QTest::newRow("no common name") << makeRequest(QByteArray());
    }

    void signRequestRefuses()
    {
        QFETCH(QByteArray, request);
        QString error;
        QVERIFY(m_ca.signRequest(request, &error).isEmpty());
        // Every refusal must also say why through error.
        QVERIFY(!error.isEmpty());
    }

    void nullAuthorityIssuesNothing()
    {
        // A default-constructed authority has no certificate and must refuse every operation.
        const CertificateAuthority none;
        QString error;
        QVERIFY(none.certificate().isNull());
        QVERIFY(none.issue("x").certificate.isNull());
        QVERIFY(none.signRequest(makeRequest("x"), &error).isEmpty());
        QTemporaryDir dir;
        QVERIFY(!none.save(dir.path()));
    }

private:
    CertificateAuthority m_ca;
};

QTEST_GUILESS_MAIN(TestCertificateAuthority)
#include "tst_certificateauthority.moc"
