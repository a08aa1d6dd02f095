/*
 * Keeps the tray icon, its context menu and the status bar's state picture in step with the
 * connection state. setupTray builds the icon and the menu once, then starts the five-second loop
 * in showTrayIcon. stateChanged sets the icon, tooltip, menu row text and sign-in flags for each
 * state, and starts or stops the 300 ms animation timer. While connecting, animateIcon and
 * animateStatus step through wait frames 1 to 4 using the shared m_frame counter.
 */
#include "desktopbackend.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTimer>

// The tray icon, the connection state and the waiting animation.

namespace {

const char disconnectedIcon[] = ":/icons/states/icon_disconnected.png";
const char onlineIcon[] = ":/icons/states/icon_online.png";
const char warningIcon[] = ":/resource/fa-status-warning.png";

// Both strings go to one arg call, which fills %1 and %2 in a single pass, so a status message
// that itself contains %1 is left as typed.
QString trayText(const QString &statusMessage)
{
    return QStringLiteral("%1: %2").arg(QStringLiteral("Kestrom"), statusMessage);
}

} // namespace

// Builds the resource path of an animation frame; frames 1 to 4 give names ending in _01 to _04.
QString DesktopBackend::waitFrame(int frame)
{
    return QStringLiteral(":/icons/states/icon_wait_0%1.png").arg(frame);
}

void DesktopBackend::setupTray()
{
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setObjectName(QStringLiteral("trayIcon"));
    m_trayIcon->setToolTip(trayText(m_statusMessage));
    m_trayIcon->setIcon(QIcon(QLatin1String(disconnectedIcon)));

    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("trayMenu"));
    m_statusAction = new QAction(QIcon(QLatin1String(disconnectedIcon)), trayText(m_statusMessage), this);
    m_statusAction->setObjectName(QStringLiteral("statusAction"));
    // Choosing the status row raises the window, the same as double-clicking the icon.
    connect(m_statusAction, &QAction::triggered, this, &DesktopBackend::bringToFront);
    m_trayMenu->addAction(m_statusAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_ui.actionOpenCloud);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_ui.actionQuit);
    m_trayIcon->setContextMenu(m_trayMenu);

    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &DesktopBackend::sysTrayActivated);
    showTrayIcon();
}

void DesktopBackend::sysTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        bringToFront();
}

// Reschedules itself every five seconds for as long as the object lives.
void DesktopBackend::showTrayIcon()
{
    // A tray that appears after us (a panel restarted, a session still
    // starting) gets the icon on the next round.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_trayIcon->setVisible(true);
    QTimer::singleShot(5000, this, &DesktopBackend::showTrayIcon);
}

// One icon goes to three places: the 16x16 status bar picture, the tray and the menu's status row.
void DesktopBackend::setStateIcon(const QString &path)
{
    const QIcon icon(path);
    m_ui.imgLabel->setPixmap(icon.pixmap(16, 16));
    m_trayIcon->setIcon(icon);
    m_statusAction->setIcon(icon);
}

void DesktopBackend::stateChanged(Kestrom::ConnectionState status, const QString &statusMessage)
{
    m_state = status;
    m_statusMessage = statusMessage;
    showStatusText(statusMessage);

    switch (status) {
    case Kestrom::Disconnected:
        setStateIcon(QLatin1String(disconnectedIcon));
        m_animationTimer->stop();
        // Disconnected and both error states set m_signInRequired, so the next Connected opens the
        // cloud root once; the connecting states leave both flags alone.
        m_signInRequired = true;
        m_reauthRequired = false;
        break;
    case Kestrom::Authorization:
    case Kestrom::Connecting:
        setStateIcon(waitFrame(1));
        m_animationTimer->start(300);
        break;
    case Kestrom::ConnectionError:
        setStateIcon(QLatin1String(warningIcon));
        m_animationTimer->stop();
        m_signInRequired = true;
        showSignInAfterError();
        break;
    case Kestrom::AuthorizationError:
        setStateIcon(QLatin1String(warningIcon));
        m_animationTimer->stop();
        m_reauthRequired = true;
        m_signInRequired = true;
        showSignInAfterError();
        break;
    case Kestrom::Connected:
        setStateIcon(QLatin1String(onlineIcon));
        m_animationTimer->stop();
        if (m_signInRequired)
            openCloudRoot();
        m_signInRequired = false;
        m_reauthRequired = false;
        hideSettings();
        break;
    }

    m_trayIcon->setToolTip(trayText(statusMessage));
    m_statusAction->setText(trayText(statusMessage));
    refreshSignInPanel(true);
}

void DesktopBackend::showSignInAfterError()
{
    show();
    // The advanced panel stays: the user may be fixing the server or proxy
    // there while the retries keep failing.
    if (!m_advancedShown)
        showSettings();
}

void DesktopBackend::animateIcon()
{
    const QIcon icon(waitFrame(m_frame));
    m_trayIcon->setIcon(icon);
    m_statusAction->setIcon(icon);
    // Advances the shared counter 1, 2, 3, 4 and back to 1 (4 % 4 + 1 = 1).
    m_frame = m_frame % 4 + 1;
}

void DesktopBackend::animateStatus()
{
    m_ui.imgLabel->setPixmap(QIcon(waitFrame(m_frame)).pixmap(16, 16));
    m_frame = m_frame % 4 + 1;
}
