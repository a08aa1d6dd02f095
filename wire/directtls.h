#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QStringList>

#include <functional>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

// A TLS client session run with OpenSSL over a byte transport the caller provides.
//
// QSslSocket copies every byte it sends three times on its way to the kernel (its write
// buffer, the memory BIO read-out, the plain socket's buffer) and as often on the way in.
// Here OpenSSL encrypts straight from the caller's buffer and hands each record to the
// transport once; incoming records are decrypted straight into the caller's buffer.
class DirectTls
{
public:
    // Moves ciphertext: `send` takes all of it (the transport buffers what the kernel
    // does not take yet); `receive` returns what is there, 0 when nothing is.
    struct Transport
    {
        std::function<bool(const char *data, int size)> send;
        std::function<qint64(char *data, qint64 maxSize)> receive;
    };

    enum class Progress { Done, Pending, Failed };

    // The server must present a certificate for `serverName` from the configuration's
    // CA certificates (the system's when it has none), unless its peer verify mode says
    // otherwise: VerifyNone checks nothing, QueryPeer checks but goes on whatever the
    // result, which verificationErrors() then tells.
    DirectTls(const QSslConfiguration &configuration, const QString &serverName, Transport transport);
    ~DirectTls();
    DirectTls(const DirectTls &) = delete;
    DirectTls &operator=(const DirectTls &) = delete;

    // False when the identity could not be loaded; errorString() says why.
    bool isValid() const { return m_ssl != nullptr && m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // Drives the handshake with what the transport holds; call again when more arrives.
    Progress handshake();
    bool isEncrypted() const { return m_encrypted; }
    // The server's certificate as PEM; empty before the handshake.
    QByteArray peerCertificatePem() const;

    // Encrypts and hands everything to the transport; false on a TLS or transport error.
    bool write(const char *data, int size);
    // Decrypted bytes, at most maxSize: 0 when nothing more can be decrypted now, -1 when
    // the session ended (closed by the peer or failed).
    qint64 read(char *data, qint64 maxSize);
    // Sends the closing alert; nothing is waited for.
    void close();

    // What was wrong with the server's certificate; empty when it was verified (or not checked).
    QStringList verificationErrors() const { return m_verifyErrors; }

    // Used by the transport BIO.
    const Transport &transport() const { return m_transport; }
    // Used by the verification callback: notes the error, true when the session goes on anyway.
    bool acceptUnverified(const QString &error);

private:
    void fail(const QString &what);

    Transport m_transport;
    ssl_ctx_st *m_context = nullptr;
    ssl_st *m_ssl = nullptr;
    bool m_encrypted = false;
    bool m_ended = false;
    QString m_error;
    QSslSocket::PeerVerifyMode m_verifyMode = QSslSocket::AutoVerifyPeer;
    QStringList m_verifyErrors;
};
