// What a person sees of the window: font sizes that reach every child, no empty
// bands, a status text that is cut visibly, a login field that looks read-only
// when it is, and a password field wherever the window asks to sign in.
#include "desktopbackend.h"
#include "desktoptestsupport.h"
#include "kestromsettings.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

// Each test gets a fresh window from init() at 343×460 and loses it in cleanup(), while the test
// home and the application font set in initTestCase last for the whole run.
class TestWindowLook : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase and deleted in cleanupTestCase, so it outlives every window built in
    // init().
    DesktopTestHome *m_home = nullptr;
    DesktopBackend *m_window = nullptr;

    // Every account points at the same server with autostart 0; the tests pass an empty user to
    // get a window without a login name.
    static KestromSettings account(const QString &user)
    {
        KestromSettings settings;
        settings.setServer(QStringLiteral("cloud.example"));
        settings.setUser(user);
        settings.setAutostart(0);
        return settings;
    }

    // showSettings is called by name through the meta-object system, so DesktopBackend must keep
    // it invokable: invokeMethod returns false rather than failing to compile if it is renamed.
    // settlePanels then runs before any check reads the panel.
    void openSignInPanel()
    {
        QMetaObject::invokeMethod(m_window, "showSettings");
        settlePanels(*m_window);
    }

private slots:
    void initTestCase()
    {
        m_home = new DesktopTestHome;
        // Meta types and resources are registered once, before init() builds the first window.
        Kestrom::registerMetaTypes();
        DesktopBackend::initResources();
        // As the program does: an application font of its own, at 13 px.
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf"));
        QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
        // The 13 px base differs from every expected size in fontSizes_data (14 or 12), so a child
        // that merely inherits the application font fails its row.
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    void cleanupTestCase() { delete m_home; }

    void init()
    {
        m_window = new DesktopBackend;
        // The chooser returns an empty string at once, so no folder dialog can block a test.
        m_window->setFolderChooser([](QWidget *, const QString &, const QString &) { return QString(); });
        m_window->resize(343, 460);
        m_window->show();
        // Geometry and grab() only give meaningful results once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
    void cleanup() { delete m_window; }

    void fontSizes_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("pixelSize");

        QTest::newRow("sign-in label") << "accountLabel" << 14;
        QTest::newRow("sign-in field") << "accountEdit" << 14;
        QTest::newRow("sign-in button") << "applyButton" << 14;
        QTest::newRow("advanced label") << "serverLabel" << 14;
        QTest::newRow("advanced check box") << "proxyCheckbox" << 14;
        QTest::newRow("advanced button") << "okButton" << 14;
        QTest::newRow("identifier label") << "storageLabel" << 12;
        QTest::newRow("identifier field") << "storageEdit" << 12;
        QTest::newRow("status text") << "statusLabel" << 12;
        QTest::newRow("version") << "versionLabel" << 12;
    }

    void fontSizes()
    {
        QFETCH(QString, widget);
        QFETCH(int, pixelSize);

        // An account and an identifier are fed first, so the identifier row has content when its
        // font is read.
        m_window->settingsLoaded(account(QStringLiteral("alice")));
        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
        auto *found = m_window->findChild<QWidget *>(widget);
        QVERIFY(found);
        // ensurePolished applies the style and font propagation now; without it the widget could
        // still report the inherited 13 px.
        found->ensurePolished();
        // QFontInfo reports the font actually resolved, e.g. 14 for accountEdit, not the size
        // requested by any parent.
        QCOMPARE(QFontInfo(found->font()).pixelSize(), pixelSize);
    }

    // Without an identifier the identifier bar would be an empty band above the status bar.
    void noEmptyBandWithoutIdentifier()
    {
        m_window->settingsLoaded(account(QString()));
        openSignInPanel();
        auto *bar = part<QWidget>(m_window, "toolWidget");
        QVERIFY(bar);
        // With an empty user and no identifier yet, the bar must stay hidden.
        QVERIFY(!bar->isVisible());

        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
        // The same bar appears once an identifier arrives, without reopening the panel.
        QVERIFY(bar->isVisible());
    }

    void statusTextIsCutVisibly_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cut");
        QTest::newRow("narrow") << 260 << true;
        QTest::newRow("wide") << 500 << false;
    }

    void statusTextIsCutVisibly()
    {
        QFETCH(int, width);
        QFETCH(bool, cut);

        // The message must overflow the label at 260 px and fit at 500 px for both rows to mean
        // anything.
        const QString message = QStringLiteral("Certificate declined by server, please sign in again");
        m_window->resize(width, 460);
        // Events are processed after the resize so the layout settles before the status arrives,
        // and again after it so the label shows its final text.
        QApplication::processEvents();
        m_window->stateChanged(Kestrom::AuthorizationError, message);
        QApplication::processEvents();
        auto *label = part<QLabel>(m_window, "statusLabel");
        const QString shown = label->text();
        if (cut) {
            // The cut text must end in U+2026, the ellipsis; the full text is printed on failure.
            QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
            // chopped(1) drops the ellipsis; the rest must be a prefix of the message, so text is
            // cut only at the end.
            QVERIFY(message.startsWith(shown.chopped(1)));
            // The cut text, ellipsis included, must fit inside the label.
            QVERIFY(QFontMetrics(label->font()).horizontalAdvance(shown) <= label->width());
        } else {
            QCOMPARE(shown, message);
        }
    }

    // A read-only field drawn like the editable one below it invites typing that goes nowhere.
    void readOnlyLoginLooksReadOnly()
    {
        m_window->settingsLoaded(account(QStringLiteral("alice")));
        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
        m_window->stateChanged(Kestrom::AuthorizationError, QStringLiteral("Authorization error"));
        openSignInPanel();
        auto *login = part<QLineEdit>(m_window, "accountEdit");
        auto *password = part<QLineEdit>(m_window, "passwordEdit");
        // Editable while signing in is required: drawn like the password field.
        QVERIFY(!login->isReadOnly());
        // Colour is sampled 6 px in from the right edge at mid-height of each field, so equal
        // samples mean both fields are filled alike.
        const QColor editable = login->grab().toImage().pixelColor(login->width() - 6, login->height() / 2);
        QCOMPARE(editable, password->grab().toImage().pixelColor(password->width() - 6, password->height() / 2));

        // After a successful connection the login field turns read-only and must be drawn
        // differently from the editable sample taken above.
        m_window->stateChanged(Kestrom::Connected, QStringLiteral("Online"));
        openSignInPanel();
        QVERIFY(login->isReadOnly());
        const QColor readOnly = login->grab().toImage().pixelColor(login->width() - 6, login->height() / 2);
        // The colour name is printed on failure.
        QVERIFY2(readOnly != editable, qPrintable(readOnly.name()));
    }

    // A field narrower than the name shows its beginning, not its end.
    void longLoginShowsItsStart()
    {
        // A 260 px wide window keeps the field narrower than the long address.
        m_window->resize(260, 300);
        m_window->settingsLoaded(account(QStringLiteral("alice.with.a.rather.long.name@example.org")));
        m_window->stateChanged(Kestrom::AuthorizationError, QStringLiteral("Authorization error"));
        openSignInPanel();
        auto *login = part<QLineEdit>(m_window, "accountEdit");
        QVERIFY(login->isVisible());
        // Guards the test's premise: if the text fitted, cursor position 0 would prove nothing.
        QVERIFY(QFontMetrics(login->font()).horizontalAdvance(login->text()) > login->width());
        // Cursor at 0 means the field scrolled to the start of the name.
        QCOMPARE(login->cursorPosition(), 0);
    }

    void signInAlwaysAsksForThePassword_data()
    {
        QTest::addColumn<Kestrom::ConnectionState>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("connection error") << Kestrom::ConnectionError << "Connection error";
        QTest::newRow("authorization error") << Kestrom::AuthorizationError << "Authorization error";
        QTest::newRow("offline") << Kestrom::Disconnected << "Offline";
    }

    // Each row is a state other than Connected; in all of them the panel must offer "Sign in" and
    // show the password field.
    void signInAlwaysAsksForThePassword()
    {
        QFETCH(Kestrom::ConnectionState, state);
        QFETCH(QString, message);

        m_window->settingsLoaded(account(QStringLiteral("alice")));
        m_window->storageIdUpdated(QStringLiteral("ID-42"), QStringLiteral("2030-01-01"));
        m_window->stateChanged(state, message);
        openSignInPanel();
        QCOMPARE(part<QPushButton>(m_window, "applyButton")->text(), QStringLiteral("Sign in"));
        QVERIFY(part<QLineEdit>(m_window, "passwordEdit")->isVisible());
    }
};

QTEST_MAIN(TestWindowLook)
#include "tst_windowlook.moc"
