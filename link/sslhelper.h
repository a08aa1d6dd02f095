#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Makes the device's RSA key file and the certificate request the service signs.
// All work is synchronous on the caller's thread.
class SslHelper : public QObject
{
    Q_OBJECT

public:
    explicit SslHelper(QObject *parent = nullptr);

    // Writes a new RSA key (public exponent 3) to `keyFile` as a traditional PEM
    // RSA key encrypted with DES-CBC under `passphrase`. When generation fails the
    // file is emptied, so that no older key passes for the new one.
    bool generateKey(int bits, const QString &keyFile, const char *passphrase);

    // A PEM PKCS#10 request for the key in `keyFile`, with `commonName` as the only
    // subject entry, signed with SHA-256. Empty with `ok` false on any failure.
    QByteArray generateCsr(const QString &keyFile, const char *passphrase, const QString &commonName, bool &ok);

    // Loads the legacy provider (single DES lives there in OpenSSL 3) beside the
    // default one. Once per process; QSslKey needs it too to read the key file.
    static void loadCryptoProviders();
};
