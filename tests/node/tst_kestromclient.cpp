/*
 * Drives a KestromClient through its state rules, slot-driven transitions, settings changes,
 * shares, quitting and SSL error handling, and checks the signals it emits and the state it
 * leaves. Each test builds a QuitCountingClient over a fresh INI-backed QSettings made in init(),
 * so values stored by one test never reach the next. Tests often set members such as m_state,
 * m_reconnect or m_retryTimer directly to reach a starting point before they call the slot under
 * test. Kestrom::registerMetaTypes runs once before any spy records a ConnectionState argument
 * that is later read back with value<State>().
 */
#include "certificateauthority.h"
#include "kestromclient.h"
#include "servicehost.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Replaces the real application exit with a counter, so quit tests can check whether and when the
// client would have ended the process without ending the test run.
class QuitCountingClient : public KestromClient
{
public:
    using KestromClient::KestromClient;
    int quits = 0;

protected:
    // Counts each call instead of quitting. quits stays at zero until the client decides to leave.
    void quitApplication() override { ++quits; }
};

using State = Kestrom::ConnectionState;

} // namespace

class TestKestromClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        Kestrom::registerMetaTypes();
    }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        m_store.reset(new QSettings(m_dir->filePath("user.ini"), QSettings::IniFormat));
        // applySettings and accountCreated change the current service host, and tests compare
        // against it, so every test starts again from "localhost".
        ServiceHost::set("localhost");
    }

    // Each row gives the retry wish, the state passed to setState, the state and text that
    // stateChanged must carry, and whether the retry timer runs afterwards. For example,
    // "disconnected, retry wanted" calls setState(Disconnected, "given") and expects Connecting
    // with text "Offline" and a running timer. Disconnected and Connected get the fixed texts
    // "Offline" and "Online", and every other state keeps the caller's text.
    void setStateRules_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("retrying");

        QTest::newRow("disconnected, retry wanted") << true << int(Kestrom::Disconnected) << int(Kestrom::Connecting)
                                                    << "Offline" << true;
        QTest::newRow("disconnected, no retry") << false << int(Kestrom::Disconnected) << int(Kestrom::Disconnected)
                                                << "Offline" << false;
        QTest::newRow("connection error, retry wanted")
            << true << int(Kestrom::ConnectionError) << int(Kestrom::Connecting) << "given" << true;
        QTest::newRow("connection error, no retry")
            << false << int(Kestrom::ConnectionError) << int(Kestrom::ConnectionError) << "given" << false;
        // An authorization error is also turned into a retry when one is wanted, the same as a
        // connection error.
        QTest::newRow("authorization error, retry wanted")
            << true << int(Kestrom::AuthorizationError) << int(Kestrom::Connecting) << "given" << true;
        QTest::newRow("connected") << false << int(Kestrom::Connected) << int(Kestrom::Connected) << "Online" << false;
        QTest::newRow("authorization kept") << false << int(Kestrom::Authorization) << int(Kestrom::Authorization)
                                            << "given" << false;
        // Setting Connecting directly does not arm the timer, even with retry wanted. Only the
        // error and disconnected states that get rewritten start it.
        QTest::newRow("connecting kept") << true << int(Kestrom::Connecting) << int(Kestrom::Connecting) << "given"
                                         << false;
    }

    void setStateRules()
    {
        QFETCH(bool, reconnect);
        QFETCH(int, given);
        QFETCH(int, expected);
        QFETCH(QString, text);
        QFETCH(bool, retrying);

        QuitCountingClient client(m_store.data(), nullptr);
        client.m_reconnect = reconnect;
        QSignalSpy changes(&client, &KestromClient::stateChanged);
        client.setState(State(given), "given");
        // The rewrite yields a single stateChanged carrying the final state, not two changes.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).value<State>(), State(expected));
        QCOMPARE(changes.at(0).at(1).toString(), text);
        QCOMPARE(client.retryTimer().isActive(), retrying);
        // The "connected" row starts with m_reconnect false, so reaching Connected must itself
        // turn the retry wish on.
        if (given == int(Kestrom::Connected))
            QVERIFY(client.reconnectWanted());
    }

    // Events driven through the slots, from a given state and retry wish.
    void transitions_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("retrying");
        QTest::addColumn<bool>("reconnectAfter");

        // pkiStatusChange moves Connecting to Authorization and leaves the wish and the timer as
        // they were.
        QTest::newRow("pki status") << int(Kestrom::Connecting) << true << "pkiStatus" << int(Kestrom::Authorization)
                                    << false << true;
        // A PKI error drops the retry wish even though it was on, so the client rests in
        // AuthorizationError with no timer.
        QTest::newRow("pki error") << int(Kestrom::Authorization) << true << "pkiError"
                                   << int(Kestrom::AuthorizationError) << false << false;
        QTest::newRow("link connected") << int(Kestrom::Connecting) << false << "linkConnected"
                                        << int(Kestrom::Connected) << false << true;
        // With retry wanted, a connection error during Connecting keeps the state Connecting and
        // arms the timer. Without the wish, the client rests in ConnectionError.
        QTest::newRow("error while connecting, retry") << int(Kestrom::Connecting) << true << "connectionError"
                                                       << int(Kestrom::Connecting) << true << true;
        QTest::newRow("error while connecting, no retry") << int(Kestrom::Connecting) << false << "connectionError"
                                                          << int(Kestrom::ConnectionError) << false << false;
        // Once the client is resting in ConnectionError, a further socket error changes nothing
        // and does not arm a retry.
        QTest::newRow("error while resting is ignored") << int(Kestrom::ConnectionError) << false
                                                        << "connectionError" << int(Kestrom::ConnectionError) << false
                                                        << false;
        QTest::newRow("link lost, retry") << int(Kestrom::Connected) << true << "linkDisconnected"
                                          << int(Kestrom::Connecting) << true << true;
        QTest::newRow("link lost, no retry") << int(Kestrom::Connected) << false << "linkDisconnected"
                                             << int(Kestrom::Disconnected) << false << false;
        // signOut clears the wish even from Connected with retry on, and emits disconnectCloud
        // once.
        QTest::newRow("sign out") << int(Kestrom::Connected) << true << "signOut" << int(Kestrom::Disconnected)
                                  << false << false;
        // signIn from a resting error turns the wish on, enters Connecting and emits connectCloud
        // once, but does not use the timer.
        QTest::newRow("sign in") << int(Kestrom::ConnectionError) << false << "signIn" << int(Kestrom::Connecting)
                                 << false << true;
        QTest::newRow("cert loaded") << int(Kestrom::Authorization) << false << "certLoaded"
                                     << int(Kestrom::Connecting) << false << false;
        // reconnect drops the link to Disconnected and emits disconnectCloud, yet keeps the wish
        // on with the timer idle.
        QTest::newRow("reconnect") << int(Kestrom::Connected) << false << "reconnect" << int(Kestrom::Disconnected)
                                   << false << true;
    }

    void transitions()
    {
        QFETCH(int, from);
        QFETCH(bool, reconnect);
        QFETCH(QString, event);
        QFETCH(int, to);
        QFETCH(bool, retrying);
        QFETCH(bool, reconnectAfter);

        QuitCountingClient client(m_store.data(), nullptr);
        // Writing m_state bypasses setState, so no rule runs and no stateChanged is emitted before
        // the event under test.
        client.m_state = State(from);
        client.m_reconnect = reconnect;
        QSignalSpy connects(&client, &KestromClient::connectCloud);
        QSignalSpy disconnects(&client, &KestromClient::disconnectCloud);

        // Maps each row's event name to exactly one slot call. A name missing from this chain
        // calls nothing and leaves only the state checks.
        if (event == "pkiStatus")
            client.pkiStatusChange("Generating key");
        else if (event == "pkiError")
            client.pkiError("Authorization error");
        else if (event == "linkConnected")
            client.linkConnected();
        else if (event == "connectionError")
            client.connectionError(QAbstractSocket::ConnectionRefusedError);
        else if (event == "linkDisconnected")
            client.linkDisconnected();
        else if (event == "signOut")
            client.signOut();
        else if (event == "signIn")
            client.signIn();
        else if (event == "certLoaded")
            client.certLoaded("ann", "dev-1", "link-1", "from", "to");
        else if (event == "reconnect")
            client.reconnect();

        QCOMPARE(client.state(), State(to));
        QCOMPARE(client.retryTimer().isActive(), retrying);
        QCOMPARE(client.reconnectWanted(), reconnectAfter);
        if (event == "signIn")
            QCOMPARE(connects.count(), 1);
        if (event == "signOut" || event == "reconnect")
            QCOMPARE(disconnects.count(), 1);
        if (event == "pkiError")
            QVERIFY(client.settings().resetId());
    }

    // certLoaded takes the user first and the storage id second. It stores both, emits
    // storageIdUpdated once with "dev-7", and deviceIdText then shows that id.
    void certLoadedUpdatesIdentity()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        QSignalSpy ids(&client, &KestromClient::storageIdUpdated);
        client.certLoaded("ann", "dev-7", "link-7", "from", "2030");
        QCOMPARE(ids.count(), 1);
        QCOMPARE(ids.at(0).at(0).toString(), QStringLiteral("dev-7"));
        QCOMPARE(client.settings().user(), QStringLiteral("ann"));
        QCOMPARE(client.settings().storageId(), QStringLiteral("dev-7"));
        QCOMPARE(client.deviceIdText(), QStringLiteral("dev-7"));
    }

    void retryTimerSignsIn()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        QSignalSpy connects(&client, &KestromClient::connectCloud);
        client.m_reconnect = true;
        client.setState(Kestrom::ConnectionError, "lost");
        // A retryable error arms the timer at 5000 ms. The interval is then cut to 10 ms, so
        // QTRY_VERIFY sees the timeout emit connectCloud within its wait.
        QCOMPARE(client.retryTimer().interval(), 5000);
        QVERIFY(client.retryTimer().isActive());
        client.m_retryTimer.setInterval(10);
        QTRY_VERIFY(connects.count() >= 1);
        // A successful link stops any pending retry.
        client.linkConnected();
        QVERIFY(!client.retryTimer().isActive());
    }

    void startWithoutAutoConnectStaysDisconnected()
    {
        // With Network/connect false, start loads everything but stays offline. It still creates
        // the link creator.
        m_store->setValue("Network/connect", false);
        QuitCountingClient client(m_store.data(), nullptr);
        QSignalSpy connects(&client, &KestromClient::connectCloud);
        client.start();
        QCOMPARE(client.state(), Kestrom::Disconnected);
        QCOMPARE(connects.count(), 0);
        QVERIFY(client.linkCreator());
    }

    // The store has no Network/connect key here, so start connects by default. It loads settings
    // once, shows "Connecting...", and emits connectCloud once.
    void startConnects()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        QSignalSpy connects(&client, &KestromClient::connectCloud);
        QSignalSpy loaded(&client, &KestromClient::settingsLoaded);
        client.start();
        QCOMPARE(client.state(), Kestrom::Connecting);
        QCOMPARE(client.statusMessage(), QStringLiteral("Connecting..."));
        QCOMPARE(connects.count(), 1);
        QCOMPARE(loaded.count(), 1);
    }

    // The columns count disconnectCloud, connectCloud, resetLink and authRequired emissions for
    // one changed field. A language change emits nothing. Turning the proxy on drops the link and
    // reopens it. A new user, a new server or a reset request resets the link instead.
    // authRequired fires only when a password comes with the new user.
    void applySettings_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("disconnects");
        QTest::addColumn<int>("connects");
        QTest::addColumn<int>("resets");
        QTest::addColumn<int>("auths");

        QTest::newRow("language only") << "language" << 0 << 0 << 0 << 0;
        QTest::newRow("proxy on reconnects") << "proxy" << 1 << 1 << 0 << 0;
        QTest::newRow("new user with password") << "user+password" << 0 << 0 << 1 << 1;
        QTest::newRow("new user without password") << "user" << 0 << 0 << 1 << 0;
        QTest::newRow("new server") << "server" << 0 << 0 << 1 << 0;
        QTest::newRow("reset asked") << "resetId" << 0 << 0 << 1 << 0;
    }

    void applySettings()
    {
        QFETCH(QString, change);
        QFETCH(int, disconnects);
        QFETCH(int, connects);
        QFETCH(int, resets);
        QFETCH(int, auths);

        QuitCountingClient client(m_store.data(), nullptr);
        client.m_initializing = false;
        // Gives every row the same baseline: user "ann", id "dev-1", state Connected.
        client.certLoaded("ann", "dev-1", "link", "from", "to");
        client.linkConnected();
        QCOMPARE(client.state(), Kestrom::Connected);

        // A copy of the current settings, so each row differs from the baseline in just the field
        // it sets.
        KestromSettings next = client.settings();
        if (change == "language")
            next.setLanguage("fr");
        else if (change == "proxy")
            next.setUseProxy(true);
        else if (change == "user+password") {
            next.setUser("bob");
            next.setPassword("pw");
        } else if (change == "user")
            next.setUser("bob");
        else if (change == "server")
            next.setServer("elsewhere.example");
        else if (change == "resetId")
            next.setResetId(true);

        QSignalSpy disconnectSpy(&client, &KestromClient::disconnectCloud);
        QSignalSpy connectSpy(&client, &KestromClient::connectCloud);
        QSignalSpy resetSpy(&client, &KestromClient::resetLink);
        QSignalSpy authSpy(&client, &KestromClient::authRequired);
        client.applySettings(next);

        QCOMPARE(disconnectSpy.count(), disconnects);
        QCOMPARE(connectSpy.count(), connects);
        QCOMPARE(resetSpy.count(), resets);
        QCOMPARE(authSpy.count(), auths);
        // Whatever the row, the kept settings lose the password and the reset flag. The server is
        // pushed both into ServiceHost and into Network/host in the store.
        QVERIFY(client.settings().password().isEmpty());
        QVERIFY(!client.settings().resetId());
        QCOMPARE(ServiceHost::current(), client.settings().server());
        QCOMPARE(m_store->value("Network/host").toString(), client.settings().server());
        // A link reset also empties the device id and leaves the client Disconnected with no wish
        // to retry.
        if (resets) {
            QCOMPARE(client.deviceIdText(), QStringLiteral("(empty)"));
            QCOMPARE(client.state(), Kestrom::Disconnected);
            QVERIFY(!client.reconnectWanted());
        }
        // The proxy row sets a proxy for the whole application, so it is switched off here to keep
        // later tests connecting directly.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }

    // Shares are stored as name keys under Shares with folder values. Starting emits shareAdded
    // only for "photos", because "gone" has no folder on disk.
    void sharesLoadedSkippingMissingFolders()
    {
        QTemporaryDir folders;
        QDir(folders.path()).mkpath("photos");
        m_store->setValue("Shares/photos", folders.filePath("photos"));
        m_store->setValue("Shares/gone", folders.filePath("gone"));
        // Keeps start from trying to connect, so only the share loading is observed.
        m_store->setValue("Network/connect", false);

        QuitCountingClient client(m_store.data(), nullptr);
        QSignalSpy added(&client, &KestromClient::shareAdded);
        client.start();
        QCOMPARE(added.count(), 1);
        QCOMPARE(client.shares().keys(), QStringList{"photos"});

        // A different folder whose last part is "photos" clashes with the existing name. The
        // existing share keeps its folder and no signal is emitted.
        client.addShare(folders.filePath("other/photos"));
        QCOMPARE(client.shares().value("photos"), folders.filePath("photos"));
        QCOMPARE(added.count(), 1);

        client.addNamedShare("docs", folders.path());
        m_store->beginGroup("Shares");
        // "gone" is missing from the stored keys, so start also dropped the entry for the missing
        // folder from the store, not only from the client's list. addNamedShare writes its share
        // at once.
        QCOMPARE(m_store->childKeys(), (QStringList{"docs", "photos"}));
        m_store->endGroup();

        QSignalSpy removed(&client, &KestromClient::shareRemoved);
        // Removing an unknown name emits nothing, so the count stays at one.
        client.removeShare("docs");
        client.removeShare("never");
        QCOMPARE(removed.count(), 1);
        m_store->beginGroup("Shares");
        QCOMPARE(m_store->childKeys(), QStringList{"photos"});
        m_store->endGroup();
    }

    // Shares stored under the names the complete base name gave ("my" for "my.photos")
    // are still served, found and removed under those names or by their folder.
    void sharesUnderOlderNamesKeepWorking()
    {
        QTemporaryDir folders;
        QDir(folders.path()).mkpath("my.photos");
        QDir(folders.path()).mkpath("a.b");
        // The stored folder is the canonical path, so the same-folder check below can match it
        // even where the temporary location sits behind a symlink.
        const QString photos = QFileInfo(folders.filePath("my.photos")).canonicalFilePath();
        m_store->setValue("Shares/my", photos);
        m_store->setValue("Network/connect", false);

        QuitCountingClient client(m_store.data(), nullptr);
        client.start();
        QCOMPARE(client.shares().keys(), QStringList{"my"});

        // Adding an already shared folder fails, and the message names the share it is stored
        // under ("my"), not a name derived from the folder.
        const KestromClient::ShareChange again = client.addShareFolder(photos);
        QVERIFY(!again.done);
        QVERIFY2(again.text.contains("shared already as \"my\""), qPrintable(again.text));

        // A new dotted folder keeps its whole name, "a.b", rather than the part before the last
        // dot.
        const KestromClient::ShareChange dotted = client.addShareFolder(folders.filePath("a.b"));
        QVERIFY(dotted.done);
        QCOMPARE(dotted.name, QStringLiteral("a.b"));

        QSignalSpy removed(&client, &KestromClient::shareRemoved);
        // Removal by folder works with a trailing slash and reports the stored name "my" in
        // shareRemoved.
        const KestromClient::ShareChange byFolder = client.removeShareNamed(photos + "/");
        QVERIFY2(byFolder.done, qPrintable(byFolder.text));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("my"));
        QCOMPARE(client.shares().keys(), QStringList{"a.b"});
    }

    // With no shares yet, accountCreated adds the platform's Downloads folder as a share, stores
    // the user and makes the given server the current host.
    void accountCreatedSharesDownloadsWhenEmpty()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        client.m_initializing = false;
        QSignalSpy added(&client, &KestromClient::shareAdded);
        client.accountCreated("cloud.example", "ann");
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(1).toString(), downloads);
        QCOMPARE(client.settings().user(), QStringLiteral("ann"));
        QCOMPARE(ServiceHost::current(), QStringLiteral("cloud.example"));

        // A second client on the same store adds no share, since the first one's Downloads share
        // is already stored.
        QuitCountingClient second(m_store.data(), nullptr);
        QSignalSpy addedAgain(&second, &KestromClient::shareAdded);
        second.accountCreated("cloud.example", "ann");
        QCOMPARE(addedAgain.count(), 0);
    }

    // Quitting while Connected emits disconnectCloud and enters Disconnected. The application is
    // not ended until linkDisconnected arrives, and then it is ended exactly once.
    void quitWhileConnectedWaitsForTheLink()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        client.linkConnected();
        QSignalSpy disconnects(&client, &KestromClient::disconnectCloud);
        client.quit();
        QCOMPARE(disconnects.count(), 1);
        QCOMPARE(client.quits, 0);
        QCOMPARE(client.state(), Kestrom::Disconnected);
        client.linkDisconnected();
        QCOMPARE(client.quits, 1);
    }

    // With no link up, quit saves the settings once and quits immediately, without waiting for any
    // link signal.
    void quitWhileOfflineQuitsAtOnce()
    {
        QuitCountingClient client(m_store.data(), nullptr);
        client.m_state = Kestrom::Connecting;
        QSignalSpy saved(&client, &KestromClient::settingsSaved);
        client.quit();
        QCOMPARE(client.quits, 1);
        QCOMPARE(saved.count(), 1);
    }

    // Each row builds one QSslError, with or without the peer certificate, and says whether the
    // client still wants to reconnect afterwards. Every row expects the error to be refused.
    void sslErrors_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("withCertificate");
        QTest::addColumn<bool>("keepsRetrying");
        // Real errors carry the peer's certificate; none of them lets the peer through.
        QTest::newRow("self signed") << int(QSslError::SelfSignedCertificate) << true << true;
        QTest::newRow("host name mismatch") << int(QSslError::HostNameMismatch) << true << true;
        QTest::newRow("untrusted issuer") << int(QSslError::UnableToGetLocalIssuerCertificate) << true << true;
        QTest::newRow("expired") << int(QSslError::CertificateExpired) << true << true;
        QTest::newRow("self signed, bare") << int(QSslError::SelfSignedCertificate) << false << true;
        // The bare fatal kinds also end the retries.
        QTest::newRow("expired, bare") << int(QSslError::CertificateExpired) << false << false;
        QTest::newRow("rejected, bare") << int(QSslError::CertificateRejected) << false << false;
        QTest::newRow("unspecified, bare") << int(QSslError::UnspecifiedError) << false << false;
    }

    // ignore starts as true so the test can see that sslError actively writes false, rather than
    // leaving the caller's value.
    void sslErrors()
    {
        QFETCH(int, error);
        QFETCH(bool, withCertificate);
        QFETCH(bool, keepsRetrying);
        QuitCountingClient client(m_store.data(), nullptr);
        // A freshly created certificate serves as the peer's certificate attached to the "with
        // certificate" errors.
        const QSslCertificate certificate = CertificateAuthority::create("Some peer").certificate();
        QVERIFY(!certificate.isNull());
        const QSslError sslError = withCertificate ? QSslError(QSslError::SslError(error), certificate)
                                                   : QSslError(QSslError::SslError(error));
        bool ignore = true;
        client.sslError({sslError}, ignore);
        QCOMPARE(ignore, false);
        QCOMPARE(client.reconnectWanted(), keepsRetrying);
    }

private:
    // The folder owns the user.ini file that m_store reads and writes. init replaces both before
    // every test.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<QSettings> m_store;
};

// Runs without a GUI, but still with an event loop, which the retry timer and the QTRY waits need.
QTEST_GUILESS_MAIN(TestKestromClient)
#include "tst_kestromclient.moc"
