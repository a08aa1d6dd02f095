// The command line as a user meets it: a real service, real control instances, a
// stand-in cloud in this process. Each command must say what became of it and exit
// non-zero when it did not happen; the effect is checked, not only the words.
#include "accountstore.h"
#include "certificateauthority.h"
#include "ipcclient.h"
#include "relay.h"
#include "restservice.h"
#include "servicerequest.h"
#include "servicesandbox.h"

#include <QDir>
#include <QHostInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using Run = ServiceSandbox::Run;

namespace {

// A loopback port nothing listens on.
quint16 closedPort()
{
    // Binds an ephemeral loopback port and closes it again, so a connection to the returned port
    // is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QString text(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes);
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Slots run in this order and share one service. addShare adds the shares that
    // pagesOpenOnlyForAddedShares, removeShare and statusGoesToStandardOutput read later, and each
    // removeShare row relies on the rows before it.
    void initTestCase();
    void cleanupTestCase();
    void addShare_data();
    void addShare();
    void pagesOpenOnlyForAddedShares();
    void serviceChecksAddedFoldersToo_data();
    void serviceChecksAddedFoldersToo();
    void removeShare_data();
    void removeShare();
    void trayWhileRunning();
    void url_data();
    void url();
    void statusGoesToStandardOutput();
    void signIn_data();
    void signIn();
    void brokenConfiguration_data();
    void brokenConfiguration();
    void logFileNamedInConfiguration();

private:
    bool startService(const ServiceSandbox &sandbox, QProcess &service);
    bool stopService(const ServiceSandbox &sandbox, QProcess &service);
    QString expand(QString value) const;
    QStringList shareLines();
    QByteArray serviceLog() const;

    // The sandbox of the service started in initTestCase; signIn, brokenConfiguration and
    // logFileNamedInConfiguration each make their own.
    ServiceSandbox m_sandbox;
    QString m_base;
    std::unique_ptr<CertificateAuthority> m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<Relay> m_relay;
    QProcess m_service;
    // Names of the shares added successfully so far, including those added by a row's before step.
    QStringList m_added;
};

void TestCommandLine::initTestCase()
{
    // Test mode keeps this process's standard paths away from the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());
    m_base = m_sandbox.base() + "/folders";
    // "one/x" and "two/x" share a last name for the name-taken row, and the dotted names check
    // that dots stay in share names.
    for (const char *folder : {"Pictures", "my.photos", "a.b", "a.c", "one/x", "two/x", "locked"})
        QVERIFY(QDir().mkpath(m_base + "/" + folder));
    // Opening for writing creates the empty file.txt used as the non-folder. The locked folder is
    // then set to mode 0 so that it cannot be read.
    QFile file(m_base + "/file.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    ::chmod(QFile::encodeName(m_base + "/locked").constData(), 0);

    m_ca = std::make_unique<CertificateAuthority>(CertificateAuthority::create("Kestrom test CA"));
    m_accounts.add("ann", "s3cret");
    m_rest = std::make_unique<RestService>(*m_ca, &m_accounts);
    // Port 0 lets the REST service pick a free port, which port() reads back.
    QVERIFY2(m_rest->start(0), qPrintable(m_rest->errorString()));
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(*m_ca));
    m_relay->setMaxConnections(1);
    QVERIFY2(m_relay->listen(QHostAddress::LocalHost, 0), qPrintable(m_relay->errorString()));
    // The relay's first port becomes the link port in the shared sandbox's configuration.
    m_sandbox.writeConfig(m_relay->ports().value(0), m_rest->port(), m_ca->certificate());
    // The shared service must be listening before any slot runs a control instance.
    QVERIFY(startService(m_sandbox, m_service));
}

// Restores the locked folder's permissions so the temporary directory can list and remove it, then
// kills the shared service, which no slot stops.
void TestCommandLine::cleanupTestCase()
{
    ::chmod(QFile::encodeName(m_base + "/locked").constData(), 0700);
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished();
    }
}

bool TestCommandLine::startService(const ServiceSandbox &sandbox, QProcess &service)
{
    service.setProcessEnvironment(sandbox.environment());
    // "-t" starts the service itself; given while a service is already up, it only prints a note,
    // as trayWhileRunning checks.
    service.start(ServiceSandbox::kestromPath(), {"-t"});
    if (!service.waitForStarted())
        return false;
    // Until the service listens, a control instance would become the service itself.
    const QString socket = sandbox.socketPath();
    // Waits up to 20 s for either the socket file or the service's exit; an exit means failure at
    // the next check.
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(socket) || service.state() != QProcess::Running; }, 20000))
        return false;
    return service.state() == QProcess::Running;
}

bool TestCommandLine::stopService(const ServiceSandbox &sandbox, QProcess &service)
{
    // Stopping is a "-q" control instance that must itself exit 0, after which the service must
    // end normally with code 0 within 20 s.
    if (sandbox.run({"-q"}).exitCode != 0)
        return false;
    return QTest::qWaitFor([&] { return service.state() == QProcess::NotRunning; }, 20000) &&
           service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0;
}

QString TestCommandLine::expand(QString value) const
{
    // "{base}/a.b" becomes the sandbox's folders path plus "/a.b"; a value without the
    // placeholder, including "", is left unchanged.
    return value.replace("{base}", m_base);
}

QStringList TestCommandLine::shareLines()
{
    // The "-i" status lists one line per share, in the form Share "name": folder.
    const Run run = m_sandbox.run({"-i"});
    return text(run.out).split('\n').filter(QRegularExpression("^Share "));
}

QByteArray TestCommandLine::serviceLog() const
{
    // The service's default log file under the sandbox home's data folder; the result is empty
    // when the file does not exist.
    QFile log(m_sandbox.home() + "/.local/share/Norvane/Kestrom/log/kestrom.log");
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

void TestCommandLine::addShare_data()
{
    // The columns are: before, a folder shared first; typed, the argument to "-a"; workingDir,
    // where the control instance runs; said, the exact line expected on standard output for exit 0
    // and on standard error otherwise; and share, the expected share name.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("workingDir");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("share");

    QTest::newRow("missing folder") << "" << "{base}/nope" << "" << 1
                                    << "Cannot share {base}/nope: no such folder" << "";
    QTest::newRow("a file") << "" << "{base}/file.txt" << "" << 1 << "Cannot share {base}/file.txt: not a folder"
                            << "";
    QTest::newRow("root") << "" << "/" << "" << 1 << "Cannot share /: the root folder cannot be shared" << "";
    QTest::newRow("empty") << "" << "" << "" << 1 << "Cannot share an empty path: no folder given" << "";
    QTest::newRow("unreadable") << "" << "{base}/locked" << "" << 1
                                << "Cannot share {base}/locked: the folder cannot be read" << "";
    QTest::newRow("trailing slash") << "" << "{base}/Pictures/" << "" << 0
                                    << "Shared {base}/Pictures as \"Pictures\"" << "Pictures";
    QTest::newRow("relative") << "" << "a.b" << "{base}" << 0 << "Shared {base}/a.b as \"a.b\"" << "a.b";
    QTest::newRow("dots stay in the name") << "" << "{base}/a.c" << "" << 0 << "Shared {base}/a.c as \"a.c\""
                                           << "a.c";
    // The shares added here, "x" from before and those of the successful rows, all stay for the
    // later slots.
    QTest::newRow("name taken") << "{base}/one/x" << "{base}/two/x" << "" << 1
                                << "Cannot share {base}/two/x: the name \"x\" is taken by {base}/one/x" << "x";
    // "./my.photos/" run in {base} resolves to the folder already shared, so the refusal names
    // that share instead of a name clash.
    QTest::newRow("shared already") << "{base}/my.photos" << "./my.photos/" << "{base}" << 1
                                    << "Cannot share {base}/my.photos: it is shared already as \"my.photos\""
                                    << "my.photos";
}

void TestCommandLine::addShare()
{
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, workingDir);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, share);

    if (QTest::currentDataTag() == QLatin1String("unreadable") && ::geteuid() == 0)
        QSKIP("root reads every folder");
    if (!before.isEmpty()) {
        // The preparatory share must succeed; the service names it after the folder's last name,
        // e.g. "x" for one/x.
        QCOMPARE(m_sandbox.run({"-a", expand(before)}).exitCode, 0);
        m_added << QFileInfo(expand(before)).fileName();
    }
    const QStringList sharesBefore = shareLines();

    const Run run = m_sandbox.run({"-a", expand(typed)}, {}, expand(workingDir));
    // Failure messages carry both output streams, so the reason is visible.
    QVERIFY2(run.exitCode == exitCode, run.out + run.err);
    const QByteArray &stream = exitCode == 0 ? run.out : run.err;
    QVERIFY2(text(stream).split('\n').contains(expand(said)), run.out + run.err);

    const QStringList sharesAfter = shareLines();
    if (exitCode == 0) {
        m_added << share;
        // Exactly one new share line must appear, pointing at {base}/ plus the share name, e.g.
        // Share "a.b": <base>/a.b.
        QCOMPARE(sharesAfter.size(), sharesBefore.size() + 1);
        QVERIFY2(sharesAfter.contains(QString("Share \"%1\": %2").arg(share, expand("{base}/") + share)),
                 qPrintable(sharesAfter.join('\n')));
    } else {
        // A refused share leaves the list exactly as it was.
        QCOMPARE(sharesAfter, sharesBefore);
    }
}

// The page of a share opens under the share's name, once per share added, and never
// for a refused one.
void TestCommandLine::pagesOpenOnlyForAddedShares()
{
    // Each added share should give one log line whose item parameter is host/name, e.g.
    // host/Pictures. A second page for one share, or a page for a refused folder, makes the sorted
    // lists differ.
    const QString host = QHostInfo::localHostName();
    QStringList expected;
    for (const QString &name : qAsConst(m_added))
        expected << host + "/" + name;
    expected.sort();
    QStringList opened;
    // The log is reread on each poll for up to 10 s until the sorted lists match.
    const bool settled = QTest::qWaitFor(
        [&] {
            opened.clear();
            const QRegularExpression line("Open URL https://\\S+/\\?item=(\\S+)");
            auto it = line.globalMatch(QString::fromUtf8(serviceLog()));
            while (it.hasNext())
                opened << it.next().captured(1);
            opened.sort();
            return opened == expected;
        },
        10000);
    Q_UNUSED(settled) // the comparison says what differs
    QCOMPARE(opened, expected);
}

void TestCommandLine::serviceChecksAddedFoldersToo_data()
{
    // Paths are sent exactly as given. The relative row is refused here because the service gets
    // no working folder, whereas the command line resolves "a.b" itself.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("said");

    QTest::newRow("a file") << "{base}/file.txt" << "Cannot share {base}/file.txt: not a folder";
    QTest::newRow("relative") << "a.b" << "Cannot share a.b: not an absolute path";
    QTest::newRow("root") << "/" << "Cannot share /: the root folder cannot be shared";
    QTest::newRow("empty") << "" << "Cannot share an empty path: no folder given";
    QTest::newRow("missing") << "{base}/nope" << "Cannot share {base}/nope: no such folder";
}

// Other clients than this program's command line reach the channel: the service
// checks what it is given itself.
void TestCommandLine::serviceChecksAddedFoldersToo()
{
    QFETCH(QString, folder);
    QFETCH(QString, said);

    const QStringList sharesBefore = shareLines();
    // A bare IPC client talks to the service's socket directly and skips the command line's own
    // checks.
    IPCClient client;
    client.connectToServer(m_sandbox.socketPath());
    QVERIFY(client.waitForConnected(5000));
    // The whole payload is the raw folder path in UTF-8.
    const auto reply = client.sendAndWait(AddShareRequest, expand(folder).toUtf8());
    QVERIFY(reply);
    // Every row must be refused, and the payload must hold the exact message.
    QCOMPARE(reply->type, int(RequestRefused));
    QCOMPARE(QString::fromUtf8(reply->payload), expand(said));
    QCOMPARE(shareLines(), sharesBefore);
}

void TestCommandLine::trayWhileRunning()
{
    // A second "-t" while the shared service runs exits 0 and only notes on standard error that
    // the flag came too late.
    const Run run = m_sandbox.run({"-t"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(text(run.err).split('\n').contains("The service is running already; --tray only matters when it starts."),
             run.err);
}

void TestCommandLine::removeShare_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("workingDir");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("gone");

    // These rows depend on addShare, which added a.b, a.c and Pictures; "removed already" repeats
    // "by name" after that row has succeeded.
    QTest::newRow("by name") << "a.b" << "" << 0 << "Removed the share \"a.b\" of {base}/a.b" << "a.b";
    QTest::newRow("by path") << "{base}/a.c" << "" << 0 << "Removed the share \"a.c\" of {base}/a.c" << "a.c";
    // Relative input is resolved in the given working folder, so "./Pictures/" in {base} names the
    // Pictures share's folder.
    QTest::newRow("by relative path") << "./Pictures/" << "{base}" << 0
                                      << "Removed the share \"Pictures\" of {base}/Pictures" << "Pictures";
    // "nothere" is neither a share name nor a shared folder, so gone stays empty and the list must
    // not change.
    QTest::newRow("unknown") << "nothere" << "" << 1
                             << "No such share: nothere (neither the name of a share nor its folder)" << "";
    QTest::newRow("removed already") << "a.b" << "" << 1
                                     << "No such share: a.b (neither the name of a share nor its folder)" << "";
}

void TestCommandLine::removeShare()
{
    QFETCH(QString, typed);
    QFETCH(QString, workingDir);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, gone);

    const QStringList sharesBefore = shareLines();
    const Run run = m_sandbox.run({"-r", expand(typed)}, {}, expand(workingDir));
    QVERIFY2(run.exitCode == exitCode, run.out + run.err);
    const QByteArray &stream = exitCode == 0 ? run.out : run.err;
    QVERIFY2(text(stream).split('\n').contains(expand(said)), run.out + run.err);

    const QStringList sharesAfter = shareLines();
    if (gone.isEmpty()) {
        QCOMPARE(sharesAfter, sharesBefore);
    } else {
        // Exactly one share line fewer must remain, and none of them may name the removed share.
        QCOMPARE(sharesAfter.size(), sharesBefore.size() - 1);
        QVERIFY(sharesAfter.filter(QString("Share \"%1\"").arg(gone)).isEmpty());
    }
}

void TestCommandLine::url_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    // Only the kst scheme is accepted, and the unknown-command message lists the commands that are
    // known.
    QTest::newRow("another scheme") << "http://evil.example/x" << 1
                                    << "Invalid url scheme: http://evil.example/x (only kst:// is taken)";
    QTest::newRow("unknown command") << "kst://format" << 1
                                     << "Unknown command in kst://format (known: add, show, settings)";
    QTest::newRow("show") << "kst://show" << 0 << "URL command passed to the window: kst://show";
}

void TestCommandLine::url()
{
    QFETCH(QString, url);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    const Run run = m_sandbox.run({"-u", url});
    QVERIFY2(run.exitCode == exitCode, run.out + run.err);
    QVERIFY2(text(exitCode == 0 ? run.out : run.err).split('\n').contains(said), run.out + run.err);
    // The "URL scheme request sent" note appears on standard error exactly when the command was
    // accepted.
    QCOMPARE(run.err.contains("URL scheme request sent"), exitCode == 0);
}

void TestCommandLine::statusGoesToStandardOutput()
{
    const Run run = m_sandbox.run({"-i"});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = text(run.out).split('\n');
    // The first line must be non-empty, followed by User, DeviceId and Valid to in that order; the
    // share lines come after these.
    QVERIFY2(lines.size() >= 4, run.out);
    QVERIFY2(!lines.at(0).isEmpty(), run.out);
    QVERIFY2(lines.at(1).startsWith("User: "), run.out);
    QVERIFY2(lines.at(2).startsWith("DeviceId: "), run.out);
    QVERIFY2(lines.at(3).startsWith("Valid to: "), run.out);
    // my.photos was shared in addShare and never removed, so it is still listed.
    QVERIFY2(lines.contains(QString("Share \"my.photos\": %1/my.photos").arg(m_base)), run.out);
    // Status goes only to standard output.
    QVERIFY2(!run.err.contains("User: "), run.err);
}

void TestCommandLine::signIn_data()
{
    // typed is what is fed to standard input: the user name and the password, one per line.
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("restUp");
    QTest::addColumn<bool>("relayUp");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("exitCode");
    // The start of the line that says how it went.
    QTest::addColumn<QString>("said");

    // restUp and relayUp point at the running servers or at closed ports. trusted chooses between
    // the CA that made the servers' certificates and a freshly made one.
    QTest::newRow("right") << QByteArray("ann\ns3cret\n") << true << true << true << 0 << "Online";
    QTest::newRow("wrong password") << QByteArray("ann\nwrong\n") << true << true << true << 1
                                    << "Sign-in failed: wrong user name or password";
    QTest::newRow("unknown user") << QByteArray("bob\ns3cret\n") << true << true << true << 1
                                  << "Sign-in failed: wrong user name or password";
    QTest::newRow("cloud unreachable") << QByteArray("ann\ns3cret\n") << false << true << true << 1
                                       << "Sign-in failed: cannot reach localhost:{rest}: Connection refused";
    // This row checks only the prefix up to the colon after the address; the text that follows is
    // not compared.
    QTest::newRow("cloud untrusted") << QByteArray("ann\ns3cret\n") << true << true << false << 1
                                     << "Sign-in failed: untrusted certificate at localhost:{rest}: ";
    QTest::newRow("relay unreachable") << QByteArray("ann\ns3cret\n") << true << false << true << 1
                                       << "Sign-in failed: cannot connect to localhost:{link}: Connection refused";
    // "\n\n" gives an empty user name, which is refused before anything is sent.
    QTest::newRow("no user name") << QByteArray("\n\n") << true << true << true << 1
                                  << "No user name given: nothing was sent.";
}

void TestCommandLine::signIn()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, restUp);
    QFETCH(bool, relayUp);
    QFETCH(bool, trusted);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    // Each row gets its own sandbox and service, so a sign-in or its last error cannot carry into
    // other rows or into the shared service.
    ServiceSandbox sandbox;
    const quint16 rest = restUp ? m_rest->port() : closedPort();
    const quint16 link = relayUp ? m_relay->ports().value(0) : closedPort();
    sandbox.writeConfig(link, rest,
                        trusted ? m_ca->certificate() : CertificateAuthority::create("Another CA").certificate());
    QProcess service;
    QVERIFY(startService(sandbox, service));

    const Run run = sandbox.run({"-l"}, typed);
    // The ports are known only now: a rest port of 43210, for example, turns "localhost:{rest}"
    // into "localhost:43210".
    said.replace("{rest}", QString::number(rest)).replace("{link}", QString::number(link));
    QVERIFY2(run.exitCode == exitCode, run.out + run.err);
    const QStringList told = text(exitCode == 0 ? run.out : run.err).split('\n');
    // The expected text is a line prefix, not a whole line.
    QVERIFY2(std::any_of(told.cbegin(), told.cend(), [&](const QString &line) { return line.startsWith(said); }),
             run.out + run.err);
    if (exitCode == 0) {
        // On success the output names user ann and shows a non-empty device id.
        QVERIFY2(run.out.contains("\nUser: ann\n"), run.out);
        QVERIFY2(!run.out.contains("\nDeviceId: \n"), run.out);
    }
    // The status names the last error for as long as the node is not linked.
    const Run status = sandbox.run({"-i"});
    const QStringList lastError = text(status.out).split('\n').filter(QRegularExpression("^Last error: "));
    // Success and the no-user-name row leave no Last error line. Every "Sign-in failed: " row
    // leaves exactly one, holding the rest of the message: "Sign-in failed: wrong user name or
    // password" expects a line starting "Last error: wrong user name or password", after the
    // 16-character prefix is cut off.
    if (exitCode == 0 || !said.startsWith("Sign-in failed: "))
        QVERIFY2(lastError.isEmpty(), status.out);
    else
        QVERIFY2(lastError.size() == 1 &&
                     lastError.first().startsWith("Last error: " + said.mid(int(qstrlen("Sign-in failed: ")))),
                 status.out);
    // The service must still stop cleanly after a failed sign-in.
    QVERIFY(stopService(sandbox, service));
}

void TestCommandLine::brokenConfiguration_data()
{
    // contents is what the file holds. kind chooses how the file appears: missing (no file),
    // folder (a directory at its path), unreadable (write permission only) or file. said is the
    // exact line the service must print, empty for none.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");

    QTest::newRow("missing") << QByteArray() << "missing" << "{conf} not found, default settings will be used";
    QTest::newRow("a folder") << QByteArray() << "folder" << "{conf}: not a file; default settings are used";
    QTest::newRow("unreadable") << QByteArray("[Network]\nport=9000\n") << "unreadable"
                                << "{conf}: cannot be read (Permission denied); default settings are used";
    // An invalid port is reported, and the default 9000 is used instead.
    QTest::newRow("port not a number")
        << QByteArray("[Network]\nport=notaport\n") << "file"
        << "{conf}: [Network] port=notaport is not a port number (1 to 65535); 9000 is used instead";
    QTest::newRow("broken section header")
        << QByteArray("; kept as written\n[Network\nport=9000\n") << "file"
        << "{conf}, line 2: broken section header \"[Network\"; the keys after it may be lost";
    // A sound file, with comments and spaces around "=", draws no message about the configuration.
    QTest::newRow("sound, with comments") << QByteArray("; the user's own words\n[Network]\nport = 9000\n")
                                          << "file" << "";
}

// The service reads the file, reports what is wrong with it on standard error,
// and never writes it: comments, order and absence all survive a run.
void TestCommandLine::brokenConfiguration()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, kind);
    QFETCH(QString, said);

    if (kind == "unreadable" && ::geteuid() == 0)
        QSKIP("root reads every file");
    // A fresh sandbox without writeConfig, so the configuration is only what the row sets up.
    ServiceSandbox sandbox;
    const QString conf = sandbox.home() + "/kestrom.conf";
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(conf));
    } else if (kind != "missing") {
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        // Write-only permission keeps the file from being read; read permission is restored before
        // the final check.
        if (kind == "unreadable")
            QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
    }

    QProcess service;
    QVERIFY(startService(sandbox, service));
    // With the file log off, the service's warnings still reach standard error.
    const Run refused = sandbox.run({"-r", "nothere"});
    QVERIFY(stopService(sandbox, service));
    // The service's standard error is read only after it has stopped, so all of its output is in.
    const QString err = text(service.readAllStandardError());

    if (said.isEmpty()) {
        // For a sound file, no text may name the configuration path followed by ":" or ", line".
        QVERIFY2(!err.contains(conf + ":") && !err.contains(conf + ", line"), qPrintable(err));
    } else {
        QVERIFY2(err.split('\n').contains(said.replace("{conf}", conf)), qPrintable(err));
    }
    QVERIFY2(err.contains("No such share: nothere"), qPrintable(err));

    // The service must not have created, replaced or rewritten the file. A missing file stays
    // missing, a folder stays a folder, and a file keeps its bytes, read back after owner read
    // permission is restored.
    if (kind == "missing") {
        QVERIFY(!QFileInfo::exists(conf));
    } else if (kind == "folder") {
        QVERIFY(QFileInfo(conf).isDir());
    } else {
        QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile file(conf);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), contents);
    }
    // The refused command's own exit code is checked last.
    QCOMPARE(refused.exitCode, 1);
}

void TestCommandLine::logFileNamedInConfiguration()
{
    // The configuration names a relative log file, which is expected under the sandbox home, where
    // the configuration also lies.
    ServiceSandbox sandbox;
    QFile conf(sandbox.home() + "/kestrom.conf");
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[logging]\nfileName=logs/mine.log\nminLevel=0\n");
    conf.close();
    QVERIFY(QDir().mkpath(sandbox.home() + "/logs"));

    QProcess service;
    QVERIFY(startService(sandbox, service));
    QVERIFY(stopService(sandbox, service));
    QFile log(sandbox.home() + "/logs/mine.log");
    // If the log cannot be opened, the service's standard error is shown as the reason.
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(service.readAllStandardError()));
    const QByteArray logged = log.readAll();
    // The startup line shows that the service wrote its log into the named file.
    QVERIFY2(logged.contains("Starting Kestrom Daemon."), logged);
    // The default log file must not be created as well.
    QVERIFY(!QFileInfo::exists(sandbox.home() + "/.local/share/Norvane/Kestrom/log/kestrom.log"));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
