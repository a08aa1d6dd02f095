#include "kestromdesktopnode.h"

#include "desktopbackend.h"
#include "hostresource.h"
#include "kestromclient.h"
#include "kestromlinkclient.h"
#include "localdb.h"
#include "systemconfig.h"

#include "autostart.h"
#include "desktoplog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <algorithm>
#include <functional>
#include <iterator>

KestromDesktopNode::KestromDesktopNode(const QString &configPath, QObject *parent) : KestromNode(configPath, parent)
{
    const SystemConfig config = SystemConfig::read(configPath);
    m_linkClient = std::make_unique<KestromLinkClient>(config, host());
    m_client = std::make_unique<KestromClient>(userStore(), host());
    m_restPort = config.restPort;
    wire();
    m_client->start();

    // The window, its widgets and fonts cost more than the rest of the start together;
    // the control channel answers first. With a screen the window follows at once, as
    // the tray icon is part of it; without one it waits until something needs it.
    m_trayProbe.setInterval(5000);
    connect(&m_trayProbe, &QTimer::timeout, this, &KestromDesktopNode::createWindowWhenTrayAppears);
    if (hasDisplay())
        QTimer::singleShot(0, this, [this] { ensureWindow(); });
    else
        m_trayProbe.start();
}

// The window goes first, then the orchestrator (which saves settings and shares
// as it goes), then the link client: the reverse of construction.
KestromDesktopNode::~KestromDesktopNode()
{
    m_window.reset();
    m_client.reset();
    m_linkClient.reset();
}

void KestromDesktopNode::wire()
{
    KestromLinkClient *link = m_linkClient.get();
    KestromClient *client = m_client.get();

    // Requests from the control channel report what became of them.
    connect(this, &KestromNode::addShare, this, &KestromDesktopNode::addShareRequested);
    connect(this, &KestromNode::removeShare, this, &KestromDesktopNode::removeShareRequested);
    connect(this, &KestromNode::connectCloud, this, &KestromDesktopNode::connectRequested);
    connect(this, &KestromNode::parseUrl, this, &KestromDesktopNode::parseUrlRequested);
    connect(this, &KestromNode::detailsRequested, this, &KestromDesktopNode::reportDetails);
    connect(this, &KestromNode::connectCloud, link, &KestromLinkClient::ConnectToCloud, Qt::QueuedConnection);
    connect(this, &KestromNode::disconnectCloud, client, &KestromClient::signOut, Qt::QueuedConnection);
    // Requests for the window build it first.
    connect(this, &KestromNode::showCloud, this, [this] { ensureWindow()->showCloud(); });
    connect(this, &KestromNode::showStorage, this, [this] { ensureWindow()->showStorage(); });
    connect(this, &KestromNode::linkStorage, this, [this] { ensureWindow()->linkStorage(); });
    connect(this, &KestromNode::showShare, this, [this](const QString &share) { ensureWindow()->showShare(share); });
    connect(
        this, &KestromNode::parseUrl, this, [this](const QString &url) { ensureWindow()->parseUrl(url); },
        Qt::QueuedConnection);
    connect(this, &KestromNode::resetLink, link, &KestromLinkClient::clearDeviceId);
    connect(this, &KestromNode::quit, client, &KestromClient::quit);
    // A login passed by a control instance signs in like the window's panel does.
    // Queued: the sign-in waits on REST replies, and the control channel must not
    // be re-entered from inside that wait.
    connect(this, &KestromNode::authRequest, this, &KestromDesktopNode::signInRequested, Qt::QueuedConnection);
    connect(link, &KestromLinkClient::linkConnected, this, &KestromDesktopNode::signInLinked);
    connect(link, &KestromLinkClient::PrivateKeyError, this, &KestromDesktopNode::signInFailed);
    connect(link, &KestromLinkClient::connectionError, this, [this] { signInFailed(QString()); });

    // What the window shows is noted here and passed on once it exists.
    connect(client, &KestromClient::shareAdded, this, &KestromDesktopNode::noteShareAdded);
    connect(client, &KestromClient::shareRemoved, this, &KestromDesktopNode::noteShareRemoved);
    connect(client, &KestromClient::stateChanged, this, &KestromDesktopNode::noteState);
    connect(client, &KestromClient::storageIdUpdated, this, &KestromDesktopNode::noteStorageId);
    connect(client, &KestromClient::showCloud, this, [this] { ensureWindow()->showCloud(); });
    connect(client, &KestromClient::showStorage, this, [this] { ensureWindow()->showStorage(); });
    connect(client, &KestromClient::settingsLoaded, this, &KestromDesktopNode::noteSettings);
    connect(client, &KestromClient::settingsSaved, this, [this](const KestromSettings &settings) {
        // A window never built has no place on the screen to keep.
        if (m_window)
            m_window->writeSettings(settings);
    });
    connect(client, &KestromClient::stateChanged, this, &KestromNode::stateChanged);

    connect(link, &KestromLinkClient::SslOK, this, &KestromNode::certLoaded);
    connect(link, &KestromLinkClient::linkConnected, client, &KestromClient::linkConnected);
    connect(link, &KestromLinkClient::linkDisconnected, client, &KestromClient::linkDisconnected);
    connect(link, &KestromLinkClient::connectionError, client, &KestromClient::connectionError);
    connect(link, &KestromLinkClient::sslError, client, &KestromClient::sslError);
    connect(link, &KestromLinkClient::PrivateKeyError, client, &KestromClient::pkiError);
    connect(link, &KestromLinkClient::PrivateKeyStatus, client, &KestromClient::pkiStatusChange);
    connect(link, &KestromLinkClient::SslOK, client, &KestromClient::certLoaded);
    connect(link, &KestromLinkClient::accountCreated, client, &KestromClient::accountCreated);

    connect(client, &KestromClient::connectCloud, link, &KestromLinkClient::ConnectToCloud, Qt::QueuedConnection);
    connect(client, &KestromClient::resetLink, link, &KestromLinkClient::ResetDeviceId, Qt::DirectConnection);
    connect(client, &KestromClient::authRequired, link, &KestromLinkClient::authRequested);
    connect(client, &KestromClient::disconnectCloud, link, &KestromLinkClient::DisconnectFromCloud,
            Qt::QueuedConnection);
    connect(client, &KestromClient::shareAdded, link, &KestromLinkClient::AddLocalShare, Qt::QueuedConnection);
    connect(client, &KestromClient::shareRemoved, link, &KestromLinkClient::RemoveLocalShare, Qt::QueuedConnection);
    connect(client, &KestromClient::collectionChanged, link, &KestromLinkClient::collectionChanged,
            Qt::QueuedConnection);

    LocalDB *store = LocalDB::instance();
    connect(store, &LocalDB::error, client, &KestromClient::linkError);
    connect(store, &LocalDB::publicLinkAdded, link, &KestromLinkClient::publicLinkAdded);
}

bool KestromDesktopNode::hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void KestromDesktopNode::createWindowWhenTrayAppears()
{
    // A tray that appears after the start (a panel restarted) gets the icon then.
    if (!m_window && QSystemTrayIcon::isSystemTrayAvailable())
        ensureWindow();
    if (m_window)
        m_trayProbe.stop();
}

DesktopBackend *KestromDesktopNode::ensureWindow()
{
    if (m_window)
        return m_window.get();
    m_trayProbe.stop();
    DesktopBackend::useBundledFont();
    m_window = std::make_unique<DesktopBackend>();
    wireWindow();
    // Told in the order it would have heard it from the start.
    m_window->setRestPort(m_restPort);
    for (const auto &share : qAsConst(m_windowShares))
        m_window->shareAdded(share.first, share.second);
    // Settings, device and state each decide whether the window asks for a sign-in:
    // the last one heard decides, so they are told in the order they came.
    const std::function<void()> news[] = {
        [this] { m_window->settingsLoaded(m_windowSettings); },
        [this] { m_window->storageIdUpdated(m_windowDeviceId, m_windowValidTo); },
        [this] { m_window->stateChanged(m_windowState, m_windowStateMessage); },
    };
    const qint64 heard[] = {m_settingsHeard, m_storageIdHeard, m_stateHeard};
    int order[] = {0, 1, 2};
    std::sort(std::begin(order), std::end(order), [&heard](int a, int b) { return heard[a] < heard[b]; });
    for (const int each : order) {
        if (heard[each] > 0)
            news[each]();
    }
    m_window->addBrowseRow();
    return m_window.get();
}

void KestromDesktopNode::wireWindow()
{
    KestromClient *client = m_client.get();
    DesktopBackend *window = m_window.get();
    connect(window, &DesktopBackend::addShare, client, &KestromClient::addShare, Qt::QueuedConnection);
    connect(window, &DesktopBackend::removeShare, client, &KestromClient::removeShare);
    connect(window, &DesktopBackend::settingsChanged, client, &KestromClient::applySettings);
    connect(window, &DesktopBackend::signOut, client, &KestromClient::signOut);
    connect(window, &DesktopBackend::quit, client, &KestromClient::quit);
}

void KestromDesktopNode::noteSettings(const KestromSettings &settings)
{
    m_settingsHeard = ++m_newsHeard;
    m_windowSettings = settings;
    m_signInRequired = settings.user().isEmpty();
    if (m_window) {
        m_window->settingsLoaded(settings);
        return;
    }
    // The window applies the startup choice whenever settings load; without it, here.
    if (!Autostart::apply(settings.autostart() != 0, QCoreApplication::applicationFilePath()))
        qCWarning(lcDesktop) << "Cannot update the autostart entry" << Autostart::entryPath();
}

void KestromDesktopNode::noteState(Kestrom::ConnectionState state, const QString &message)
{
    m_stateHeard = ++m_newsHeard;
    m_windowState = state;
    m_windowStateMessage = message;
    if (m_window) {
        m_window->stateChanged(state, message);
        return;
    }
    switch (state) {
    case Kestrom::Disconnected:
    case Kestrom::ConnectionError:
    case Kestrom::AuthorizationError:
        // The window would show its sign-in panel: with no screen, nobody would see it.
        m_signInRequired = true;
        break;
    case Kestrom::Connected:
        // The window opens the cloud's page after a sign-in.
        if (m_signInRequired) {
            ensureWindow();
            return;
        }
        break;
    case Kestrom::Authorization:
    case Kestrom::Connecting:
        break;
    }
}

void KestromDesktopNode::noteStorageId(const QString &deviceId, const QString &validTo)
{
    m_storageIdHeard = ++m_newsHeard;
    m_windowDeviceId = deviceId;
    m_windowValidTo = validTo;
    m_signInRequired = false;
    if (m_window)
        m_window->storageIdUpdated(deviceId, validTo);
}

void KestromDesktopNode::noteShareAdded(const QString &share, const QString &path)
{
    for (const auto &known : qAsConst(m_windowShares)) {
        if (known.first == share)
            return;
    }
    m_windowShares.append({share, path});
    if (m_window)
        m_window->shareAdded(share, path);
}

void KestromDesktopNode::noteShareRemoved(const QString &share)
{
    for (int i = 0; i < m_windowShares.size(); ++i) {
        if (m_windowShares.at(i).first == share) {
            m_windowShares.removeAt(i);
            break;
        }
    }
    if (m_window)
        m_window->shareRemoved(share);
}

void KestromDesktopNode::addShareRequested(const QString &folder)
{
    const KestromClient::ShareChange change = m_client->addShareFolder(folder);
    if (change.done)
        qInfo().noquote() << change.text;
    else
        qWarning().noquote() << change.text;
    emit requestOutcome(change.done, change.text);
    if (change.done)
        emit showShare(change.name);
}

void KestromDesktopNode::removeShareRequested(const QString &nameOrFolder)
{
    const KestromClient::ShareChange change = m_client->removeShareNamed(nameOrFolder);
    if (!change.done)
        qWarning().noquote() << change.text;
    emit requestOutcome(change.done, change.text);
}

void KestromDesktopNode::connectRequested()
{
    if (m_client->deviceIdText() == QLatin1String("(empty)") && m_linkClient->deviceId().isEmpty()) {
        emit requestOutcome(false, QStringLiteral("Not signed in: sign in first (kestrom -l)"));
        return;
    }
    emit requestOutcome(true, QStringLiteral("Connecting"));
}

void KestromDesktopNode::parseUrlRequested(const QString &url)
{
    if (!url.startsWith(QLatin1String("kst://"))) {
        emit requestOutcome(false, QStringLiteral("Invalid url scheme: %1 (only kst:// is taken)").arg(url));
        return;
    }
    const QString command = url.mid(6);
    for (const char *known : {"add", "show", "settings"}) {
        if (command.startsWith(QLatin1String(known))) {
            emit requestOutcome(true, QStringLiteral("URL command passed to the window: %1").arg(url));
            return;
        }
    }
    emit requestOutcome(false, QStringLiteral("Unknown command in %1 (known: add, show, settings)").arg(url));
}

QString KestromDesktopNode::lastError() const
{
    if (m_client->state() == Kestrom::Connected)
        return QString();
    return m_linkClient->lastError();
}

// The last error first, then the name and folder of each share; NUL cannot occur
// in any of them.
void KestromDesktopNode::reportDetails()
{
    QStringList fields{lastError()};
    const QMap<QString, QString> shares = m_client->shares();
    for (auto it = shares.cbegin(); it != shares.cend(); ++it)
        fields << it.key() << it.value();
    emit requestOutcome(true, fields.join(QChar(0)));
}

void KestromDesktopNode::signInRequested(const QString &user, const QString &password)
{
    if (user.isEmpty()) {
        // The device stays as it was: the identity set aside for the sign-in comes back.
        m_linkClient->restoreDeviceId();
        finishSignIn(false, QStringLiteral("no user name given"));
        return;
    }
    m_signInPending = true;
    // Provisioning waits for REST replies in nested event loops; what the link
    // reports meanwhile belongs to the attempt that was running before.
    m_insideSignIn = true;
    const bool accepted = m_linkClient->authRequested(user, password);
    m_insideSignIn = false;
    if (!m_signInPending)
        return;
    if (!accepted) {
        const QString reason = m_linkClient->lastError();
        finishSignIn(false, reason.isEmpty() ? m_client->statusMessage() : reason);
        return;
    }
    if (m_client->state() == Kestrom::Connected) {
        finishSignIn(true, m_client->statusMessage());
        return;
    }
    // Signed in, but the device could not be provisioned.
    if (m_client->state() == Kestrom::AuthorizationError) {
        const QString reason = m_linkClient->lastError();
        finishSignIn(false, reason.isEmpty() ? m_client->statusMessage() : reason);
        return;
    }
    // The stored identity matched: nothing was provisioned, so link with it.
    if (m_linkClient->linkState() != 1 && m_linkClient->linkState() != 2)
        m_client->signIn();
}

void KestromDesktopNode::signInLinked()
{
    if (m_signInPending && !m_insideSignIn)
        finishSignIn(true, m_client->statusMessage());
}

void KestromDesktopNode::signInFailed(const QString &statusText)
{
    if (!m_signInPending || m_insideSignIn)
        return;
    const QString reason = m_linkClient->lastError();
    finishSignIn(false, reason.isEmpty() ? statusText : reason);
}

void KestromDesktopNode::finishSignIn(bool succeeded, const QString &text)
{
    m_signInPending = false;
    if (!succeeded)
        qWarning().noquote() << "Sign-in failed:" << text;
    emit signInFinished(succeeded, text);
}
