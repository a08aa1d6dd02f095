#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

// A throw-away certificate authority for the stand-in cloud and for tests. It
// signs the node's certificate requests and issues keys and certificates for the
// services it runs, so that every TLS connection on loopback is verified for real.
// Copies share the same key and certificate.
class CertificateAuthority
{
public:
    // A fresh RSA key and a self-signed CA certificate. A null authority
    // (certificate().isNull()) when OpenSSL fails.
    static CertificateAuthority create(const QString &commonName);

    // Writes "ca.crt" and "ca.key" (owner-only) into `dir`, creating it.
    bool save(const QString &dir) const;
    // Reads what save() wrote; *ok is false (and the result null) when the files
    // are missing, unreadable or do not belong together.
    static CertificateAuthority load(const QString &dir, bool *ok);

    QSslCertificate certificate() const;

    struct Issued
    {
        QSslKey key;
        QSslCertificate certificate;
    };
    // A new key and a certificate for it, good for TLS servers and clients. With
    // `dnsNames` given, the certificate names them (addresses as IP entries) and
    // also "localhost", 127.0.0.1 and ::1, so loopback peers verify it by any name.
    Issued issue(const QString &commonName, const QStringList &dnsNames = {}) const;
    // The same, but its validity ended a day ago: for tests of peers that must refuse it.
    Issued issueExpired(const QString &commonName, const QStringList &dnsNames = {}) const;

    // Checks the PKCS#10 request's signature and returns a PEM client certificate
    // for the request's key, carrying the request's common name. Empty on failure,
    // with the reason in *error.
    QByteArray signRequest(const QByteArray &csrPem, QString *error) const;

private:
    Issued issue(const QString &commonName, const QStringList &dnsNames, long fromSeconds, long toSeconds) const;

    std::shared_ptr<EVP_PKEY> m_key;
    std::shared_ptr<X509> m_cert;
};
