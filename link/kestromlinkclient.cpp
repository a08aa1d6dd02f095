/*
 * Signs the device in with a REST service and prepares the TLS identity its links use. Each REST
 * call goes through sendAndWait, which blocks in a local event loop while requestFinished and
 * onSslErrors, wired to the manager's signals, record the outcome per reply and the error text in
 * m_lastError. authRequested and createAccountRequested lead into provision, which makes a new id
 * and key, fetches the CA, generates a private key and a signing request and has it signed, then
 * calls ConnectToCloud. loadIdentity reads key, CA and certificate back into the shared TLS
 * configuration, and m_linkState must have left 0 for ConnectToCloud to act.
 */
#include "kestromlinkclient.h"

#include "restrequest.h"
#include "servicehost.h"
#include "sharedtlsconfiguration.h"
#include "sslhelper.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace {
// Size of the RSA key made during provisioning.
constexpr int deviceKeyBits = 2048;
}

KestromLinkClient::KestromLinkClient(const SystemConfig &config, QObject *parent)
    : QNetworkAccessManager(parent)
    , m_config(config)
    , m_identity(ProfilePaths::resolve(config))
    , m_treatSslErrorsAsWarnings(config.treatSslErrorsAsWarnings)
    , m_sslHelper(new SslHelper(this))
{
    // Both handlers see every reply of this manager, so each call's outcome lands in
    // m_replySuccess and any TLS or network trouble in m_lastError.
    connect(this, &QNetworkAccessManager::finished, this, &KestromLinkClient::requestFinished);
    connect(this, &QNetworkAccessManager::sslErrors, this, &KestromLinkClient::onSslErrors);
    // Loads the stored id and key at once, so authRequested can compare them with the credentials.
    m_identity.load();
}

QList<QSslCertificate> KestromLinkClient::restAuthorities() const
{
    // Without a configured CA file, sendAndWait leaves each request's TLS settings as they came.
    if (m_config.restCaFile.isEmpty())
        return {};
    // Read for every call: the file may appear or change while the service runs.
    QFile file(m_config.restCaFile);
    QList<QSslCertificate> extra;
    if (file.open(QIODevice::ReadOnly))
        extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        // The service then has to be trusted by the system's authorities alone.
        qWarning() << "No CA certificate in" << m_config.restCaFile;
        return {};
    }
    // Naming the authorities switches off the system's on-demand loading: name those too.
    QList<QSslCertificate> authorities = QSslConfiguration::defaultConfiguration().caCertificates();
    // The default set starts the list; system and extra certificates are appended only when not
    // yet in it, so none appears twice.
    for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates() + extra) {
        if (!authorities.contains(certificate))
            authorities.append(certificate);
    }
    return authorities;
}

KestromLinkClient::~KestromLinkClient() = default;

QUrl KestromLinkClient::restBase() const
{
    return m_config.restBase(ServiceHost::current());
}

bool KestromLinkClient::sendAndWait(const RestRequest &call)
{
    QNetworkRequest request = call.request;
    const QList<QSslCertificate> authorities = restAuthorities();
    if (!authorities.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates(authorities);
        request.setSslConfiguration(tls);
    }
    QNetworkReply *reply = post(request, call.body);
    // Blocks until the reply finishes; an abort from the timer also finishes it, so the loop
    // always ends.
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer timeout;
    timeout.setSingleShot(true);
    // The QPointer turns null if the reply is destroyed, and the timeout lambda then does nothing.
    QPointer<QNetworkReply> guarded(reply);
    connect(&timeout, &QTimer::timeout, this, [this, guarded] {
        if (!guarded)
            return;
        qWarning() << "REST call timed out after" << m_restTimeout << "ms:" << guarded->url().toString();
        guarded->abort();
    });
    timeout.start(m_restTimeout);
    loop.exec();
    // requestFinished stored the outcome under the reply's address; take removes it so the hash
    // does not grow and yields false when no entry exists.
    return m_replySuccess.take(reply);
}

bool KestromLinkClient::writeReplyBody(const QString &path, QNetworkReply *reply)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // True unless writing fails outright; a partial write still counts, and requestFinished
    // ignores the result.
    return file.write(reply->readAll()) >= 0;
}

void KestromLinkClient::requestFinished(QNetworkReply *reply)
{
    // Success needs no network error and one of the four headers below: a clean reply carrying
    // none of them counts as failure.
    bool success = false;
    if (reply->error() == QNetworkReply::NoError) {
        if (reply->hasRawHeader("cafile")) {
            qDebug() << "CA received";
            writeReplyBody(m_identity.paths().caFile, reply);
            success = true;
        } else if (reply->hasRawHeader("certfile")) {
            qDebug() << "Certificate received";
            writeReplyBody(m_identity.paths().certFile, reply);
            success = true;
        } else if (reply->hasRawHeader("authentication-success")) {
            qDebug() << "Authorization succeeded";
            success = true;
            m_lastError.clear();
        } else if (reply->hasRawHeader("accountcreated-success")) {
            qDebug() << "Account created";
            success = true;
        }
    } else {
        const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
        qDebug() << "REST error:" << errors.valueToKey(reply->error()) << reply->errorString();
        qDebug() << "Response code:" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl url = reply->url();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A URL without a port is shown with 443.
        const QString where = QStringLiteral("%1:%2").arg(url.host()).arg(url.port(443));
        // A 401 or 403 on a path ending in /checkauth means the credentials were refused; on other
        // paths the host and Qt's error text are given.
        if (status == 401 || status == 403) {
            m_lastError = url.path().endsWith(QLatin1String("/checkauth"))
                              ? QStringLiteral("wrong user name or password")
                              : QStringLiteral("%1 refused the request: %2").arg(where, reply->errorString());
        } else if (m_lastError.startsWith(QLatin1String("untrusted certificate"))) {
            // The TLS failure already says why.
        } else {
            m_lastError = QStringLiteral("cannot reach %1: %2").arg(where, reply->errorString());
        }
        qWarning().noquote() << "Sign-in failed:" << m_lastError;
    }
    // Recorded for sendAndWait to take; the reply is deleted later, after that read.
    m_replySuccess.insert(reply, success);
    reply->deleteLater();
}

void KestromLinkClient::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    QStringList reasons;
    for (const QSslError &error : errors) {
        qWarning() << "SSL notice:" << error.errorString();
        reasons << error.errorString();
    }
    // Set before the reply finishes, so requestFinished keeps this reason instead of writing a
    // generic one.
    m_lastError = QStringLiteral("untrusted certificate at %1:%2: %3")
                      .arg(reply->url().host())
                      .arg(reply->url().port(443))
                      .arg(reasons.join(QStringLiteral("; ")));
    // With TreatSslErrorsAsWarnings the errors are ignored at once and only reported through
    // sslWarning.
    if (m_treatSslErrorsAsWarnings) {
        qDebug() << "Ingoring SSL error";
        qWarning().noquote() << "REST service" << reply->url().host()
                             << "not verified; going on because TreatSslErrorsAsWarnings is set";
        reply->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    // `ignore` is read after the emit: the reply goes on only if a receiver set it, otherwise it
    // fails with the TLS error.
    bool ignore = false;
    emit sslError(errors, ignore);
    if (ignore)
        reply->ignoreSslErrors();
}

bool KestromLinkClient::authRequested(const QString &userName, const QString &password)
{
    // The stored identity was made for these credentials: nothing to ask the service.
    if (!m_identity.key().isEmpty() && !m_identity.id().isEmpty()
        && m_identity.key() == DeviceIdentity::deriveKey(m_identity.id(), userName, password))
        return true;

    // Leaves 0, so the ConnectToCloud call after provisioning is not skipped.
    m_linkState = 1;
    qDebug() << "Checking auth for" << userName;
    const bool authorized = sendAndWait(RestRequest::checkAuth(restBase(), userName, password));
    // The result reports the authentication only: a failed provisioning still returns true after
    // PrivateKeyError.
    if (authorized) {
        if (provision(userName, password)) {
            qDebug() << "Auth OK, connecting";
            ConnectToCloud();
        } else {
            qDebug() << "Cert request error";
            emit PrivateKeyError(tr("Certificate request error"));
        }
    } else {
        // Puts back the id kept by clearDeviceId, if the id is still empty.
        m_identity.restoreId();
        qDebug() << "Auth error";
        emit PrivateKeyError(tr("Authorization error"));
    }
    return authorized;
}

bool KestromLinkClient::provision(const QString &userName, const QString &password)
{
    qDebug() << "Generating device key...";
    // A fresh id is written to device.id before any request, so the CA and signing calls are made
    // under it.
    m_identity.setId(DeviceIdentity::generateId());
    m_identity.saveId();
    if (userName.isEmpty()) {
        // Without an account the device names itself, and the id is its key.
        QFile::remove(m_identity.keyFile());
        m_identity.setKey(m_identity.id());
        m_certUserName = m_identity.id();
    } else {
        // Derived from the new id, so authRequested's shortcut matches these credentials on the
        // next sign-in.
        m_identity.setKey(DeviceIdentity::deriveKey(m_identity.id(), userName, password));
        m_identity.saveKey();
        m_certUserName = userName;
    }
    m_linkState = 1;

    qDebug() << "Requesting server CA...";
    emit PrivateKeyStatus(tr("Requesting server CA..."));
    if (!sendAndWait(RestRequest::getCa(restBase(), m_identity.id()))) {
        emit PrivateKeyError(tr("Can't get server CA"));
        return false;
    }

    emit PrivateKeyStatus(tr("Generating device key..."));
    qDebug() << "Generating private key...";
    emit PrivateKeyStatus(tr("Generating private key..."));
    // The key is ASCII either way, Base64 or alphabet characters, so this local 8-bit passphrase
    // and the Latin-1 one loadIdentity uses are the same bytes.
    const QByteArray passphrase = m_identity.key().toLocal8Bit();
    // The outcome of key generation is not checked here; a failure shows up when the signing
    // request cannot be made.
    m_sslHelper->generateKey(deviceKeyBits, m_identity.paths().keyFile, passphrase.constData());

    qDebug() << "Requesting certificate...";
    bool ok = false;
    QByteArray csr = m_sslHelper->generateCsr(m_identity.paths().keyFile, passphrase.constData(), m_certUserName, ok);
    // Clearing on failure lets the single emptiness check below cover both cases.
    if (!ok)
        csr.clear();
    if (csr.isEmpty()) {
        qDebug() << "Can't generate CSR";
        emit PrivateKeyError(tr("Can't generate certificate sign request"));
        return false;
    }

    emit PrivateKeyStatus(tr("Requesting certificate..."));
    if (!sendAndWait(RestRequest::signCsr(restBase(), m_identity.id(), csr, m_certUserName))) {
        emit PrivateKeyError(tr("Certificate request error"));
        return false;
    }
    // Reached only when every step succeeded.
    m_linkState = 2;
    emit accountCreated(ServiceHost::current(), m_certUserName);
    return true;
}

bool KestromLinkClient::createAccountRequested(const QString &server, const QString &userName,
                                               const QString &password, const QByteArray &postData)
{
    m_linkState = 1;
    // The account request goes to the current host; only afterwards is the host switched to
    // `server`, so provisioning's calls through restBase reach the new one.
    const bool created = sendAndWait(RestRequest::addUser(restBase(), server, m_identity.id(), postData));
    if (created) {
        ServiceHost::set(server);
        if (provision(userName, password))
            ConnectToCloud();
    }
    return created;
}

bool KestromLinkClient::keyAuthRequested(const QString &key)
{
    // A device without an id has no key to match.
    return !m_identity.id().isEmpty() && key == m_identity.id();
}

void KestromLinkClient::ResetDeviceId()
{
    // Nothing may be served, or announced, under an identity that is going away.
    dropAllLinks();
    // The service is told only when there is an id; its answer is not checked and the local files
    // go regardless.
    if (!m_identity.id().isEmpty())
        sendAndWait(RestRequest::removeKey(restBase(), m_identity.id()));
    m_identity.removeAll();
    // The next link cannot reuse the key of the identity just removed.
    SharedTlsConfiguration::set(QSslConfiguration::defaultConfiguration());
    emit PrivateKeyError(tr("Login is required"));
    qDebug() << "Device reset";
}

void KestromLinkClient::clearDeviceId()
{
    m_identity.backUpAndClearId();
}

void KestromLinkClient::restoreDeviceId()
{
    m_identity.restoreId();
}

void KestromLinkClient::RemoveUserKey()
{
    m_identity.removeCertificateAndKey();
}

void KestromLinkClient::ConnectToCloud()
{
    // Nothing happens until authRequested, provision or createAccountRequested has moved
    // m_linkState off 0.
    if (m_linkState == 0)
        return;
    if (!QSslSocket::supportsSsl()) {
        qCritical() << "OpenSSL not supported";
        emit NoSslSupport();
        return;
    }
    // False when any identity file is missing or cannot be read.
    if (!loadIdentity()) {
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL configuration not ready yet";
        return;
    }
    // The command link opens only once the shared TLS configuration holds the new identity.
    m_linkState = 2;
    openCommandLink();
}

bool KestromLinkClient::loadIdentity()
{
    const ProfilePaths &paths = m_identity.paths();
    QFile keyFile(paths.keyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Private key not found" << paths.keyFile;
        return false;
    }
    qDebug() << "Loading private key...";
    emit PrivateKeyStatus(tr("Loading private key..."));
    // The device key is the passphrase, the same one provision gave generateKey.
    const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, m_identity.key().toLatin1());
    if (key.isNull()) {
        emit PrivateKeyError(tr("Private key access error"));
        // The device key is the password in disguise: it is not logged.
        qDebug() << "Error loading private key. Device key:" << (m_identity.key().isEmpty() ? "empty" : "set");
        return false;
    }
    // A copy is changed and set only after key, CA and certificate all loaded; every early return
    // leaves the shared configuration as it was.
    QSslConfiguration configuration = SharedTlsConfiguration::current();
    configuration.setPrivateKey(key);

    QFile caFile(paths.caFile);
    if (!caFile.open(QIODevice::ReadOnly)) {
        qWarning() << "CA not found" << paths.caFile;
        return false;
    }
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
    // fromData gives an empty list for text without a PEM certificate; only the first entry is
    // checked.
    if (authorities.isEmpty() || authorities.first().isNull()) {
        emit PrivateKeyError(tr("Error loading server CA"));
        return false;
    }
    configuration.setCaCertificates(authorities);

    QFile certFile(paths.certFile);
    if (!certFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Certificate not found" << paths.certFile;
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        emit PrivateKeyError(tr("Error loading device certificate"));
        return false;
    }
    const QSslCertificate &certificate = certificates.first();
    configuration.setLocalCertificate(certificate);
    // Every link checks the relay against the service CA just loaded.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::AnyProtocol);
    SharedTlsConfiguration::set(configuration);

    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    // Without a common name in the certificate, the device id is used as the user name.
    m_certUserName = names.isEmpty() ? m_identity.id() : names.first();
    // Hex MD5 of the certificate's PEM text, reported through SslOK.
    m_certHash = QString::fromLatin1(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex());
    emit SslOK(m_certUserName, m_identity.id(), m_certHash, certificate.effectiveDate().date().toString(Qt::TextDate),
               certificate.expiryDate().date().toString(Qt::TextDate));
    emit PrivateKeyStatus(tr("Connecting..."));
    return true;
}
