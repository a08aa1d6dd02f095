/*
 * Drives the desktop window directly through its public slots, its invokable methods and its named
 * child widgets, with no running service. One DesktopTestHome keeps settings and paths in a
 * temporary folder for the whole run. Each test gets a fresh window signed in on cloud.example, a
 * folder chooser that counts its calls and returns m_chosenFolder, and a UrlCatcher that records
 * every URL the window tries to open. The tests then check the folder rows, the context menu, how
 * URLs are built, url commands, how each connection state is shown, the animation frames, the keys
 * and the stored geometry.
 */
#include "desktopbackend.h"
#include "desktoptestsupport.h"
#include "filsystemlinksmodel.h"
#include "kestrom.h"
#include "kestromsettings.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QtTest>

namespace {

QImage iconImage(const QString &path, int size)
{
    // Renders a resource picture at the given size, so it can be compared pixel by pixel with what
    // the window shows.
    return QIcon(path).pixmap(size, size).toImage();
}

KestromSettings signedIn(const QString &server = QStringLiteral("cloud.example"))
{
    // Server, user and storage id together make the window count as signed in.
    // connectedAfterSignInOpensWebOnce leaves out user and id to get the signed-out case.
    KestromSettings settings;
    settings.setServer(server);
    settings.setUser(QStringLiteral("alice"));
    settings.setStorageId(QStringLiteral("ID-42"));
    settings.setAutostart(0);
    return settings;
}

} // namespace

class TestDesktopBackend : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase and deleted in cleanupTestCase, so every window in the run shares
    // one temporary home and one settings store.
    DesktopTestHome *m_home = nullptr;
    // Built again in init and deleted in cleanup for each test.
    DesktopBackend *m_window = nullptr;
    UrlCatcher *m_urls = nullptr;
    // Call count and answer of the chooser stub set in init. An empty m_chosenFolder acts as a
    // cancelled chooser: no addShare follows.
    int m_chooserCalls = 0;
    QString m_chosenFolder;

    QTreeView *view() { return part<QTreeView>(m_window, "filesView"); }
    QStandardItemModel *model() { return qobject_cast<QStandardItemModel *>(view()->model()); }
    QStringList rowTexts()
    {
        QStringList texts;
        for (int row = 0; row < model()->rowCount(); ++row)
            texts << model()->index(row, 0).data().toString();
        return texts;
    }
    // This only moves the current index. Slots such as removeShareAction, beforePopup and
    // openFileManagerAction act on that row.
    void selectRow(int row) { view()->setCurrentIndex(model()->index(row, 0)); }
    QString shareUrl(const QString &encodedName)
    {
        // The URL a share is expected to open. The item value is the machine host name, a slash,
        // and the share name already percent-encoded.
        return QStringLiteral("https://cloud.example/?item=%1/%2").arg(QSysInfo::machineHostName(), encodedName);
    }

private slots:
    void initTestCase()
    {
        m_home = new DesktopTestHome;
        // Registers the meta types before any window is built.
        Kestrom::registerMetaTypes();
    }
    void cleanupTestCase() { delete m_home; }

    void init()
    {
        m_window = new DesktopBackend;
        m_chooserCalls = 0;
        m_chosenFolder.clear();
        // The chooser's three arguments are ignored. Each call is counted and answered with
        // m_chosenFolder.
        m_window->setFolderChooser([this](QWidget *, const QString &, const QString &) {
            ++m_chooserCalls;
            return m_chosenFolder;
        });
        // The catcher is installed after the settings are loaded, so only URLs opened by the
        // test's own steps are recorded.
        m_window->settingsLoaded(signedIn());
        m_urls = new UrlCatcher;
    }
    void cleanup()
    {
        // The catcher is deleted first, which removes the https and file handlers before the
        // window goes.
        delete m_urls;
        delete m_window;
    }

    void construction()
    {
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrom - %1").arg(QSysInfo::machineHostName()));
        QCOMPARE(part<QLabel>(m_window, "versionLabel")->text(), QStringLiteral("Version: 2.1.5.1189"));
        // A fresh window has only the Add folder row, and that row is current.
        QCOMPARE(rowTexts(), QStringList{QStringLiteral("Add folder")});
        QCOMPARE(view()->currentIndex().row(), 0);
        QCOMPARE(model()->columnCount(), 1);
        QCOMPARE(model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Cloud folders"));
        QCOMPARE(model()->index(0, 0).data(Qt::StatusTipRole).toString(), QStringLiteral("Add folder to your storage"));
        QVERIFY(!(model()->flags(model()->index(0, 0)) & Qt::ItemIsEditable));
        QVERIFY(part<QWidget>(m_window, "settingsWidget")->isHidden());
        QVERIFY(part<QWidget>(m_window, "advancedWidget")->isHidden());
        QVERIFY(m_window->minimumSize() == QSize(260, 300));
        QVERIFY(m_window->maximumSize() == QSize(500, 460));
        // The window sheet names the palette's highlight colour, not the marker.
        QVERIFY(!m_window->styleSheet().contains(QLatin1String("@highlight")));
        QVERIFY(m_window->styleSheet().contains(m_window->palette().color(QPalette::Highlight).name()));
        const QMenu *trayMenu = part<QMenu>(m_window, "trayMenu");
        // The open-cloud action must be third and quit fifth. The other three actions are not
        // checked by name.
        QCOMPARE(trayMenu->actions().size(), 5);
        QCOMPARE(trayMenu->actions().at(2)->objectName(), QStringLiteral("actionOpenCloud"));
        QCOMPARE(trayMenu->actions().at(4)->objectName(), QStringLiteral("actionQuit"));
    }

    void picturesAndFontAreBuiltIn_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size");
        const QSize icon(32, 32);
        // Every state picture and every button icon is 32x32. The logo, wide logo, background and
        // check mark have their own sizes.
        for (const char *state :
             {"icon_disconnected", "icon_online", "icon_wait_01", "icon_wait_02", "icon_wait_03", "icon_wait_04"})
            QTest::newRow(state) << QStringLiteral(":/icons/states/%1.png").arg(QLatin1String(state)) << icon;
        for (const char *name : {"add-icon.png", "fa-icon-remove.png", "fa-status-warning.png", "settings-icon.png"})
            QTest::newRow(name) << QStringLiteral(":/resource/") + QLatin1String(name) << icon;
        QTest::newRow("logo") << ":/resource/logo.png" << QSize(64, 64);
        // The toolbar is 50 high with 8 px padding: the logo must fit in 34.
        QTest::newRow("wide logo") << ":/resource/logo-wide.png" << QSize(170, 34);
        // Same as the window's maximum size, which construction checks.
        QTest::newRow("background") << ":/resource/background.jpg" << QSize(500, 460);
        QTest::newRow("check mark") << ":/resource/object-select-symbolic.symbolic.png" << QSize(20, 20);
    }
    void picturesAndFontAreBuiltIn()
    {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), size);
        // The font and the style sheet are checked in every row, not only once.
        QVERIFY(QFile::exists(QStringLiteral(":/resource/DejaVuSans.ttf")));
        QVERIFY(QFile::exists(QStringLiteral(":/resource/style.qss")));
    }

    void composedIconsDifferFromPlainFolder()
    {
        // The add row stays at row 0, and addBrowseRow puts the plain-folder row at row 1.
        m_window->addBrowseRow();
        const QImage add = model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(32, 32).toImage();
        const QImage browse = model()->index(1, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(32, 32).toImage();
        QCOMPARE(add.size(), QSize(32, 32));
        QVERIFY(add != browse);
        // The badge sits in the lower right quarter; the upper left is the folder alone.
        QCOMPARE(add.copy(0, 0, 16, 16), browse.copy(0, 0, 16, 16));
    }

    void sharesAddedInOrderBeforeBrowseRow()
    {
        // Shares are placed before the browse row whatever the call order, and the second
        // addBrowseRow adds nothing. The local path keeps its trailing slash as given. The newest
        // share becomes current, here row 2.
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        m_window->addBrowseRow();
        m_window->addBrowseRow();
        m_window->shareAdded(QStringLiteral("Music"), QStringLiteral("/data/Music/"));
        QCOMPARE(rowTexts(), (QStringList{QStringLiteral("Add folder"), QStringLiteral("Docs"), QStringLiteral("Music"),
                                          QStringLiteral("Browse files")}));
        QCOMPARE(model()->index(2, 0).data(FilSystemLinksModel::LocalPathRole).toString(),
                 QStringLiteral("/data/Music/"));
        QCOMPARE(model()->index(2, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("Open Music"));
        QCOMPARE(view()->currentIndex().row(), 2);
    }

    void duplicateShareNameChangesNothing()
    {
        m_window->addBrowseRow();
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        // A second share with a name that already exists is dropped even if its folder differs, so
        // row 1 keeps /data/Docs.
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/other/Papers"));
        QCOMPARE(rowTexts(),
                 (QStringList{QStringLiteral("Add folder"), QStringLiteral("Docs"), QStringLiteral("Browse files")}));
        QCOMPARE(model()->index(1, 0).data(FilSystemLinksModel::LocalPathRole).toString(),
                 QStringLiteral("/data/Docs"));
    }

    void sameFolderNameTwiceAndRemoval()
    {
        m_window->addBrowseRow();
        m_window->shareAdded(QStringLiteral("Photos"), QStringLiteral("/a/Photos"));
        // Both rows show the folder name Photos, while the second share's name is Photos (2).
        m_window->shareAdded(QStringLiteral("Photos (2)"), QStringLiteral("/b/Photos"));
        QCOMPARE(rowTexts().count(QStringLiteral("Photos")), 2);

        QSignalSpy removed(m_window, &DesktopBackend::removeShare);
        selectRow(2);
        // Invoked by name, so removeShareAction must stay invokable. It acts on the current row.
        QMetaObject::invokeMethod(m_window, "removeShareAction");
        QCOMPARE(removed.count(), 1);
        // The node knows the second share as "Photos (2)": removing it by the row's
        // text would remove the first one, or nothing.
        QCOMPARE(removed.takeFirst().at(0).toString(), QStringLiteral("Photos (2)"));

        // Removal goes by share name. Only the row for /b/Photos goes, leaving Add folder, Photos
        // and Browse files, and an unknown name leaves those three rows as they are.
        m_window->shareRemoved(QStringLiteral("Photos (2)"));
        QCOMPARE(model()->rowCount(), 3);
        QCOMPARE(model()->index(1, 0).data(FilSystemLinksModel::LocalPathRole).toString(), QStringLiteral("/a/Photos"));
        m_window->shareRemoved(QStringLiteral("Unknown"));
        QCOMPARE(model()->rowCount(), 3);

        // Rows without a folder never ask for removal.
        selectRow(0);
        QMetaObject::invokeMethod(m_window, "removeShareAction");
        // After the removal, row 2 is the browse row.
        selectRow(2);
        QMetaObject::invokeMethod(m_window, "removeShareAction");
        QCOMPARE(removed.count(), 0);
    }

    void contextMenu_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("add");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<bool>("openLocation");
        // Rows as contextMenu sets them up: 0 is the add row, 1 the Docs share, 2 the browse row.
        QTest::newRow("add folder row") << 0 << false << false << false;
        QTest::newRow("share row") << 1 << true << true << true;
        QTest::newRow("browse row") << 2 << true << false << false;
    }
    void contextMenu()
    {
        QFETCH(int, row);
        QFETCH(bool, add);
        QFETCH(bool, remove);
        QFETCH(bool, openLocation);
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        m_window->addBrowseRow();
        selectRow(row);
        // beforePopup sets which actions are visible for the current row. The menu is closed at
        // the end so it does not outlive the window.
        QMetaObject::invokeMethod(m_window, "beforePopup", Q_ARG(QPoint, QPoint(5, 5)));
        QMenu *menu = part<QMenu>(m_window, "contextMenu");
        const auto action = [this](const char *name) { return part<QAction>(m_window, name); };
        QCOMPARE(action("actionAddShare")->isVisible(), add);
        QCOMPARE(action("actionRemoveShare")->isVisible(), remove);
        QCOMPARE(action("actionOpenFileManager")->isVisible(), openLocation);
        QVERIFY(action("actionOpenCloud")->isVisible());
        QVERIFY(action("actionQuit")->isVisible());
        QCOMPARE(action("actionOpenCloud")->statusTip(), QStringLiteral("Browse files online"));
        if (remove) {
            QCOMPARE(action("actionRemoveShare")->statusTip(), QStringLiteral("Remove Docs"));
            QCOMPARE(action("actionOpenFileManager")->toolTip(), QStringLiteral("Open Docs in file manager"));
        }
        menu->close();
    }

    void urlsOpened_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("expected");
        // The item value is the host name, a slash, and the share name.
        const QString share = QStringLiteral("https://cloud.example/?item=%1/Docs").arg(QSysInfo::machineHostName());
        QTest::newRow("double-click on share") << 1 << "itemClicked" << share;
        QTest::newRow("double-click on browse row") << 2 << "itemClicked"
                                                    << "https://cloud.example";
        QTest::newRow("browse online on share") << 1 << "showCloud" << share;
        QTest::newRow("browse online on add row") << 0 << "showCloud"
                                                  << "https://cloud.example";
        QTest::newRow("browse online on browse row") << 2 << "showCloud"
                                                     << "https://cloud.example";
        QTest::newRow("open location") << 1 << "openFileManagerAction"
                                       << "file:///data/Docs";
        // The add row has no local folder, so no file URL is opened at all.
        QTest::newRow("open location on add row") << 0 << "openFileManagerAction" << QString();
        // The link page ends with the storage id from signedIn().
        QTest::newRow("link storage") << 0 << "linkStorage"
                                      << "https://cloud.example/link/ID-42";
    }
    void urlsOpened()
    {
        QFETCH(int, row);
        QFETCH(QString, slot);
        QFETCH(QString, expected);
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        m_window->addBrowseRow();
        selectRow(row);
        // itemClicked takes an index, so it is called directly. The other slots are invoked by
        // name and must exist as invokable methods.
        if (slot == QLatin1String("itemClicked"))
            m_window->itemClicked(model()->index(row, 0));
        else
            QVERIFY(QMetaObject::invokeMethod(m_window, slot.toLatin1().constData()));
        // An empty expected string means no URL was opened, not that one empty URL was.
        const QStringList expectedUrls = expected.isEmpty() ? QStringList() : QStringList{expected};
        QStringList opened;
        for (const QUrl &url : qAsConst(m_urls->urls))
            opened << url.toString(QUrl::FullyEncoded);
        QCOMPARE(opened, expectedUrls);
    }

    // The stand-in cloud rarely runs on 443: the pages it serves are on its REST port.
    void webUrlsNameTheRestPort_data()
    {
        QTest::addColumn<int>("restPort");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("expected");
        const QString host = QSysInfo::machineHostName();
        // 443 is the default port for https and is left out of the URL. Any other port is written
        // out, even 80.
        QTest::newRow("443: root") << 443 << 0 << "showCloud" << "https://cloud.example";
        QTest::newRow("443: share") << 443 << 1 << "showCloud"
                                    << QStringLiteral("https://cloud.example/?item=%1/Docs").arg(host);
        QTest::newRow("443: link") << 443 << 0 << "linkStorage" << "https://cloud.example/link/ID-42";
        QTest::newRow("8443: root") << 8443 << 0 << "showCloud" << "https://cloud.example:8443";
        QTest::newRow("8443: share") << 8443 << 1 << "showCloud"
                                     << QStringLiteral("https://cloud.example:8443/?item=%1/Docs").arg(host);
        QTest::newRow("8443: link") << 8443 << 0 << "linkStorage" << "https://cloud.example:8443/link/ID-42";
        QTest::newRow("80: link") << 80 << 0 << "linkStorage" << "https://cloud.example:80/link/ID-42";
    }
    void webUrlsNameTheRestPort()
    {
        QFETCH(int, restPort);
        QFETCH(int, row);
        QFETCH(QString, slot);
        QFETCH(QString, expected);
        m_window->setRestPort(restPort);
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        m_window->addBrowseRow();
        selectRow(row);
        QVERIFY(QMetaObject::invokeMethod(m_window, slot.toLatin1().constData()));
        QCOMPARE(m_urls->urls.size(), 1);
        QCOMPARE(m_urls->urls.first().toString(QUrl::FullyEncoded), expected);

        // The sign-in panel's links to the cloud's own pages go to the same server.
        const QString base = expected.section(QLatin1Char('/'), 0, 2);
        const QString reset = part<QLabel>(m_window, "resetPasswordLabel")->text();
        QVERIFY2(reset.contains(QStringLiteral("\"%1/reset\"").arg(base)), qPrintable(reset));
        const QString create = part<QLabel>(m_window, "createAccountLabel")->text();
        QVERIFY2(create.contains(QStringLiteral("\"%1/register\"").arg(base)), qPrintable(create));
    }

    void shareNameIsOneQueryValue()
    {
        // Space, & and # are percent-encoded, so the whole name stays one item value instead of
        // splitting the query or starting a fragment. Decoding the value gives back the host name,
        // a slash and the plain name.
        m_window->showShare(QStringLiteral("Tax & Bills #1"));
        QCOMPARE(m_urls->urls.size(), 1);
        QCOMPARE(m_urls->urls.first().toString(QUrl::FullyEncoded),
                 shareUrl(QStringLiteral("Tax%20%26%20Bills%20%231")));
        QCOMPARE(QUrlQuery(m_urls->urls.first()).queryItemValue(QStringLiteral("item"), QUrl::FullyDecoded),
                 QSysInfo::machineHostName() + QStringLiteral("/Tax & Bills #1"));
    }

    void addFolderRowAsksForFolder()
    {
        QSignalSpy added(m_window, &DesktopBackend::addShare);
        // An empty chooser answer is a cancel: the chooser is asked, but addShare is not emitted.
        m_window->itemClicked(model()->index(0, 0));
        QCOMPARE(m_chooserCalls, 1);
        QCOMPARE(added.count(), 0);
        m_chosenFolder = QStringLiteral("/data/New");
        m_window->itemClicked(model()->index(0, 0));
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.first().at(0).toString(), QStringLiteral("/data/New"));
    }

    void urlCommands_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("chooserCalls");
        QTest::addColumn<bool>("settingsPanel");
        QTest::newRow("add") << "kst://add" << true << 1 << false;
        QTest::newRow("add is a prefix") << "kst://addfolder/now" << true << 1 << false;
        QTest::newRow("show") << "kst://show" << true << 0 << false;
        QTest::newRow("settings") << "kst://settings" << true << 0 << true;
        // Empty and unknown commands leave the window hidden and ask for nothing.
        QTest::newRow("empty command") << "kst://" << false << 0 << false;
        QTest::newRow("unknown command") << "kst://format-disk" << false << 0 << false;
        QTest::newRow("scheme is case-sensitive") << "KST://show" << false << 0 << false;
        QTest::newRow("other scheme") << "https://show" << false << 0 << false;
    }
    void urlCommands()
    {
        QFETCH(QString, url);
        QFETCH(bool, shown);
        QFETCH(int, chooserCalls);
        QFETCH(bool, settingsPanel);
        if (!url.startsWith(QLatin1String("kst://")))
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Invalid url scheme: ") + url));
        m_window->parseUrl(url);
        QCOMPARE(m_window->isVisible(), shown);
        QCOMPARE(m_chooserCalls, chooserCalls);
        QCOMPARE(m_window->isSettingsShown(), settingsPanel);
        // The settings button is read only after the panel animation has stopped.
        settlePanels(*m_window);
        QCOMPARE(part<QPushButton>(m_window, "settingsButton")->isChecked(), settingsPanel);
        // No url command opens a web or file URL.
        QVERIFY(m_urls->urls.isEmpty());
    }

    void stateTable_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("timer");
        QTest::addColumn<bool>("signIn");
        QTest::addColumn<bool>("reauth");
        QTest::addColumn<bool>("panel");
        QTest::addColumn<bool>("shown");
        // Both error states show the warning picture. Authorization and Connecting start on the
        // first wait frame and run the animation timer.
        const QString warning = QStringLiteral(":/resource/fa-status-warning.png");
        QTest::newRow("Disconnected") << int(Kestrom::Disconnected) << ":/icons/states/icon_disconnected.png" << false
                                      << true << false << false << false;
        QTest::newRow("Authorization") << int(Kestrom::Authorization) << ":/icons/states/icon_wait_01.png" << true
                                       << false << false << false << false;
        QTest::newRow("Connecting") << int(Kestrom::Connecting) << ":/icons/states/icon_wait_01.png" << true << false
                                    << false << false << false;
        QTest::newRow("ConnectionError") << int(Kestrom::ConnectionError) << warning << false << true << false << true
                                         << true;
        // Both error states open the settings panel and show the window. Only AuthorizationError
        // also asks for sign-in again.
        QTest::newRow("AuthorizationError")
            << int(Kestrom::AuthorizationError) << warning << false << true << true << true << true;
        QTest::newRow("Connected") << int(Kestrom::Connected) << ":/icons/states/icon_online.png" << false << false
                                   << false << false << false;
    }
    void stateTable()
    {
        QFETCH(int, state);
        QFETCH(QString, icon);
        QFETCH(bool, timer);
        QFETCH(bool, signIn);
        QFETCH(bool, reauth);
        QFETCH(bool, panel);
        QFETCH(bool, shown);
        // Markup plus the state number give each row its own label text, so a label left over from
        // another state would not match.
        const QString message = QStringLiteral("Status <b>%1</b>").arg(state);
        m_window->stateChanged(Kestrom::ConnectionState(state), message);

        QCOMPARE(m_window->state(), Kestrom::ConnectionState(state));
        QCOMPARE(part<QLabel>(m_window, "statusLabel")->text(), message);
        // The status label shows a 16 px icon. The tray icon and the status action show the same
        // picture at 32 px.
        QCOMPARE(part<QLabel>(m_window, "imgLabel")->pixmap(Qt::ReturnByValue).toImage(), iconImage(icon, 16));
        auto *tray = part<QSystemTrayIcon>(m_window, "trayIcon");
        auto *status = part<QAction>(m_window, "statusAction");
        QCOMPARE(tray->icon().pixmap(32, 32).toImage(), iconImage(icon, 32));
        QCOMPARE(status->icon().pixmap(32, 32).toImage(), iconImage(icon, 32));
        QCOMPARE(tray->toolTip(), QStringLiteral("Kestrom: ") + message);
        QCOMPARE(status->text(), QStringLiteral("Kestrom: ") + message);
        auto *animation = part<QTimer>(m_window, "animationTimer");
        QCOMPARE(animation->isActive(), timer);
        if (timer)
            QCOMPARE(animation->interval(), 300);
        QCOMPARE(m_window->isSignInRequired(), signIn);
        QCOMPARE(m_window->isReauthRequired(), reauth);
        QCOMPARE(m_window->isSettingsShown(), panel);
        QCOMPARE(m_window->isVisible(), shown);
        // The apply button of the settings panel reads Sign in exactly when sign-in is required;
        // otherwise it reads Sign out.
        QCOMPARE(
            part<QPushButton>(m_window->findChild<QWidget *>(QStringLiteral("settingsWidget")), "applyButton")->text(),
            signIn ? QStringLiteral("Sign in") : QStringLiteral("Sign out"));
    }

    void disconnectedClearsReauth()
    {
        // AuthorizationError sets reauth. Disconnected then clears it and asks for a plain sign-in
        // instead.
        m_window->stateChanged(Kestrom::AuthorizationError, QStringLiteral("Wrong password"));
        QVERIFY(m_window->isReauthRequired());
        m_window->stateChanged(Kestrom::Disconnected, QStringLiteral("Offline"));
        QVERIFY(!m_window->isReauthRequired());
        QVERIFY(m_window->isSignInRequired());
    }

    void connectedHidesOpenPanel()
    {
        m_window->stateChanged(Kestrom::ConnectionError, QStringLiteral("No route"));
        // Each state change is left to finish its slide before the widgets are checked.
        settlePanels(*m_window);
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        settlePanels(*m_window);
        QVERIFY(!m_window->isSettingsShown());
        QVERIFY(!part<QWidget>(m_window, "filesView")->isHidden());
        QVERIFY(part<QWidget>(m_window, "settingsWidget")->isHidden());
    }

    void connectedAfterSignInOpensWebOnce()
    {
        // Without a user and a storage id, the profile counts as signed out.
        KestromSettings fresh;
        fresh.setServer(QStringLiteral("cloud.example"));
        fresh.setAutostart(0);
        m_window->settingsLoaded(fresh);
        QVERIFY(m_window->isSignInRequired());
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        // Two Connected changes in a row open the cloud root only once.
        QCOMPARE(m_urls->urls, QList<QUrl>{QUrl(QStringLiteral("https://cloud.example"))});

        // A sign-out makes the next connection a first one again.
        m_window->stateChanged(Kestrom::Disconnected, QStringLiteral("Offline"));
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        QCOMPARE(m_urls->urls.size(), 2);
    }

    void connectedAfterCertificateLoadOpensNothing()
    {
        m_window->stateChanged(Kestrom::Disconnected, QStringLiteral("Offline"));
        // A storage id update while disconnected does not make the next connection count as a
        // first sign-in.
        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        QVERIFY(m_urls->urls.isEmpty());
    }

    void animationSharesOneCounter()
    {
        auto *timer = part<QTimer>(m_window, "animationTimer");
        auto *tray = part<QSystemTrayIcon>(m_window, "trayIcon");
        auto *label = part<QLabel>(m_window, "imgLabel");
        const auto frame = [](int n) { return QStringLiteral(":/icons/states/icon_wait_0%1.png").arg(n); };
        // Tray and status label share one frame counter. The tray gets frames 1 and 3 and the
        // label frames 2 and 4, so four ticks show tray 1, 3, 1, 3 and label 2, 4, 2, 4.
        const int trayFrames[] = {1, 3, 1, 3};
        const int labelFrames[] = {2, 4, 2, 4};
        for (int tick = 0; tick < 4; ++tick) {
            // Emits timeout by name instead of waiting 300 ms, so the timer does not need to be
            // running.
            QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
            QCOMPARE(tray->icon().pixmap(32, 32).toImage(), iconImage(frame(trayFrames[tick]), 32));
            QCOMPARE(label->pixmap(Qt::ReturnByValue).toImage(), iconImage(frame(labelFrames[tick]), 16));
        }
    }

    void tooltipsConsumedStatusTipsShown()
    {
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("All good"));
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        auto *button = part<QPushButton>(m_window, "settingsButton");
        // The tool-tip event is accepted, yet no tool tip is shown.
        QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), button->mapToGlobal(QPoint(4, 4)));
        QVERIFY(QCoreApplication::sendEvent(button, &help));
        QVERIFY(!QToolTip::isVisible());

        auto *label = part<QLabel>(m_window, "statusLabel");
        QStatusTipEvent tip(QStringLiteral("Open Docs"));
        // A status tip from the view replaces the status text. An empty tip brings back the last
        // state message.
        QCoreApplication::sendEvent(view(), &tip);
        QCOMPARE(label->text(), QStringLiteral("Open Docs"));
        QStatusTipEvent empty{QString()};
        QCoreApplication::sendEvent(view(), &empty);
        QCOMPARE(label->text(), QStringLiteral("All good"));
    }

    void doubleClickOnToolbarOpensCloud()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // A double-click on the status bar opens nothing. On the toolbar at (120, 20), it opens
        // the cloud root once.
        QTest::mouseDClick(part<QWidget>(m_window, "statusbar"), Qt::LeftButton);
        QVERIFY(m_urls->urls.isEmpty());
        QTest::mouseDClick(part<QWidget>(m_window, "toolbar"), Qt::LeftButton, {}, QPoint(120, 20));
        QCOMPARE(m_urls->urls, QList<QUrl>{QUrl(QStringLiteral("https://cloud.example"))});
    }

    void keys()
    {
        m_window->shareAdded(QStringLiteral("Docs"), QStringLiteral("/data/Docs"));
        m_window->addBrowseRow();
        selectRow(1);
        // Return on the current row acts like a double-click. The share row opens its URL, and the
        // add row asks for a folder.
        QTest::keyClick(m_window, Qt::Key_Return);
        QCOMPARE(m_urls->urls.size(), 1);
        QCOMPARE(m_urls->urls.first().toString(QUrl::FullyEncoded), shareUrl(QStringLiteral("Docs")));

        selectRow(0);
        QTest::keyClick(m_window, Qt::Key_Return);
        QCOMPARE(m_chooserCalls, 1);

        QMetaObject::invokeMethod(m_window, "showSettings");
        settlePanels(*m_window);
        QVERIFY(part<QPushButton>(m_window, "settingsButton")->isChecked());
        QSignalSpy signedOut(m_window, &DesktopBackend::signOut);
        // While the settings panel is shown and the user is signed in, Return applies it as a
        // sign-out. Escape then closes the panel, unchecks the button and shows the file list
        // again.
        QTest::keyClick(m_window, Qt::Key_Return);
        QCOMPARE(signedOut.count(), 1);
        QTest::keyClick(m_window, Qt::Key_Escape);
        settlePanels(*m_window);
        QVERIFY(!m_window->isSettingsShown());
        QVERIFY(!part<QPushButton>(m_window, "settingsButton")->isChecked());
        QVERIFY(!view()->isHidden());
    }

    void geometryKept()
    {
        m_window->setGeometry(140, 120, 330, 420);
        // Writing settings stores the window geometry in the default QSettings, which lives in
        // DesktopTestHome's store. A second window reads the size back from there.
        m_window->writeSettings(KestromSettings());
        QVERIFY(!QSettings().value(QStringLiteral("geometry")).toByteArray().isEmpty());
        DesktopBackend second;
        QCOMPARE(second.size(), QSize(330, 420));
        // Removed so that windows in later tests start at their default size.
        QSettings().remove(QStringLiteral("geometry"));
    }

    void versionGivesWayToLongStatus()
    {
        // At 343 px wide, a long error message hides the version label. A short status brings it
        // back.
        m_window->resize(343, 460);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        auto *version = part<QLabel>(m_window, "versionLabel");
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        QVERIFY(!version->isHidden());
        m_window->stateChanged(Kestrom::ConnectionError, QStringLiteral("Cannot reach cloud.kestrom.example"));
        QVERIFY(version->isHidden());
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Connected"));
        QVERIFY(!version->isHidden());
    }

    void quitAction()
    {
        QSignalSpy quit(m_window, &DesktopBackend::quit);
        // Triggering the quit action emits quit exactly once.
        part<QAction>(m_window, "actionQuit")->trigger();
        QCOMPARE(quit.count(), 1);
    }
};

QTEST_MAIN(TestDesktopBackend)
#include "tst_desktopbackend.moc"
