/*
 * Runs an OpenSSL TLS client over the caller's send and receive functions instead of a socket. The
 * constructor builds a context and session from a QSslConfiguration, installs a custom BIO whose
 * reads and writes go through the Transport, and stores the session pointer in SSL ex-data so the
 * verification callback can reach it. Callers then repeat handshake() until it returns Done, then
 * use write(), read() and close(). Failures go through fail(), which keeps the first message and
 * ends the session, after which read and write refuse.
 */
#include "directtls.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

namespace {

// Where a session finds itself from inside OpenSSL's verification callback.
int sessionIndex()
{
    // The static local is set up once, so every session shares one ex-data slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int verifyPeer(int preverified, X509_STORE_CTX *store)
{
    // A nonzero preverified means OpenSSL found no error at this depth, so only failing checks
    // reach the session.
    if (preverified)
        return 1;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *session = ssl ? static_cast<DirectTls *>(SSL_get_ex_data(ssl, sessionIndex())) : nullptr;
    const int error = X509_STORE_CTX_get_error(store);
    const QString text = QString::fromLatin1(X509_verify_cert_error_string(error));
    // Without a session the certificate is rejected; with one, the error is recorded and
    // acceptance follows the verify mode.
    return session && session->acceptUnverified(text) ? 1 : 0;
}

DirectTls *sessionOf(BIO *bio)
{
    return static_cast<DirectTls *>(BIO_get_data(bio));
}

int transportWrite(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    // The transport must take all bytes, so success reports the whole size; a false send becomes
    // an OpenSSL write error.
    return sessionOf(bio)->transport().send(data, size) ? size : -1;
}

int transportRead(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    // A receive of 0 means nothing is there yet: the retry flag makes OpenSSL report WANT_READ,
    // which handshake() turns into Pending and read() into 0.
    const qint64 got = sessionOf(bio)->transport().receive(data, size);
    if (got > 0)
        return int(got);
    if (got == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // Returning 0 without a retry flag is seen by OpenSSL as end of file.
    return 0; // the connection ended
}

long transportControl(BIO *, int command, long, void *)
{
    // The transport has no buffer of its own that OpenSSL could flush or ask about.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int transportCreate(BIO *bio)
{
    // Until init is set, BIO reads and writes do not reach the methods above.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD *transportMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrom link transport");
        BIO_meth_set_write(m, transportWrite);
        BIO_meth_set_read(m, transportRead);
        BIO_meth_set_ctrl(m, transportControl);
        BIO_meth_set_create(m, transportCreate);
        return m;
    }();
    return method;
}

template <typename T, typename Reader>
T *fromPem(const QByteArray &pem, Reader reader)
{
    // An empty PEM yields null without touching OpenSSL; callers treat null as not loaded.
    if (pem.isEmpty())
        return nullptr;
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    // The returned object belongs to the caller, who must free it.
    T *object = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
}

QString openSslErrors()
{
    QStringList errors;
    // Drains the thread's whole error queue, oldest first, so the next operation starts clean; an
    // empty queue gives an empty string.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        errors << QString::fromLatin1(text);
    }
    return errors.join(QStringLiteral("; "));
}

} // namespace

DirectTls::DirectTls(const QSslConfiguration &configuration, const QString &serverName, Transport transport)
    : m_transport(std::move(transport))
{
    // Cleared so that openSslErrors() reports only what this constructor caused.
    ERR_clear_error();
    m_context = SSL_CTX_new(TLS_client_method());
    if (!m_context) {
        fail(QStringLiteral("no TLS context: ") + openSslErrors());
        return;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    // The server is checked before anything of ours, our certificate included, goes out:
    // a peer that cannot show a certificate for this name from the trusted authorities is
    // told so in the handshake. QueryPeer lets such a peer through, noting every error.
    m_verifyMode = configuration.peerVerifyMode();
    if (m_verifyMode != QSslSocket::VerifyNone) {
        const QList<QSslCertificate> authorities = configuration.caCertificates();
        if (authorities.isEmpty()) {
            // With no CA certificates configured, the system's default trust store is used.
            SSL_CTX_set_default_verify_paths(m_context);
        } else {
            X509_STORE *store = SSL_CTX_get_cert_store(m_context);
            for (const QSslCertificate &authority : authorities) {
                X509 *certificate = fromPem<X509>(authority.toPem(), PEM_read_bio_X509);
                if (certificate)
                    X509_STORE_add_cert(store, certificate);
                // The store keeps its own reference, so the local one is freed; certificates that
                // fail to parse are skipped, and freeing null does nothing.
                X509_free(certificate);
            }
        }
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, verifyPeer);
    } else {
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    }

    const QList<QSslCertificate> chain = configuration.localCertificateChain();
    // The first chain entry is the leaf; without a chain the single local certificate is used.
    const QSslCertificate local = chain.isEmpty() ? configuration.localCertificate() : chain.first();
    if (!local.isNull()) {
        X509 *certificate = fromPem<X509>(local.toPem(), PEM_read_bio_X509);
        EVP_PKEY *key = fromPem<EVP_PKEY>(configuration.privateKey().toPem(), PEM_read_bio_PrivateKey);
        const bool loaded = certificate && key && SSL_CTX_use_certificate(m_context, certificate) == 1
                            && SSL_CTX_use_PrivateKey(m_context, key) == 1;
        // The context holds its own references to both, so the local ones are freed whether or not
        // loading succeeded.
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (!loaded) {
            fail(QStringLiteral("cannot load the device identity: ") + openSslErrors());
            return;
        }
        // Starts at 1 because entry 0 is the leaf loaded above.
        for (int i = 1; i < chain.size(); ++i) {
            if (X509 *extra = fromPem<X509>(chain.at(i).toPem(), PEM_read_bio_X509))
                SSL_CTX_add_extra_chain_cert(m_context, extra); // takes ownership
        }
    }

    m_ssl = SSL_new(m_context);
    if (!m_ssl) {
        fail(QStringLiteral("no TLS session: ") + openSslErrors());
        return;
    }
    // Must be set before the handshake, since verifyPeer looks the session up through this slot.
    SSL_set_ex_data(m_ssl, sessionIndex(), this);
    // Whole records per transport read, instead of a header and a body.
    SSL_set_read_ahead(m_ssl, 1);
    // Server name indication must not carry an IP literal, so addresses are sent without it.
    const bool isAddress = !QHostAddress(serverName).isNull();
    if (!serverName.isEmpty() && !isAddress)
        SSL_set_tlsext_host_name(m_ssl, serverName.toUtf8().constData());
    if (m_verifyMode != QSslSocket::VerifyNone) {
        // The certificate must name the host we asked for, as an address entry for an address.
        const QByteArray name = serverName.toUtf8();
        // An empty server name skips the name check; an address is matched against IP entries,
        // anything else against host names.
        const bool named = serverName.isEmpty()
                           || (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.constData()) == 1
                                         : SSL_set1_host(m_ssl, name.constData()) == 1);
        if (!named) {
            fail(QStringLiteral("cannot check the server's name: ") + openSslErrors());
            return;
        }
    }
    BIO *bio = BIO_new(transportMethod());
    BIO_set_data(bio, this);
    // One BIO serves both directions; the session owns it from here and frees it with itself.
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_connect_state(m_ssl);
}

DirectTls::~DirectTls()
{
    // Freeing the session also frees its BIO; the context is freed after it.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_context)
        SSL_CTX_free(m_context);
}

bool DirectTls::acceptUnverified(const QString &error)
{
    // The same error at several chain depths is stored once.
    if (!m_verifyErrors.contains(error))
        m_verifyErrors.append(error);
    // Only QueryPeer lets the handshake go on; VerifyPeer and AutoVerifyPeer abort it.
    return m_verifyMode == QSslSocket::QueryPeer;
}

void DirectTls::fail(const QString &what)
{
    // The first reason wins; later failures only mark the session ended.
    if (m_error.isEmpty())
        m_error = what;
    m_ended = true;
}

DirectTls::Progress DirectTls::handshake()
{
    if (m_encrypted)
        return Progress::Done;
    if (!m_ssl || m_ended)
        return Progress::Failed;
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_encrypted = true;
        return Progress::Done;
    }
    const int error = SSL_get_error(m_ssl, result);
    // The caller retries once the transport has more bytes.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Progress::Pending;
    QString reason = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ? QStringLiteral("connection closed")
                                                                                  : openSslErrors();
    // Recorded verification errors replace OpenSSL's generic reason, which would only say
    // verification failed.
    if (!m_verifyErrors.isEmpty())
        reason = QStringLiteral("server not trusted: ") + m_verifyErrors.join(QStringLiteral("; "));
    fail(QStringLiteral("TLS handshake failed: ") + reason);
    return Progress::Failed;
}

QByteArray DirectTls::peerCertificatePem() const
{
    if (!m_ssl || !m_encrypted)
        return QByteArray();
    // The get1 call returns a new reference that is freed below.
    X509 *certificate = SSL_get1_peer_certificate(m_ssl);
    if (!certificate)
        return QByteArray();
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    if (PEM_write_bio_X509(bio, certificate) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, int(size));
    }
    BIO_free(bio);
    X509_free(certificate);
    return pem;
}

bool DirectTls::write(const char *data, int size)
{
    if (!m_encrypted || m_ended)
        return false;
    ERR_clear_error();
    // The transport never asks for a retry on writes, so any non-positive result counts as
    // failure; the loop covers partial writes.
    for (int done = 0; done < size;) {
        const int written = SSL_write(m_ssl, data + done, size - done);
        if (written <= 0) {
            fail(QStringLiteral("TLS write failed: ") + openSslErrors());
            return false;
        }
        done += written;
    }
    return true;
}

qint64 DirectTls::read(char *data, qint64 maxSize)
{
    if (!m_encrypted || m_ended)
        return -1;
    if (maxSize <= 0)
        return 0;
    ERR_clear_error();
    // SSL_read takes an int, so larger requests are clamped to INT_MAX.
    const int got = SSL_read(m_ssl, data, int(qMin<qint64>(maxSize, INT_MAX)));
    if (got > 0)
        return got;
    const int error = SSL_get_error(m_ssl, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    // The peer's closing alert ends the session without an error message.
    if (error == SSL_ERROR_ZERO_RETURN)
        m_ended = true;
    else
        fail(QStringLiteral("TLS read failed: ") + openSslErrors());
    return -1;
}

void DirectTls::close()
{
    // The alert is sent only on a live encrypted session; the peer's reply is not awaited.
    if (m_ssl && m_encrypted && !m_ended) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
    }
    m_ended = true;
}
