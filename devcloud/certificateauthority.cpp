/*
 * Makes RSA keys and X.509 certificates for a small certificate authority, using OpenSSL. Keys and
 * certificates live in shared_ptr holders whose deleters are OpenSSL's free functions, so copies
 * of the authority share them and a null pointer marks failure. Every certificate is built by
 * makeCertificate, which sets the version, serial, validity, names, key and extensions in that
 * order and signs last. create makes the self-signed root, and issue and signRequest sign with the
 * root's key. save and load move the key and certificate to and from PEM files, and the PEM
 * helpers also feed Qt's QSslKey and QSslCertificate.
 */
#include "certificateauthority.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr int keyBits = 2048;
constexpr long caDays = 3650;
constexpr long issuedDays = 825;
const char caCertName[] = "ca.crt";
const char caKeyName[] = "ca.key";

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

// A null key gives an empty pointer, so callers can test the result with !key; a non-null key is
// freed when its last copy goes.
KeyPtr wrapKey(EVP_PKEY *key)
{
    return key ? KeyPtr(key, EVP_PKEY_free) : KeyPtr();
}

CertPtr wrapCert(X509 *cert)
{
    return cert ? CertPtr(cert, X509_free) : CertPtr();
}

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio(const QByteArray &data)
{
    // BIO_new_mem_buf reads straight from data without copying, so the array must outlive the BIO.
    // In load and signRequest the arrays are declared before the BIOs, so they are destroyed after
    // them.
    return BioPtr(BIO_new_mem_buf(data.constData(), int(data.size())));
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The QByteArray copies the BIO's buffer, so the result stays valid after the BIO is freed.
    return QByteArray(data, int(size));
}

QString lastOpenSslError(const char *what)
{
    // Only the earliest queued error is reported; clearing the rest keeps stale entries out of the
    // next report. With an empty queue, code is 0 and only `what` is returned.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
}

KeyPtr newRsaKey()
{
    return wrapKey(EVP_RSA_gen(keyBits));
}

QByteArray certificatePem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        return {};
    return bioBytes(bio.get());
}

QByteArray privateKeyPem(EVP_PKEY *key)
{
    // No cipher is given, so the PEM is unencrypted; the key file is protected only by the
    // permissions save sets.
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The traditional RSA form: every reader, QSslKey included, takes it.
    if (!bio || !PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    return bioBytes(bio.get());
}

bool setCommonName(X509_NAME *name, const QByteArray &utf8)
{
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(utf8.constData()), int(utf8.size()),
                                      -1, 0) == 1;
}

bool setRandomSerial(X509 *cert)
{
    std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> serial(BN_new(), BN_free);
    // 127 random bits with no fixed top bit keep the serial below 2^127. BN_to_ASN1_INTEGER writes
    // into the certificate's own serial field, which X509_get_serialNumber returns.
    if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return false;
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer and the subject so that "keyid" can copy the issuer's subject
    // key identifier and "hash" can hash the subject's public key.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so the extension built here is freed whether or not adding
    // it worked.
    X509_EXTENSION_free(ext);
    return added;
}

struct Extension
{
    int nid;
    QByteArray value;
};

// A version 3 certificate for `publicKey` named `commonName`, signed with
// `signingKey` by `issuer` (the certificate itself when issuer is null).
// Valid from `fromSeconds` to `toSeconds` relative to now.
CertPtr makeCertificate(EVP_PKEY *publicKey, const QByteArray &commonNameUtf8, long fromSeconds, long toSeconds,
                        EVP_PKEY *signingKey, X509 *issuer, const QList<Extension> &extensions)
{
    CertPtr cert = wrapCert(X509_new());
    // Version 2 is the zero-based code for an X.509 version 3 certificate, which extensions
    // require. Any failure returns null, and the half-built certificate is freed by its holder.
    if (!cert || !X509_set_version(cert.get(), 2) || !setRandomSerial(cert.get()))
        return {};
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds)
        || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds))
        return {};
    if (!setCommonName(X509_get_subject_name(cert.get()), commonNameUtf8)
        || !X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()))
        || !X509_set_pubkey(cert.get(), publicKey))
        return {};
    for (const Extension &extension : extensions) {
        if (!addExtension(cert.get(), issuer ? issuer : cert.get(), extension.nid, extension.value))
            return {};
    }
    // Signing comes last because the signature covers every field set above.
    if (!X509_sign(cert.get(), signingKey, EVP_sha256()))
        return {};
    return cert;
}

CertPtr makeCertificate(EVP_PKEY *publicKey, const QByteArray &commonNameUtf8, long days, EVP_PKEY *signingKey,
                        X509 *issuer, const QList<Extension> &extensions)
{
    // An hour's slack so that a peer whose clock is a little behind accepts it.
    return makeCertificate(publicKey, commonNameUtf8, -3600, days * 24 * 3600, signingKey, issuer, extensions);
}

QByteArray subjectAltNames(const QStringList &dnsNames)
{
    QStringList names = dnsNames;
    // The loopback names are appended only when absent, so they never appear twice.
    for (const char *loopback : {"localhost", "127.0.0.1", "::1"}) {
        if (!names.contains(QLatin1String(loopback)))
            names.append(QLatin1String(loopback));
    }
    QByteArrayList entries;
    for (const QString &name : qAsConst(names)) {
        // The configuration syntax separates entries with commas.
        if (name.isEmpty() || name.contains(QLatin1Char(',')))
            continue;
        const bool isAddress = !QHostAddress(name).isNull();
        entries.append((isAddress ? "IP:" : "DNS:") + name.toUtf8());
    }
    return entries.join(',');
}

} // namespace

CertificateAuthority CertificateAuthority::create(const QString &commonName)
{
    CertificateAuthority ca;
    KeyPtr key = newRsaKey();
    if (!key)
        return ca;
    // The same key serves as the public key and the signing key, with a null issuer, which makes
    // the certificate self-signed. Its subject key identifier is what "keyid" in issued
    // certificates points back to.
    CertPtr cert = makeCertificate(key.get(), commonName.toUtf8(), caDays, key.get(), nullptr,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
    // On any failure the default object is returned, with both pointers null.
    if (!cert)
        return ca;
    ca.m_key = key;
    ca.m_cert = cert;
    return ca;
}

bool CertificateAuthority::save(const QString &dir) const
{
    // The key is written first. If a later step fails, the folder may hold a key without a
    // matching certificate, and load then refuses it.
    if (!m_key || !m_cert || !QDir().mkpath(dir))
        return false;
    const QByteArray keyPem = privateKeyPem(m_key.get());
    const QByteArray certPem = certificatePem(m_cert.get());
    if (keyPem.isEmpty() || certPem.isEmpty())
        return false;

    QFile keyFile(QDir(dir).filePath(QLatin1String(caKeyName)));
    if (!keyFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Restricted before the key is in it.
    if (!keyFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || keyFile.write(keyPem) != keyPem.size() || !keyFile.flush())
        return false;
    // The certificate file is written with default permissions, since only the key file is
    // restricted.
    keyFile.close();

    QFile certFile(QDir(dir).filePath(QLatin1String(caCertName)));
    if (!certFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return certFile.write(certPem) == certPem.size() && certFile.flush();
}

CertificateAuthority CertificateAuthority::load(const QString &dir, bool *ok)
{
    CertificateAuthority ca;
    if (ok)
        *ok = false;
    QFile keyFile(QDir(dir).filePath(QLatin1String(caKeyName)));
    QFile certFile(QDir(dir).filePath(QLatin1String(caCertName)));
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return ca;
    const QByteArray keyPem = keyFile.readAll();
    const QByteArray certPem = certFile.readAll();

    BioPtr keyBio = memoryBio(keyPem);
    BioPtr certBio = memoryBio(certPem);
    KeyPtr key = wrapKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    CertPtr cert = wrapCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    // X509_check_private_key makes sure the key belongs to the certificate. The error queue is
    // cleared so this failure does not surface in a later lastOpenSslError.
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return ca;
    }
    ca.m_key = key;
    ca.m_cert = cert;
    if (ok)
        *ok = true;
    return ca;
}

QSslCertificate CertificateAuthority::certificate() const
{
    if (!m_cert)
        return QSslCertificate();
    // The certificate goes through PEM to become a QSslCertificate.
    return QSslCertificate(certificatePem(m_cert.get()), QSsl::Pem);
}

CertificateAuthority::Issued CertificateAuthority::issue(const QString &commonName, const QStringList &dnsNames) const
{
    return issue(commonName, dnsNames, -3600, issuedDays * 24 * 3600);
}

CertificateAuthority::Issued CertificateAuthority::issueExpired(const QString &commonName,
                                                                const QStringList &dnsNames) const
{
    // Valid from 30 days ago until one day ago.
    return issue(commonName, dnsNames, -30L * 24 * 3600, -24L * 3600);
}

CertificateAuthority::Issued CertificateAuthority::issue(const QString &commonName, const QStringList &dnsNames,
                                                         long fromSeconds, long toSeconds) const
{
    Issued issued;
    if (!m_key || !m_cert)
        return issued;
    // Each call makes a fresh key, so two certificates issued here never share a key.
    KeyPtr key = newRsaKey();
    if (!key)
        return issued;
    QList<Extension> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "serverAuth,clientAuth"},
                                   {NID_authority_key_identifier, "keyid"}};
    // The alternative names, loopback ones included, are added only when at least one name is
    // given.
    if (!dnsNames.isEmpty())
        extensions.append({NID_subject_alt_name, subjectAltNames(dnsNames)});
    CertPtr cert = makeCertificate(key.get(), commonName.toUtf8(), fromSeconds, toSeconds, m_key.get(), m_cert.get(),
                                   extensions);
    if (!cert)
        return issued;
    // Both objects come from PEM text, so an empty PEM after a failed conversion leaves a null Qt
    // key or certificate.
    issued.key = QSslKey(privateKeyPem(key.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    issued.certificate = QSslCertificate(certificatePem(cert.get()), QSsl::Pem);
    return issued;
}

QByteArray CertificateAuthority::signRequest(const QByteArray &csrPem, QString *error) const
{
    // Every failure path returns an empty array and sets *error only when a pointer was given.
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return QByteArray();
    };
    if (!m_key || !m_cert)
        return fail(QStringLiteral("no certificate authority"));

    BioPtr bio = memoryBio(csrPem);
    std::unique_ptr<X509_REQ, void (*)(X509_REQ *)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    if (!request)
        return fail(lastOpenSslError("unreadable certificate request"));
    // get0 means the key still belongs to the request, so it is not freed here; request stays
    // alive until makeCertificate has used it.
    EVP_PKEY *requestKey = X509_REQ_get0_pubkey(request.get());
    if (!requestKey)
        return fail(lastOpenSslError("certificate request without a public key"));
    // Verifying the signature with the request's own key shows that the requester holds the
    // matching private key.
    if (X509_REQ_verify(request.get(), requestKey) != 1)
        return fail(lastOpenSslError("bad certificate request signature"));

    X509_NAME *subject = X509_REQ_get_subject_name(request.get());
    // Starting from -1 finds the first common name; any later ones are ignored.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return fail(QStringLiteral("certificate request without a common name"));
    unsigned char *utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the text, which is copied into commonName and then released
    // with OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return fail(lastOpenSslError("unreadable common name"));
    const QByteArray commonName(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    if (commonName.isEmpty())
        return fail(QStringLiteral("certificate request with an empty common name"));

    // Only the request's key and common name are carried over. The certificate is for client use,
    // with no alternative names, and is valid for issuedDays from one hour before now.
    CertPtr cert = makeCertificate(requestKey, commonName, issuedDays, m_key.get(), m_cert.get(),
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                    {NID_ext_key_usage, "clientAuth"},
                                    {NID_authority_key_identifier, "keyid"}});
    if (!cert)
        return fail(lastOpenSslError("signing failed"));
    return certificatePem(cert.get());
}
