#pragma once

#include "advancedsettings.h"
#include "kestrom.h"
#include "kestromsettings.h"
#include "managerdialog.h"
#include "settingswidget.h"

#include <QFileIconProvider>
#include <QFrame>
#include <QMap>
#include <QModelIndex>
#include <QSettings>
#include <QSystemTrayIcon>

#include <functional>

class FilSystemLinksModel;
class QAction;
class QGraphicsOpacityEffect;
class QMenu;
class QPropertyAnimation;
class QTimer;

// The desktop window: the list of shares, the status bar, the tray icon and
// the sign-in and advanced panels that slide over the list. It turns what the
// user does into signals for the node and shows what the node reports.
class DesktopBackend : public QFrame
{
    Q_OBJECT

public:
    // Asks the user for a folder; returns an empty string when cancelled.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &startFolder)>;

    explicit DesktopBackend(QWidget *parent = nullptr);
    ~DesktopBackend() override;

    // Makes the window's pictures, style sheets and font reachable as ":/…"
    // resources; the library is static, so nothing pulls them in by itself.
    static void initResources();
    // Makes the bundled font the application's: the window's look is drawn for it.
    // Loading it starts the font configuration, so it waits for the first window.
    static void useBundledFont();

    void addBrowseRow();
    void setFolderChooser(FolderChooser chooser);
    // The cloud's HTTPS port (Network/restPort): web pages opened on another port than
    // 443 name it.
    void setRestPort(int port);

    KestromSettings settings() const { return m_settings; }
    Kestrom::ConnectionState state() const { return m_state; }
    bool isSignInRequired() const { return m_signInRequired; }
    bool isReauthRequired() const { return m_reauthRequired; }
    bool isSettingsShown() const { return m_settingsShown; }
    bool isAdvancedShown() const { return m_advancedShown; }

signals:
    void addShare(QString sharePath);
    void removeShare(QString sharePath);
    void settingsChanged(KestromSettings settings);
    void signOut();
    void quit();

private slots:
    void sysTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void showTrayIcon();
    void animateIcon();
    void currentRowChanged(const QModelIndex &current, const QModelIndex &previous);
    void beforePopup(const QPoint &pos);
    void addShareAction();
    void removeShareAction();
    void openFileManagerAction();
    void showSettings();
    void hideSettings();
    void applySettings();
    void animationCompleted();
    void settingsClicked();
    void animateStatus();
    void proxyChecked(int checked);
    void advancedClick();
    void switchAdvancedView();
    void cancelAdvanced();
    void okAdvanced();

public slots:
    void itemClicked(const QModelIndex &index);
    void showCloud();
    void showStorage();
    void linkStorage();
    void shareAdded(const QString &share, const QString &path);
    void shareRemoved(const QString &share);
    void showShare(const QString &share);
    void parseUrl(const QString &url);
    void stateChanged(Kestrom::ConnectionState status, const QString &statusMessage);
    void storageIdUpdated(const QString &deviceId, const QString &validTo);
    void settingsLoaded(const KestromSettings &settings);
    void writeSettings(const KestromSettings &settings);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The server as web URLs name it: with ":<port>" unless the port is 443.
    QString webServer() const;
    void setupTray();
    void setupList();
    void setupPanels();
    void setupAnimations();
    void applyStyleSheet();
    void placeWindow();
    void bringToFront();
    void openUrl(const QUrl &url);
    void openCloudRoot(const QString &url = QString());
    void refreshSignInPanel(bool keepTypedPassword = false);
    void applyAutostart();
    void setStateIcon(const QString &path);
    void showSignInAfterError();
    void showStatusText(const QString &text);
    void fitStatusBar();
    void slidePanel(int endHeight, qreal startOpacity, qreal endOpacity, int duration);
    static QString waitFrame(int frame);

    ManagerDialog m_ui;
    SettingsWidget m_settingsUi;
    AdvancedSettings m_advancedUi;

    FilSystemLinksModel *m_model = nullptr;
    QFileIconProvider m_iconProvider;
    bool m_browseRowPresent = false;
    KestromSettings m_settings;
    int m_restPort = 443;
    QSettings m_store;

    QMenu *m_contextMenu = nullptr;
    QModelIndex m_currentIndex;
    QMap<QString, QString> m_shares;

    QString m_statusMessage;
    // What the status bar says in full; the label shows it cut to fit.
    QString m_statusText;
    QTimer *m_animationTimer = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_trayMenu = nullptr;
    QAction *m_statusAction = nullptr;

    int m_frame = 1;
    Kestrom::ConnectionState m_state = Kestrom::Disconnected;

    bool m_signInRequired = false;
    bool m_reauthRequired = false;
    bool m_settingsShown = false;
    bool m_advancedShown = false;

    QPropertyAnimation *m_slideAnimation = nullptr;
    QGraphicsOpacityEffect *m_opacityEffect = nullptr;
    QPropertyAnimation *m_opacityAnimation = nullptr;

    FolderChooser m_folderChooser;
};
