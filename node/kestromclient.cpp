/*
 * KestromClient tracks the connection state and its status text, and drives linking by emitting
 * connectCloud, disconnectCloud, resetLink and authRequired for others to act on. It also keeps a
 * map from share name to folder, watched for changes, and persists settings, shares and the host
 * in the QSettings store. start() must run once after construction: it loads the store, applies
 * the settings and creates the link creator. Link events arrive through the slots and move
 * m_state. A resting state (Disconnected, ConnectionError or AuthorizationError) reached through
 * setState while m_reconnect is set is shown as Connecting and arms the repeating retry timer,
 * whose timeout calls signIn.
 */
#include "kestromclient.h"

#include "hostresource.h"
#include "plainlinkcreator.h"
#include "servicehost.h"
#include "sharefolder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSettings>
#include <QStandardPaths>

namespace {
// The timer is never made single-shot, so while armed it calls signIn every five seconds until
// something stops it.
const int RetryIntervalMs = 5000;
}

KestromClient::KestromClient(QSettings *store, HostResource *host, QObject *parent)
    : QObject(parent), m_store(store), m_statusMessage(tr("Disconnected.")), m_host(host)
{
    // These types travel through queued connections (stateChanged, logOutput), which need them
    // registered.
    qRegisterMetaType<Kestrom::ConnectionState>("Kestrom::ConnectionState");
    qRegisterMetaType<QtMsgType>("QtMsgType");
    // A missing key counts as true, so a fresh store connects on its own.
    m_autoConnect = m_store->value(QStringLiteral("Network/connect"), true).toBool();
    m_retryTimer.setInterval(RetryIntervalMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &KestromClient::signIn);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &KestromClient::dirChanged);
}

KestromClient::~KestromClient()
{
    // Settings and shares are written and synced once more on destruction.
    saveSettings();
    // The pointer is still null if start() never ran, and deleting null does nothing.
    delete m_linkCreator;
}

void KestromClient::start()
{
    m_shares.clear();
    m_autoConnect = m_store->value(QStringLiteral("Network/connect"), true).toBool();

    m_store->beginGroup(QStringLiteral("Settings"));
    m_settings.load(*m_store);
    m_store->endGroup();

    qDebug() << "Adding static shares";
    m_store->beginGroup(QStringLiteral("Shares"));
    // The entries are copied out before the group closes, and QMap orders them by name. Entries
    // skipped below vanish from the store at the next saveShares, which rewrites the whole group.
    const QStringList names = m_store->childKeys();
    QMap<QString, QString> stored;
    for (const QString &name : names)
        stored.insert(name, m_store->value(name).toString());
    m_store->endGroup();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (!it.key().isEmpty() && QFileInfo::exists(it.value()))
            addNamedShare(it.key(), it.value());
    }

    // With resetId cleared and server and user equal to the loaded ones, a reset needs the
    // "(empty)" device text plus a non-empty password. On a plain start, relink is true because
    // the state is Disconnected, so linking depends only on m_autoConnect.
    m_settings.setResetId(false);
    applySettings(KestromSettings(m_settings));

    // From here on, addNamedShare writes the shares to the store immediately.
    m_initializing = false;
    emit settingsLoaded(m_settings);

    qDebug() << "Link backend created";
    // Created after the settings are loaded, so it gets the stored storage id.
    m_linkCreator = new PlainLinkCreator(m_settings.storageId());
}

// Sets state and text exactly as given, without setState's rewriting and retry handling.
void KestromClient::enter(Kestrom::ConnectionState state, const QString &statusMessage)
{
    m_state = state;
    m_statusMessage = statusMessage;
    emit stateChanged(m_state, m_statusMessage);
}

bool KestromClient::isResting(Kestrom::ConnectionState state)
{
    return state == Kestrom::Disconnected || state == Kestrom::ConnectionError ||
           state == Kestrom::AuthorizationError;
}

// For example, setState(ConnectionError, "x") with m_reconnect set starts the retry timer and
// emits (Connecting, "x"). With m_reconnect clear, it stops the timer and emits (ConnectionError,
// "x").
void KestromClient::setState(Kestrom::ConnectionState state, QString statusMessage)
{
    m_statusMessage = statusMessage;
    if (state == Kestrom::Disconnected)
        m_statusMessage = tr("Offline");
    if (isResting(state)) {
        if (m_reconnect) {
            m_retryTimer.start();
            state = Kestrom::Connecting;
        } else {
            m_retryTimer.stop();
        }
    } else if (state == Kestrom::Connected) {
        m_statusMessage = tr("Online");
        m_reconnect = true;
        m_retryTimer.stop();
    }
    m_state = state;
    emit stateChanged(m_state, m_statusMessage);
}

void KestromClient::applySettings(KestromSettings settings)
{
    KestromSettings next(settings);
    // A reset drops the device identity. It happens when the user or server changes, when asked
    // for, or when a password arrives while no device id is known.
    const bool reset = (m_deviceIdText == QLatin1String("(empty)") && !next.password().isEmpty()) ||
                       next.resetId() || next.server() != m_settings.server() || next.user() != m_settings.user();
    // A proxy change needs a new link even while connected. During start, relinking also needs
    // auto-connect.
    bool relink = reset || m_state != Kestrom::Connected || next.useProxy();
    if (m_initializing)
        relink = relink && m_autoConnect;

    // The reset request is consumed here, so it is neither stored nor repeated.
    next.setResetId(false);
    m_settings = next;
    // Unchanged values are not written: the sync below then leaves the file alone.
    if (m_store->value(QStringLiteral("Network/host")).toString() != m_settings.server() ||
        !m_store->contains(QStringLiteral("Network/host")))
        m_store->setValue(QStringLiteral("Network/host"), m_settings.server());
    m_store->beginGroup(QStringLiteral("Settings"));
    m_settings.save(*m_store);
    m_store->endGroup();
    // Only the host key and the Settings group were touched before this sync.
    m_store->sync();

    if (reset) {
        qDebug() << "Device id reset requested";
        m_validToText.clear();
        // Clearing m_reconnect first keeps the following setState at Disconnected instead of
        // turning it into Connecting with a retry.
        m_deviceIdText = QStringLiteral("(empty)");
        m_retryTimer.stop();
        m_reconnect = false;
        if (!isResting(m_state))
            setState(Kestrom::Disconnected, tr("Reset requested"));
        emit resetLink();
    }

    ServiceHost::set(m_settings.server());

    if (relink) {
        // Skipped after a reset, which already left a resting state. Otherwise the old link is
        // dropped before the new proxy and connection take over.
        if (m_state == Kestrom::Connected) {
            setState(Kestrom::Disconnected, tr("Reconnecting"));
            qDebug() << "Reconnecting...";
            m_reconnect = true;
            emit disconnectCloud();
        }
        if (m_settings.useProxy()) {
            // The proxy applies to the whole application; the port is narrowed to quint16.
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, m_settings.proxyHost(),
                                                             static_cast<quint16>(m_settings.proxyPort()),
                                                             m_settings.proxyUser(), m_settings.proxyPassword()));
        } else {
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        }
        if (reset) {
            // After a reset, linking waits for authorization. Without both user and password,
            // nothing is emitted and the client stays Disconnected.
            if (!m_settings.user().isEmpty() && !m_settings.password().isEmpty())
                emit authRequired(m_settings.user(), m_settings.password());
        } else {
            m_reconnect = true;
            enter(Kestrom::Connecting, tr("Connecting..."));
            qDebug() << "Connecting...";
            emit connectCloud();
        }
    }

    // The password is only needed for authRequired above; m_settings keeps an empty one
    // afterwards, so later saves and settingsLoaded carry none.
    m_settings.setPassword(QString());
}

// The same bookkeeping as setState(Connected), reported through enter.
void KestromClient::linkConnected()
{
    m_statusMessage = tr("Online");
    m_reconnect = true;
    m_retryTimer.stop();
    enter(Kestrom::Connected, m_statusMessage);
    qDebug() << "Link connected";
}

void KestromClient::linkDisconnected()
{
    // An error state keeps its message. With m_reconnect set, setState shows Connecting and arms
    // the retry.
    if (!isResting(m_state))
        setState(Kestrom::Disconnected, tr("Disconnected"));
    qDebug() << "Link disconnected";
    // quit() set m_exiting and waited for this disconnect before saving and ending.
    if (m_exiting) {
        qDebug() << "Exiting";
        saveSettings();
        quitApplication();
    }
}

void KestromClient::linkConnecting()
{
    enter(Kestrom::Connecting, tr("Connecting..."));
    qDebug() << "Link connecting";
}

// Records the certificate identity, then emits settingsLoaded and storageIdUpdated. The link
// creator is updated only once start() has created it.
void KestromClient::certLoaded(QString commonName, QString deviceId, QString linkId, QString validFrom,
                               QString validTo)
{
    Q_UNUSED(validFrom)
    m_commonName = commonName;
    m_settings.setUser(commonName);
    m_settings.setStorageId(deviceId);
    m_settings.setValidTo(validTo);
    emit settingsLoaded(m_settings);
    m_deviceIdText = deviceId;
    m_validToText = validTo;
    emit storageIdUpdated(m_deviceIdText, m_validToText);
    if (m_linkCreator)
        m_linkCreator->updateStorageId(linkId, validTo);
    qDebug() << "Certificate loaded for" << commonName << "valid to" << validTo;
    enter(Kestrom::Connecting, tr("Connecting..."));
    qDebug() << "Link connecting";
}

void KestromClient::connectionError(QAbstractSocket::SocketError error)
{
    qDebug() << "Connection error:" << error;
    if (m_reconnect)
        qDebug() << "Reconnecting...";
    // Errors after a sign-out or another resting state leave the state unchanged.
    if (isResting(m_state))
        return;
    m_statusMessage = tr("Connection error");
    if (m_reconnect) {
        m_retryTimer.start();
        enter(Kestrom::Connecting, m_statusMessage);
    } else {
        m_retryTimer.stop();
        enter(Kestrom::ConnectionError, m_statusMessage);
    }
}

void KestromClient::sslError(QList<QSslError> errorList, bool &ignore)
{
    // Errors of these kinds clear m_reconnect, so the next resting state is shown as it is instead
    // of being retried.
    static const QSslError::SslError fatal[] = {QSslError::NoSslSupport,       QSslError::CertificateExpired,
                                                QSslError::CertificateRejected, QSslError::CertificateRevoked,
                                                QSslError::CertificateSignatureFailed, QSslError::UnspecifiedError};
    for (const QSslError &error : qAsConst(errorList)) {
        bool isFatal = false;
        for (QSslError::SslError kind : fatal) {
            if (error == QSslError(kind)) {
                isFatal = true;
                break;
            }
        }
        if (isFatal) {
            m_reconnect = false;
            break;
        }
    }
    // A peer that failed verification is never trusted from here: the credentials and the
    // shares would go to whoever holds the link. Only the configuration's
    // TreatSslErrorsAsWarnings lets such a peer through, before this is asked.
    ignore = false;
}

void KestromClient::pkiStatusChange(QString statusMessage)
{
    enter(Kestrom::Authorization, statusMessage);
}

void KestromClient::pkiError(QString errorMessage)
{
    m_reconnect = false;
    // The next applySettings will then reset the device identity.
    m_settings.setResetId(true);
    m_retryTimer.stop();
    enter(Kestrom::AuthorizationError, errorMessage);
}

void KestromClient::signIn()
{
    // Also the retry timer's target; it re-enables reconnection for the attempts that follow.
    m_reconnect = true;
    enter(Kestrom::Connecting, tr("Connecting..."));
    qDebug() << "Connecting...";
    emit connectCloud();
}

void KestromClient::signOut()
{
    // Retries are turned off before setState, so Disconnected is shown as "Offline" rather than
    // rewritten to Connecting.
    m_retryTimer.stop();
    m_reconnect = false;
    setState(Kestrom::Disconnected, tr("Disconnected"));
    emit disconnectCloud();
}

void KestromClient::reconnect()
{
    // Runs with the current m_reconnect, then sets it, so a following resting state retries.
    setState(Kestrom::Disconnected, tr("Reconnecting"));
    qDebug() << "Reconnecting...";
    m_reconnect = true;
    emit disconnectCloud();
}

void KestromClient::addShare(QString share)
{
    const ShareChange change = addShareFolder(share);
    if (!change.done)
        qWarning().noquote() << change.text;
}

KestromClient::ShareChange KestromClient::addShareFolder(const QString &folder)
{
    ShareChange change;
    const QString problem = ShareFolder::problem(folder);
    if (!problem.isEmpty()) {
        change.text = QStringLiteral("Cannot share %1").arg(problem);
        return change;
    }
    // Symlinks are resolved, so two spellings of one folder compare equal in the duplicate check.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    change.name = ShareFolder::nameFor(canonical);
    for (auto it = m_shares.cbegin(); it != m_shares.cend(); ++it) {
        if (QFileInfo(it.value()).canonicalFilePath() == canonical) {
            change.text = QStringLiteral("Cannot share %1: it is shared already as \"%2\"").arg(canonical, it.key());
            return change;
        }
    }
    const auto taken = m_shares.constFind(change.name);
    if (taken != m_shares.cend()) {
        change.text = QStringLiteral("Cannot share %1: the name \"%2\" is taken by %3")
                          .arg(canonical, change.name, taken.value());
        return change;
    }
    addNamedShare(change.name, canonical);
    change.done = true;
    change.text = QStringLiteral("Shared %1 as \"%2\"").arg(canonical, change.name);
    return change;
}

KestromClient::ShareChange KestromClient::removeShareNamed(const QString &nameOrFolder)
{
    ShareChange change;
    change.name = nameOrFolder;
    if (!m_shares.contains(nameOrFolder)) {
        change.name.clear();
        // A missing folder has an empty canonical path, so only the cleaned spelling can match it;
        // "/data/x/" cleans to "/data/x".
        const QString wanted = QDir::cleanPath(nameOrFolder);
        const QString canonical = QFileInfo(nameOrFolder).canonicalFilePath();
        for (auto it = m_shares.cbegin(); it != m_shares.cend(); ++it) {
            if (QDir::cleanPath(it.value()) == wanted ||
                (!canonical.isEmpty() && QFileInfo(it.value()).canonicalFilePath() == canonical)) {
                change.name = it.key();
                break;
            }
        }
    }
    if (change.name.isEmpty()) {
        change.text = QStringLiteral("No such share: %1 (neither the name of a share nor its folder)").arg(nameOrFolder);
        return change;
    }
    // Read before removal, for the message.
    const QString folder = m_shares.value(change.name);
    removeShare(change.name);
    change.done = true;
    change.text = QStringLiteral("Removed the share \"%1\" of %2").arg(change.name, folder);
    return change;
}

void KestromClient::addNamedShare(QString shareName, QString sharePath)
{
    // A name already in use is ignored without notice.
    if (m_shares.contains(shareName))
        return;
    qDebug() << "Adding share" << shareName << "path:" << sharePath;
    m_shares.insert(shareName, sharePath);
    if (QFileInfo(sharePath).isDir())
        m_watcher.addPath(sharePath);
    emit shareAdded(shareName, sharePath);
    // While start() is still reading the Shares group, saving waits.
    if (!m_initializing)
        saveShares();
}

void KestromClient::removeShare(QString shareName)
{
    if (!m_shares.contains(shareName)) {
        qWarning().noquote() << "No share named" << shareName;
        return;
    }
    qDebug() << "Removing share" << shareName;
    const QString path = m_shares.take(shareName);
    // Two names can map to one folder through the stored shares, so the watch stays while another
    // share still uses the path.
    if (!m_shares.values().contains(path))
        m_watcher.removePath(path);
    if (m_host)
        m_host->removeShare(shareName);
    emit shareRemoved(shareName);
    saveShares();
}

void KestromClient::accountCreated(QString server, QString user)
{
    m_settings.setUser(user);
    m_settings.setServer(server);
    m_store->setValue(QStringLiteral("Network/host"), server);
    ServiceHost::set(server);
    m_store->beginGroup(QStringLiteral("Shares"));
    // The store is checked, not m_shares, so only an account with no saved shares gets the
    // downloads folder.
    const bool noShares = m_store->childKeys().isEmpty();
    m_store->endGroup();
    if (noShares) {
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (!downloads.isEmpty())
            addNamedShare(ShareFolder::nameFor(downloads), downloads);
    }
    m_settings.setResetId(false);
    saveSettings();
    emit settingsLoaded(m_settings);
}

void KestromClient::quit()
{
    m_exiting = true;
    // A live link is closed first; linkDisconnected then saves and quits. m_reconnect is cleared
    // so no retry starts meanwhile.
    if (m_state == Kestrom::Connected) {
        m_retryTimer.stop();
        m_reconnect = false;
        setState(Kestrom::Disconnected, tr("Disconnected"));
        emit disconnectCloud();
        return;
    }
    if (!isResting(m_state))
        setState(Kestrom::Disconnected, tr("Disconnected"));
    qDebug() << "Link disconnected";
    qDebug() << "Exiting";
    saveSettings();
    quitApplication();
}

void KestromClient::linkError(QString item)
{
    qCritical() << "Link error:" << item;
}

void KestromClient::dirChanged(QString path)
{
    if (!m_host)
        return;
    // Only folders that HostResource maps to a remote path, and that still exist, are announced.
    const QString remotePath = m_host->remotePathFor(path);
    if (!remotePath.isEmpty() && QFileInfo::exists(path))
        emit collectionChanged(remotePath, path);
}

void KestromClient::quitApplication()
{
    QCoreApplication::quit();
}

void KestromClient::saveShares()
{
    m_store->beginGroup(QStringLiteral("Shares"));
    // An empty key removes every key in the current group, so the group ends up mirroring m_shares
    // exactly.
    m_store->remove(QString());
    for (auto it = m_shares.cbegin(); it != m_shares.cend(); ++it)
        m_store->setValue(it.key(), it.value());
    m_store->endGroup();
}

// Writes settings, then shares, notifies listeners, and syncs once at the end.
void KestromClient::saveSettings()
{
    m_store->beginGroup(QStringLiteral("Settings"));
    m_settings.save(*m_store);
    m_store->endGroup();
    saveShares();
    emit settingsSaved(m_settings);
    m_store->sync();
}
