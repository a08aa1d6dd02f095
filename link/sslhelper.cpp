/*
 * Generates an RSA key with OpenSSL's EVP interface, stores it as a DES-CBC encrypted traditional
 * PEM file, and later reads that file back to build and sign a PKCS#10 request for it. Local
 * owning pointers free every OpenSSL object when it leaves scope, so each early return releases
 * what was allocated. The constructor loads the crypto providers before any key work, and
 * generateCsr expects a key file written with the same passphrase. OpenSSL's error queue is
 * cleared after the key and request work, so that later TLS calls on the thread do not see stale
 * errors.
 */
#include "sslhelper.h"

#include <QDebug>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Turns a free function into a stateless deleter type, so an owning pointer stays one pointer
// wide.
template<typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
template<typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// BIO_free returns int, so it does not fit the void-returning deleter signature; this wrapper
// adapts it.
void freeBio(BIO *bio)
{
    BIO_free(bio);
}

using BioPtr = Owned<BIO, freeBio>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContextPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BigNumPtr = Owned<BIGNUM, BN_free>;
using RequestPtr = Owned<X509_REQ, X509_REQ_free>;

// The pointer refers into the BIO's own memory, so the bytes are copied out before the BIO is
// freed.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

KeyPtr generateRsaKey(int bits)
{
    // Public exponent 3 is set through a BIGNUM; any failed step below returns null and the owning
    // pointers free what was made.
    BigNumPtr exponent(BN_new());
    if (!exponent || !BN_set_word(exponent.get(), 3))
        return nullptr;
    KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) <= 0)
        return nullptr;
    return KeyPtr(key);
}

QByteArray encryptedPem(EVP_PKEY *key, const char *passphrase)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // A null passphrase is passed on with length 0.
    const int length = passphrase ? int(std::strlen(passphrase)) : 0;
    auto *password = reinterpret_cast<unsigned char *>(const_cast<char *>(passphrase));
    if (!bio
        || !PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_des_cbc(), password, length, nullptr, nullptr))
        return {};
    return bioBytes(bio.get());
}

KeyPtr readRsaKey(const QString &keyFile, const char *passphrase)
{
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = file.readAll();
    // The BIO reads straight from pem's buffer; pem is declared first, so it outlives the BIO.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // The passphrase goes in as the password string, not through a callback.
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(passphrase)));
    // Null for an unreadable file, a wrong passphrase or a key that is not RSA.
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
        return nullptr;
    return key;
}

} // namespace

SslHelper::SslHelper(QObject *parent)
    : QObject(parent)
{
    loadCryptoProviders();
}

void SslHelper::loadCryptoProviders()
{
    static std::once_flag once;
    // Later calls, from any thread, return without loading again.
    std::call_once(once, [] {
        // Loading any provider by hand switches off the implicit default one,
        // so both are loaded.
        if (!OSSL_PROVIDER_load(nullptr, "legacy"))
            qWarning() << "OpenSSL legacy provider not available: DES-encrypted keys will not work";
        OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
    });
}

bool SslHelper::generateKey(int bits, const QString &keyFile, const char *passphrase)
{
    QByteArray pem;
    if (KeyPtr key = generateRsaKey(bits))
        pem = encryptedPem(key.get(), passphrase);
    // Runs whether or not generation succeeded, so that a failed generation leaves no queued
    // errors.
    ERR_clear_error();

    QFile file(keyFile);
    // The file is opened and truncated even when pem is empty, which is what empties it after a
    // failed generation.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCritical() << "Unable to save private key to file!" << keyFile;
        return false;
    }
    // Owner-only permissions are set before any key bytes are written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return !pem.isEmpty() && file.write(pem) == pem.size();
}

QByteArray SslHelper::generateCsr(const QString &keyFile, const char *passphrase, const QString &commonName, bool &ok)
{
    ok = false;
    KeyPtr key = readRsaKey(keyFile, passphrase);
    RequestPtr request(X509_REQ_new());
    const QByteArray name = commonName.toUtf8();
    // Version 0 means a PKCS#10 version 1 request; the first failing step short-circuits the rest.
    if (!key || !request || !X509_REQ_set_version(request.get(), 0)
        || !X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(name.constData()), -1, -1, 0)
        || !X509_REQ_set_pubkey(request.get(), key.get()) || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        return {};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509_REQ(bio.get(), request.get())) {
        ERR_clear_error();
        return {};
    }
    ok = true;
    return bioBytes(bio.get());
}
