// Renders the manager window in each connection state and with its panels
// open, as PNG files, so that changes to the window can be looked at:
//   kestrom-desktop-shots <output folder>
// It runs offscreen in a throw-away home; nothing of the user's is touched.

#include "desktopbackend.h"
#include "kestrom.h"
#include "kestromsettings.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>

#include <cstdio>

namespace {

// Pumps events until no property animation found on the window at the start is running and at
// least 50 ms have passed, or for at most 3 seconds, sleeping 10 ms between rounds. Animations
// created after the call are not watched. The minimum wait gives timers queued just before the
// call a chance to fire.
void settle(DesktopBackend &window)
{
    QElapsedTimer clock;
    clock.start();
    const auto animations = window.findChildren<QPropertyAnimation *>();
    while (clock.elapsed() < 3000) {
        QCoreApplication::processEvents();
        const bool moving = std::any_of(animations.begin(), animations.end(), [](QPropertyAnimation *a) {
            return a->state() != QAbstractAnimation::Stopped;
        });
        if (!moving && clock.elapsed() > 50)
            break;
        QThread::msleep(10);
    }
    QCoreApplication::processEvents();
}

// Renders the widget offscreen with grab and writes it as name.png. On success the path goes to
// stdout; on failure an error goes to stderr, and the caller keeps rendering the other scenes.
bool save(QWidget &widget, const QDir &out, const QString &name)
{
    const QString path = out.filePath(name + QStringLiteral(".png"));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Uses fixed placeholder server and proxy values; an empty user stands for a signed-out account.
KestromSettings account(const QString &user)
{
    KestromSettings settings;
    settings.setServer(QStringLiteral("cloud.kestrom.example"));
    settings.setUser(user);
    settings.setAutostart(0);
    settings.setProxyHost(QStringLiteral("proxy.lan"));
    settings.setProxyPort(3128);
    return settings;
}

void fillShares(DesktopBackend &window, const QString &root)
{
    // The folders are created on disk under the temporary home, so each share row gets a real path
    // for its icon.
    for (const char *name : {"Documents", "Photos", "Music"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        window.shareAdded(QLatin1String(name), path);
    }
    window.addBrowseRow();
}

// Describes one screenshot: the file name, the state and message for stateChanged, whether an
// account is signed in, which panel to open, and the window size. The default 343x460 matches the
// size setupUi gives the frame.
struct Scene
{
    const char *name;
    Kestrom::ConnectionState state;
    const char *message;
    bool signedIn;
    const char *panel; // "", "settings", "advanced", "proxy"
    QSize size = QSize(343, 460);
};

} // namespace

int main(int argc, char *argv[])
{
    // Setting these before QApplication is built is what makes the platform plugin and the home
    // and config folders take effect.
    QTemporaryDir home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrom"));
    QApplication app(argc, argv);
    // Checked after QApplication is built, because QApplication removes Qt's own options from argc
    // and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrom-desktop-shots <output folder>\n");
        return 2;
    }
    QStandardPaths::setTestModeEnabled(true);
    // Standard paths and settings are pointed into the temporary folder, so no real configuration
    // is read or written.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + QStringLiteral("/store"));
    Kestrom::registerMetaTypes();

    DesktopBackend::initResources();
    // A bundled font at 13 pixels keeps the shots independent of installed fonts; if it fails to
    // load, the default font stays.
    const int fontId = QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf"));
    if (fontId != -1) {
        QFont font(QFontDatabase::applicationFontFamilies(fontId).value(0));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }

    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    // The sizes cover the default, the smallest 260x300 and the widest 500x460 that the manager
    // frame allows.
    const Scene scenes[] = {
        {"state-disconnected", Kestrom::Disconnected, "Offline", false, ""},
        {"state-authorization", Kestrom::Authorization, "Requesting certificate...", true, ""},
        {"state-connecting", Kestrom::Connecting, "Connecting...", true, ""},
        {"state-offline-retrying", Kestrom::Connecting, "Offline", true, ""},
        {"state-connection-error", Kestrom::ConnectionError, "Connection error", true, ""},
        {"state-authorization-error", Kestrom::AuthorizationError, "Authorization error", true, ""},
        {"state-connected", Kestrom::Connected, "Online", true, ""},
        {"panel-sign-in", Kestrom::Disconnected, "Offline", false, "settings"},
        {"panel-signed-in", Kestrom::Connected, "Online", true, "settings"},
        {"panel-advanced", Kestrom::Connected, "Online", true, "advanced"},
        {"panel-advanced-proxy", Kestrom::Connected, "Online", true, "proxy"},
        {"smallest-connected", Kestrom::Connected, "Online", true, "", QSize(260, 300)},
        {"smallest-sign-in", Kestrom::Disconnected, "Offline", false, "settings", QSize(260, 300)},
        {"smallest-advanced-proxy", Kestrom::Connected, "Online", true, "proxy", QSize(260, 300)},
        {"panel-connection-error", Kestrom::ConnectionError, "Connection error", true, "settings"},
        {"smallest-authorization", Kestrom::Authorization, "Generating private key...", true, "", QSize(260, 300)},
        {"smallest-long-error", Kestrom::AuthorizationError, "Can't generate certificate sign request", true, "",
         QSize(260, 300)},
        {"widest-sign-in", Kestrom::AuthorizationError, "Authorization error", true, "settings",
         QSize(500, 460)},
    };

    bool ok = true;
    for (const Scene &scene : scenes) {
        // A fresh window per scene keeps state from one scene out of the next; the stub folder
        // chooser returns an empty string, so no dialog opens.
        DesktopBackend window;
        window.setFolderChooser([](QWidget *, const QString &, const QString &) { return QString(); });
        window.resize(scene.size);
        window.settingsLoaded(account(scene.signedIn ? QStringLiteral("alice@example.org") : QString()));
        if (scene.signedIn) {
            window.storageIdUpdated(QStringLiteral("d41d8cd98f00b204e980"), QStringLiteral("2027-06-30 12:00"));
            fillShares(window, home.path() + QStringLiteral("/shares"));
        } else {
            window.addBrowseRow();
        }
        window.show();
        window.stateChanged(scene.state, QLatin1String(scene.message));
        const QString panel = QLatin1String(scene.panel);
        if (!panel.isEmpty()) {
            // Slots are called by name through the meta-object system, and settle lets the panel's
            // animations finish before the next step.
            QMetaObject::invokeMethod(&window, "showSettings");
            settle(window);
        }
        if (panel == QLatin1String("advanced") || panel == QLatin1String("proxy")) {
            if (panel == QLatin1String("proxy"))
                window.findChild<QCheckBox *>(QStringLiteral("proxyCheckbox"))->setChecked(true);
            QMetaObject::invokeMethod(&window, "advancedClick");
        }
        settle(window);
        ok &= save(window, out, QLatin1String(scene.name));

        if (qstrcmp(scene.name, "state-connected") == 0) {
            auto *menu = window.findChild<QMenu *>(QStringLiteral("trayMenu"));
            menu->adjustSize();
            ok &= save(*menu, out, QStringLiteral("tray-menu"));
            auto *view = window.findChild<QTreeView *>(QStringLiteral("filesView"));
            // Selects the third row before beforePopup builds the menu named contextMenu, which is
            // then saved and closed.
            view->setCurrentIndex(view->model()->index(2, 0));
            QMetaObject::invokeMethod(&window, "beforePopup", Q_ARG(QPoint, QPoint(10, 10)));
            auto *context = window.findChild<QMenu *>(QStringLiteral("contextMenu"));
            context->adjustSize();
            ok &= save(*context, out, QStringLiteral("context-menu"));
            context->close();
        }
    }
    // The exit code is 1 if any image failed to save, and 0 otherwise.
    return ok ? 0 : 1;
}
