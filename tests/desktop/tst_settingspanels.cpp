/*
 * Drives a DesktopBackend window through its sign-in and advanced settings panels with Qt Test,
 * checking widget visibility, field contents and emitted signals. Each test gets a fresh window
 * from init, which also caches the two panel widgets and installs a folder chooser that returns an
 * empty string. cleanup deletes the window and removes the autostart entry, so autostart state
 * does not carry into the next test. Tests push state in through settingsLoaded, storageIdUpdated
 * and stateChanged, act through mouse clicks, key presses or slots invoked by name, and read
 * results from QSignalSpy captures of settingsChanged and signOut and from the window's is...Shown
 * and is...Required queries. settlePanels is called after each panel switch, before any visibility
 * is checked.
 */
#include "desktopbackend.h"
#include "desktoptestsupport.h"
#include "kestrom.h"
#include "kestromsettings.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeView>
#include <QtTest>

// One test object for the whole run, with fresh per-test window state held in the fields below.
class TestSettingsPanels : public QObject
{
    Q_OBJECT

private:
    // Created once in initTestCase and deleted in cleanupTestCase; it provides the autostart entry
    // path that tests check and cleanup removes.
    DesktopTestHome *m_home = nullptr;
    // Recreated by init and deleted by cleanup, so each test starts from an unloaded window.
    DesktopBackend *m_window = nullptr;
    // Fetched under the name "settingsWidget" in init; the tests treat it as the sign-in panel and
    // check its visibility.
    QWidget *m_signIn = nullptr;
    QWidget *m_advanced = nullptr;

    // Typed lookups scoped to one panel, because both panels contain a widget named "passwordEdit"
    // and the scope decides which one is returned.
    template <typename T> T *signIn(const char *name) { return part<T>(m_signIn, name); }
    template <typename T> T *advanced(const char *name) { return part<T>(m_advanced, name); }

    // Server cloud.example feeds the reset and register links. Proxy host and port are filled
    // while useProxy is false, so the proxy fields start hidden but already hold proxy.lan and
    // 3128.
    static KestromSettings loaded(const QString &user, int autostart = 0)
    {
        KestromSettings settings;
        settings.setServer(QStringLiteral("cloud.example"));
        settings.setUser(user);
        settings.setAutostart(autostart);
        settings.setUseProxy(false);
        settings.setProxyHost(QStringLiteral("proxy.lan"));
        settings.setProxyPort(3128);
        return settings;
    }

    // The tests treat a loaded user together with a non-empty storage id and valid-to date as the
    // signed-in state. Clearing the storage id afterwards falls back to asking for the password.
    void signInAsAlice()
    {
        m_window->settingsLoaded(loaded(QStringLiteral("alice")));
        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
    }

    // Reaches the advanced panel through the sign-in panel's button, not by invoking
    // switchAdvancedView. It settles after both steps so that later visibility checks see the
    // final layout.
    void openAdvanced()
    {
        QMetaObject::invokeMethod(m_window, "showSettings");
        settlePanels(*m_window);
        QTest::mouseClick(signIn<QPushButton>("advancedButton"), Qt::LeftButton);
        settlePanels(*m_window);
        QVERIFY(m_window->isAdvancedShown());
    }

private slots:
    // The meta types are registered before any spy is created, so settingsChanged arguments can be
    // read back with value<KestromSettings>().
    void initTestCase()
    {
        m_home = new DesktopTestHome;
        Kestrom::registerMetaTypes();
    }
    void cleanupTestCase() { delete m_home; }

    // The chooser stub returns an empty string, so nothing waits on a dialog. Waiting for exposure
    // matters for the focus and key-press tests, which need a shown window.
    void init()
    {
        m_window = new DesktopBackend;
        m_window->setFolderChooser([](QWidget *, const QString &, const QString &) { return QString(); });
        m_signIn = part<QWidget>(m_window, "settingsWidget");
        m_advanced = part<QWidget>(m_window, "advancedWidget");
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
    // QFile::remove just returns false when no entry was written, so this runs after every test.
    void cleanup()
    {
        delete m_window;
        QFile::remove(m_home->autostartEntry());
    }

    // An empty user puts the panel in sign-in mode. The reset link text is built from the loaded
    // server cloud.example.
    void signInPanelWhenSignedOut()
    {
        m_window->settingsLoaded(loaded(QString()));
        QVERIFY(m_window->isSignInRequired());
        QCOMPARE(signIn<QPushButton>("applyButton")->text(), QStringLiteral("Sign in"));
        QVERIFY(!signIn<QLineEdit>("accountEdit")->isReadOnly());
        QVERIFY(!signIn<QLineEdit>("passwordEdit")->isHidden());
        QCOMPARE(signIn<QLineEdit>("passwordEdit")->echoMode(), QLineEdit::Password);
        QVERIFY(signIn<QLabel>("validtoLabel")->isHidden());
        QVERIFY(signIn<QLineEdit>("storageEdit")->isHidden());
        QVERIFY(!signIn<QLabel>("resetPasswordLabel")->isHidden());
        QCOMPARE(signIn<QLabel>("resetPasswordLabel")->text(),
                 QStringLiteral("<a href=\"https://cloud.example/reset\" style=\"color: white;text-decoration:none;\" "
                                "target=_new>Reset password</a>"));
        QVERIFY(signIn<QLabel>("createAccountLabel")->text().contains(QLatin1String("https://cloud.example/register")));
        QVERIFY(signIn<QLabel>("createAccountLabel")->openExternalLinks());
    }

    // Signed in, the same apply button reads "Sign out", and the account field is locked to the
    // loaded user.
    void signInPanelWhenSignedIn()
    {
        signInAsAlice();
        QVERIFY(!m_window->isSignInRequired());
        QCOMPARE(signIn<QPushButton>("applyButton")->text(), QStringLiteral("Sign out"));
        QVERIFY(signIn<QLineEdit>("accountEdit")->isReadOnly());
        QCOMPARE(signIn<QLineEdit>("accountEdit")->text(), QStringLiteral("alice"));
        QVERIFY(signIn<QLineEdit>("passwordEdit")->isHidden());
        QVERIFY(!signIn<QLabel>("validtoLabel")->isHidden());
        QCOMPARE(signIn<QLabel>("validtoValueLabel")->text(), QStringLiteral("2030-01-01"));
        QCOMPARE(signIn<QLineEdit>("storageEdit")->text(), QStringLiteral("ID-42"));
        QVERIFY(!signIn<QLineEdit>("storageEdit")->isHidden());
        QVERIFY(signIn<QLabel>("resetPasswordLabel")->isHidden());
    }

    // Emptying the storage id after sign-in asks for the password again and hides the storage and
    // valid-to rows.
    void emptyStorageIdAsksForPassword()
    {
        signInAsAlice();
        m_window->storageIdUpdated(QString(), QString());
        QVERIFY(!signIn<QLineEdit>("passwordEdit")->isHidden());
        QVERIFY(signIn<QLabel>("storageLabel")->isHidden());
        QVERIFY(signIn<QLineEdit>("storageEdit")->isHidden());
        QVERIFY(signIn<QLabel>("validtoLabel")->isHidden());
    }

    // Signed out, apply emits settingsChanged once with the typed credentials, resetId false and
    // an empty storage id, and never emits signOut.
    void signingIn()
    {
        m_window->settingsLoaded(loaded(QString()));
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        QSignalSpy signedOut(m_window, &DesktopBackend::signOut);
        signIn<QLineEdit>("accountEdit")->setText(QStringLiteral("bob"));
        signIn<QLineEdit>("passwordEdit")->setText(QStringLiteral("secret"));
        QTest::mouseClick(signIn<QPushButton>("applyButton"), Qt::LeftButton);
        QCOMPARE(signedOut.count(), 0);
        QCOMPARE(changed.count(), 1);
        const auto sent = changed.first().at(0).value<KestromSettings>();
        QCOMPARE(sent.user(), QStringLiteral("bob"));
        QCOMPARE(sent.password(), QStringLiteral("secret"));
        QCOMPARE(sent.resetId(), false);
        QVERIFY(sent.storageId().isEmpty());
        // The password is handed on, not kept.
        QVERIFY(m_window->settings().password().isEmpty());
    }

    // Signed in, the same click emits only signOut and no settingsChanged.
    void signingOut()
    {
        signInAsAlice();
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        QSignalSpy signedOut(m_window, &DesktopBackend::signOut);
        QTest::mouseClick(signIn<QPushButton>("applyButton"), Qt::LeftButton);
        QCOMPARE(signedOut.count(), 1);
        QCOMPARE(changed.count(), 0);
    }

    // applySettings is invoked directly, so the advanced panel need not be open. The renew tick
    // turns into resetId true with an empty storage id and the user unchanged, and the tick is
    // cleared once it has been sent.
    void renewingCertificate()
    {
        signInAsAlice();
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        QSignalSpy signedOut(m_window, &DesktopBackend::signOut);
        advanced<QCheckBox>("renewCheckBox")->setChecked(true);
        signIn<QLineEdit>("passwordEdit")->setText(QStringLiteral("again"));
        QMetaObject::invokeMethod(m_window, "applySettings");
        QCOMPARE(signedOut.count(), 0);
        QCOMPARE(changed.count(), 1);
        const auto sent = changed.first().at(0).value<KestromSettings>();
        QCOMPARE(sent.resetId(), true);
        QVERIFY(sent.storageId().isEmpty());
        QCOMPARE(sent.user(), QStringLiteral("alice"));
        QVERIFY(!advanced<QCheckBox>("renewCheckBox")->isChecked());
        QVERIFY(m_window->isReauthRequired());
    }

    // Only a server change or a renew tick should ask for the password again. For example, the
    // "proxy only" row turns the proxy on with server cloud.example, so resetId stays false and
    // the sign-in password field stays hidden.
    void advancedChange_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("useProxy");
        QTest::addColumn<bool>("renew");
        QTest::addColumn<bool>("asksPassword");
        QTest::newRow("server changed") << "other.example" << false << false << true;
        QTest::newRow("proxy only") << "cloud.example" << true << false << false;
        QTest::newRow("renew ticked") << "cloud.example" << false << true << true;
        QTest::newRow("nothing changed") << "cloud.example" << false << false << false;
    }
    // All four proxy fields are sent whatever the checkbox says. The "server changed" row sends
    // host gate.lan with useProxy false. The port text "8080" comes back as the int 8080.
    void advancedChange()
    {
        QFETCH(QString, server);
        QFETCH(bool, useProxy);
        QFETCH(bool, renew);
        QFETCH(bool, asksPassword);
        signInAsAlice();
        openAdvanced();
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        advanced<QLineEdit>("serverEdit")->setText(server);
        advanced<QCheckBox>("proxyCheckbox")->setChecked(useProxy);
        advanced<QCheckBox>("renewCheckBox")->setChecked(renew);
        advanced<QLineEdit>("hostEdit")->setText(QStringLiteral("gate.lan"));
        advanced<QLineEdit>("portEdit")->setText(QStringLiteral("8080"));
        advanced<QLineEdit>("userEdit")->setText(QStringLiteral("pu"));
        advanced<QLineEdit>("passwordEdit")->setText(QStringLiteral("pp"));
        QTest::mouseClick(advanced<QPushButton>("okButton"), Qt::LeftButton);
        settlePanels(*m_window);

        QCOMPARE(changed.count(), 1);
        const auto sent = changed.first().at(0).value<KestromSettings>();
        QCOMPARE(sent.server(), server);
        QCOMPARE(sent.useProxy(), useProxy);
        QCOMPARE(sent.proxyHost(), QStringLiteral("gate.lan"));
        QCOMPARE(sent.proxyPort(), 8080);
        QCOMPARE(sent.proxyUser(), QStringLiteral("pu"));
        QCOMPARE(sent.proxyPassword(), QStringLiteral("pp"));
        QCOMPARE(sent.resetId(), asksPassword);
        QCOMPARE(m_window->isReauthRequired(), asksPassword);
        QCOMPARE(!signIn<QLineEdit>("passwordEdit")->isHidden(), asksPassword);
        QCOMPARE(signIn<QLabel>("validtoLabel")->isHidden(), asksPassword);
        QVERIFY(!advanced<QCheckBox>("renewCheckBox")->isChecked());
        // Back on the sign-in panel.
        QVERIFY(!m_window->isAdvancedShown());
        QVERIFY(m_window->isSettingsShown());
        QVERIFY(!m_signIn->isHidden());
        QVERIFY(m_advanced->isHidden());
    }

    // Cancel discards both the server edit and the renew tick, and emits nothing.
    void cancelKeepsSettings()
    {
        signInAsAlice();
        openAdvanced();
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        advanced<QLineEdit>("serverEdit")->setText(QStringLiteral("other.example"));
        advanced<QCheckBox>("renewCheckBox")->setChecked(true);
        QTest::mouseClick(advanced<QPushButton>("cancelButton"), Qt::LeftButton);
        settlePanels(*m_window);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_window->settings().server(), QStringLiteral("cloud.example"));
        QVERIFY(!advanced<QCheckBox>("renewCheckBox")->isChecked());
        QVERIFY(!m_signIn->isHidden());
        QVERIFY(m_advanced->isHidden());
    }

    // The loop looks up fields through part on m_advanced, so "passwordEdit" here is the proxy
    // password and not the sign-in one. A name printed by QVERIFY2 points to the field that
    // failed.
    void proxyFieldsFollowCheckbox()
    {
        m_window->settingsLoaded(loaded(QStringLiteral("alice")));
        const char *fields[] = {"hostLabel", "hostEdit", "portLabel",     "portEdit",
                                "userLabel", "userEdit", "passwordLabel", "passwordEdit"};
        for (const char *name : fields)
            QVERIFY2(part<QWidget>(m_advanced, name)->isHidden(), name);
        QCOMPARE(advanced<QLineEdit>("hostEdit")->text(), QStringLiteral("proxy.lan"));
        QCOMPARE(advanced<QLineEdit>("portEdit")->text(), QStringLiteral("3128"));
        advanced<QCheckBox>("proxyCheckbox")->setChecked(true);
        for (const char *name : fields)
            QVERIFY2(!part<QWidget>(m_advanced, name)->isHidden(), name);
        advanced<QCheckBox>("proxyCheckbox")->setChecked(false);
        QVERIFY(advanced<QLineEdit>("hostEdit")->isHidden());
    }

    // The expected results keep at most four digits and drop non-digits. "12345" keeps "1234",
    // "80ab81" keeps "8081" and "-1" keeps "1", so ports above 9999 cannot be typed.
    void portField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("four digits") << "8080"
                                     << "8080";
        QTest::newRow("five digits") << "12345"
                                     << "1234";
        QTest::newRow("letters") << "80ab81"
                                 << "8081";
        QTest::newRow("minus") << "-1"
                               << "1";
        QTest::newRow("zero") << "0"
                              << "0";
    }
    // keyClicks types one key at a time, because QLineEdit does not run text set with setText
    // through its input checks.
    void portField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        auto *port = advanced<QLineEdit>("portEdit");
        port->clear();
        QTest::keyClicks(port, typed);
        QCOMPARE(port->text(), kept);
    }

    // The settings button acts as a toggle, and the sign-in panel fills the whole height of
    // contentWidget.
    void panelFlow()
    {
        auto *list = part<QTreeView>(m_window, "filesView");
        auto *button = part<QPushButton>(m_window, "settingsButton");
        QTest::mouseClick(button, Qt::LeftButton);
        settlePanels(*m_window);
        QVERIFY(m_window->isSettingsShown());
        QVERIFY(button->isChecked());
        QVERIFY(list->isHidden());
        QVERIFY(!m_signIn->isHidden());
        QCOMPARE(m_signIn->height(), part<QWidget>(m_window, "contentWidget")->height());

        QMetaObject::invokeMethod(m_window, "switchAdvancedView");
        settlePanels(*m_window);
        QVERIFY(m_signIn->isHidden());
        QVERIFY(!m_advanced->isHidden());
        QVERIFY(button->isChecked());

        // Escape from the advanced panel goes all the way back to the list.
        QTest::keyClick(m_window, Qt::Key_Escape);
        settlePanels(*m_window);
        QVERIFY(!m_window->isSettingsShown());
        QVERIFY(!m_window->isAdvancedShown());
        QVERIFY(!button->isChecked());
        QVERIFY(!list->isHidden());
        QVERIFY(m_signIn->isHidden());
        QVERIFY(m_advanced->isHidden());

        // The button toggles both ways.
        QTest::mouseClick(button, Qt::LeftButton);
        settlePanels(*m_window);
        QTest::mouseClick(button, Qt::LeftButton);
        settlePanels(*m_window);
        QVERIFY(!button->isChecked());
        QVERIFY(!list->isHidden());
    }

    // Return in the advanced panel acts like OK, which sends settings even while signed in, where
    // the sign-in apply button would sign out.
    void returnInAdvancedPanelConfirmsIt()
    {
        signInAsAlice();
        openAdvanced();
        QSignalSpy changed(m_window, &DesktopBackend::settingsChanged);
        QSignalSpy signedOut(m_window, &DesktopBackend::signOut);
        QTest::keyClick(m_window, Qt::Key_Return);
        QCOMPARE(signedOut.count(), 0);
        QCOMPARE(changed.count(), 1);
    }

    // Focus arrives asynchronously after activateWindow, so QTRY_VERIFY polls for it before
    // typing. A Connecting state must leave half-typed text in the password field.
    void stateChangeKeepsTypedPassword()
    {
        m_window->settingsLoaded(loaded(QString()));
        QMetaObject::invokeMethod(m_window, "showSettings");
        settlePanels(*m_window);
        auto *password = signIn<QLineEdit>("passwordEdit");
        m_window->activateWindow();
        password->setFocus();
        QTRY_VERIFY(password->hasFocus());
        QTest::keyClicks(password, QStringLiteral("half"));
        m_window->stateChanged(Kestrom::Connecting, QStringLiteral("Connecting..."));
        QCOMPARE(password->text(), QStringLiteral("half"));
    }

    // A connection error after Connecting leaves the advanced panel open with the user's server
    // edit intact.
    void errorsLeaveAdvancedPanelOpen()
    {
        signInAsAlice();
        openAdvanced();
        advanced<QLineEdit>("serverEdit")->setText(QStringLiteral("fixed.example"));
        m_window->stateChanged(Kestrom::Connecting, QStringLiteral("Connecting..."));
        m_window->stateChanged(Kestrom::ConnectionError, QStringLiteral("No route"));
        settlePanels(*m_window);
        QVERIFY(m_window->isAdvancedShown());
        QVERIFY(!m_advanced->isHidden());
        QCOMPARE(advanced<QLineEdit>("serverEdit")->text(), QStringLiteral("fixed.example"));
    }

    // With autostart set to 1, loading writes an entry whose Exec line quotes this binary's path
    // and passes -t. qPrintable(text) shows the whole entry if the check fails.
    void autostartFollowsSetting()
    {
        const QString entry = m_home->autostartEntry();
        m_window->settingsLoaded(loaded(QStringLiteral("alice"), 1));
        QVERIFY(QFile::exists(entry));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(QStringLiteral("\nExec=\"%1\" -t\n").arg(QCoreApplication::applicationFilePath())),
                 qPrintable(text));
        file.close();

        // Unticked and signed in: the entry goes.
        openAdvanced();
        advanced<QCheckBox>("autostartCheckBox")->setChecked(false);
        QTest::mouseClick(advanced<QPushButton>("okButton"), Qt::LeftButton);
        QVERIFY(!QFile::exists(entry));
        QMetaObject::invokeMethod(m_window, "applySettings");
        QVERIFY(!QFile::exists(entry));

        // Ticked again: back.
        settlePanels(*m_window);
        QMetaObject::invokeMethod(m_window, "advancedClick");
        settlePanels(*m_window);
        advanced<QCheckBox>("autostartCheckBox")->setChecked(true);
        QTest::mouseClick(advanced<QPushButton>("okButton"), Qt::LeftButton);
        QMetaObject::invokeMethod(m_window, "applySettings");
        QVERIFY(QFile::exists(entry));
    }
};

// QTEST_MAIN creates the application object the widgets need. The moc include is required because
// a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestSettingsPanels)
#include "tst_settingspanels.moc"
