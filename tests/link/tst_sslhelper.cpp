#include "sslhelper.h"

#include <QFile>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Small keys keep the test quick; the form does not depend on the size.
constexpr int testBits = 1024;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ParsedRequest
{
    long version = -1;
    bool signatureValid = false;
    int signatureNid = NID_undef;
    int commonNameType = -1;
    QByteArray commonName;
    int subjectEntries = 0;
    QByteArray publicKeyDer;
};

ParsedRequest parseRequest(const QByteArray &pem)
{
    ParsedRequest parsed;
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509_REQ *request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!request)
        return parsed;
    parsed.version = X509_REQ_get_version(request);
    EVP_PKEY *key = X509_REQ_get0_pubkey(request);
    parsed.signatureValid = key && X509_REQ_verify(request, key) == 1;
    parsed.signatureNid = X509_REQ_get_signature_nid(request);
    X509_NAME *subject = X509_REQ_get_subject_name(request);
    parsed.subjectEntries = X509_NAME_entry_count(subject);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        parsed.commonNameType = ASN1_STRING_type(value);
        parsed.commonName = QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                       ASN1_STRING_length(value));
    }
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length > 0)
        parsed.publicKeyDer = QByteArray(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    X509_REQ_free(request);
    return parsed;
}

} // namespace

class TestSslHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_keyFile = m_dir.filePath("user.key");
        QVERIFY(m_helper.generateKey(testBits, m_keyFile, "pass phrase"));
    }

    void keyFileIsEncryptedTraditionalRsaWithDesCbc()
    {
        const QList<QByteArray> lines = readAll(m_keyFile).split('\n');
        QVERIFY(lines.size() > 4);
        QCOMPARE(lines.at(0), QByteArray("-----BEGIN RSA PRIVATE KEY-----"));
        QCOMPARE(lines.at(1), QByteArray("Proc-Type: 4,ENCRYPTED"));
        QVERIFY2(lines.at(2).startsWith("DEK-Info: DES-CBC,"), lines.at(2).constData());
        // An 8-byte initialisation vector in hex.
        QCOMPARE(lines.at(2).mid(int(qstrlen("DEK-Info: DES-CBC,"))).size(), 16);
        QVERIFY(!(QFile::permissions(m_keyFile) & (QFile::ReadOther | QFile::ReadGroup)));
    }

    void keyHasExponentThreeAndRequestedSize()
    {
        const QByteArray pem = readAll(m_keyFile);
        BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>("pass phrase"));
        BIO_free(bio);
        QVERIFY(key);
        BIGNUM *exponent = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent));
        QCOMPARE(quint64(BN_get_word(exponent)), quint64(3));
        QCOMPARE(EVP_PKEY_get_bits(key), testBits);
        BN_free(exponent);
        EVP_PKEY_free(key);
    }

    void qtReadsKeyOnlyWithPassphrase_data()
    {
        QTest::addColumn<QByteArray>("passphrase");
        QTest::addColumn<bool>("readable");
        QTest::newRow("right") << QByteArray("pass phrase") << true;
        QTest::newRow("wrong") << QByteArray("pass phrasE") << false;
        QTest::newRow("none") << QByteArray() << false;
    }

    void qtReadsKeyOnlyWithPassphrase()
    {
        QFETCH(QByteArray, passphrase);
        QFETCH(bool, readable);
        const QSslKey key(readAll(m_keyFile), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passphrase);
        QCOMPARE(!key.isNull(), readable);
    }

    void requestCarriesCommonNameAndValidSignature_data()
    {
        QTest::addColumn<QString>("commonName");
        QTest::newRow("ascii") << "alice";
        QTest::newRow("non-ascii") << QString::fromUtf8("J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac");
    }

    void requestCarriesCommonNameAndValidSignature()
    {
        QFETCH(QString, commonName);
        bool ok = false;
        const QByteArray pem = m_helper.generateCsr(m_keyFile, "pass phrase", commonName, ok);
        QVERIFY(ok);
        QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
        const ParsedRequest request = parseRequest(pem);
        QCOMPARE(request.version, 0L);
        QVERIFY(request.signatureValid);
        QCOMPARE(request.signatureNid, int(NID_sha256WithRSAEncryption));
        QCOMPARE(request.subjectEntries, 1);
        QCOMPARE(request.commonNameType, int(V_ASN1_UTF8STRING));
        QCOMPARE(request.commonName, commonName.toUtf8());

        // The request is for the key in the file, not for some other key.
        const QSslKey key(readAll(m_keyFile), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, "pass phrase");
        QVERIFY(!key.isNull());
        const QByteArray keyPem = key.toPem();
        BIO *bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        EVP_PKEY *fileKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(fileKey, &der);
        QCOMPARE(request.publicKeyDer, QByteArray(reinterpret_cast<const char *>(der), length));
        OPENSSL_free(der);
        EVP_PKEY_free(fileKey);
    }

    void requestFails_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<QByteArray>("passphrase");
        QTest::newRow("wrong passphrase") << "user.key" << QByteArray("wrong");
        QTest::newRow("missing key file") << "absent.key" << QByteArray("pass phrase");
        QTest::newRow("not a key") << "garbage.key" << QByteArray("pass phrase");
    }

    void requestFails()
    {
        QFETCH(QString, keyFile);
        QFETCH(QByteArray, passphrase);
        QFile garbage(m_dir.filePath("garbage.key"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
        garbage.close();

        bool ok = true;
        const QByteArray pem = m_helper.generateCsr(m_dir.filePath(keyFile), passphrase.constData(), "alice", ok);
        QVERIFY(!ok);
        QVERIFY(pem.isEmpty());
    }

    void unwritableKeyFileFails()
    {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Unable to save private key to file!"));
        QVERIFY(!m_helper.generateKey(testBits, m_dir.filePath("no/such/folder/user.key"), "x"));
    }

    void failedGenerationLeavesNoUsableKey()
    {
        // An RSA key this small is refused; the older key must not survive in the file.
        const QString path = m_dir.filePath("replaced.key");
        QVERIFY(QFile::copy(m_keyFile, path));
        QVERIFY(!m_helper.generateKey(8, path, "pass phrase"));
        bool ok = true;
        QVERIFY(m_helper.generateCsr(path, "pass phrase", "alice", ok).isEmpty());
        QVERIFY(!ok);
    }

private:
    QTemporaryDir m_dir;
    QString m_keyFile;
    SslHelper m_helper;
};

QTEST_GUILESS_MAIN(TestSslHelper)
#include "tst_sslhelper.moc"
