// A service of the whole machine (run as root) obeys root and the members of the
// configured administrators' group; every other user may only ask for its status.
// Real processes and real, throw-away accounts.
#include "servicesandbox.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests a machine-wide control service, run as root, to check that root and members of a
// throw-away administrators' group may send any control request while a plain user may only ask
// for status. initTestCase makes the group and two accounts, names the group in the config and
// starts the service; kestrom then runs the control program as one of the three people, switching
// to that account's uid, gid and groups with setpriv. Share checks go through settleStore, which
// has root share a fresh marker folder and waits until it is on disk, so earlier requests are
// there too. QtTest runs slots in declaration order, so quitOnlyByAnAdministrator, which ends the
// service, must stay last.
enum Who
{
    Root,
    Administrator,
    PlainUser,
};

// Result of one control run; exitCode stays -1 when the program did not start, timed out or did
// not exit normally.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a system tool with its output passed through; waits at most 60 s, and a timeout or a crash
// both give -1, so callers compare with 0.
int runTool(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, args);
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Needed so Who can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Who)

class TestControlPermissions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void whoMayDoWhat_data();
    void whoMayDoWhat();
    void plainUserCannotShareEtc();
    void plainUserCannotSignIn();
    void quitOnlyByAnAdministrator();

private:
    Run kestrom(Who who, const QStringList &args, const QByteArray &input = {}) const;
    QString account(Who who) const;
    // Paths of every share that root's service has written to its store file.
    QStringList storedShares() const;
    // Waits until the service has written a share it was just given, so that
    // anything it took before is on disk as well.
    bool settleStore(const QString &marker);
    // Creates the folder under the sandbox base if needed and returns its path.
    QString makeFolder(const QString &name) const;

    ServiceSandbox m_sandbox;
    QString m_group;
    QString m_admin;
    QString m_plain;
    // Record only what was actually created, so cleanup removes just that even when initTestCase
    // stops partway.
    bool m_groupMade = false;
    QStringList m_usersMade;
    QProcess m_service;
    // Counter shared by row folders and markers, so every folder name is new across all rows and
    // tests.
    int m_markers = 0;
};

void TestControlPermissions::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: the service must run as the machine's service, and accounts are made");
    // Each tool is looked up on PATH, then in the usual system folders; a missing one skips the
    // test rather than failing it.
    for (const char *tool : {"useradd", "userdel", "groupadd", "groupdel", "setpriv"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool), {"/usr/sbin", "/sbin", "/usr/bin"}).isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
    }
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());

    // The process id makes the group and account names differ from one run to the next.
    const QString suffix = QString::number(::getpid());
    m_group = "kstadm" + suffix;
    m_admin = "kstad" + suffix;
    m_plain = "kstpl" + suffix;
    QCOMPARE(runTool("groupadd", {m_group}), 0);
    m_groupMade = true;
    // No home (-M), no own group (-N), no login shell; only the administrator gets -G, so group
    // membership is the only difference from the plain user.
    QCOMPARE(runTool("useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", "-G", m_group, m_admin}), 0);
    m_usersMade << m_admin;
    QCOMPARE(runTool("useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", m_plain}), 0);
    m_usersMade << m_plain;

    // Others must reach the socket, as they reach /run; nobody but root may write there.
    QVERIFY(::chmod(QFile::encodeName(m_sandbox.base()).constData(), 0755) == 0);
    // The runtime folder holds the socket, so other users need to reach it too.
    QVERIFY(::chmod(QFile::encodeName(m_sandbox.runtime()).constData(), 0755) == 0);
    // If another user cannot run the program at all, every non-root row would fail for that reason
    // alone, so skip instead.
    if (kestrom(PlainUser, {"--version"}).exitCode != 0)
        QSKIP("the program cannot be run by another user from this build folder");

    QSettings config(m_sandbox.home() + "/kestrom.conf", QSettings::IniFormat);
    config.setValue("logging/minLevel", 0);
    // Set before the service starts, so the group named here is the one it checks requests
    // against.
    config.setValue("Control/adminGroup", m_group);
    config.sync();

    m_service.setProcessEnvironment(m_sandbox.environment());
    m_service.setProcessChannelMode(QProcess::ForwardedChannels);
    m_service.start(ServiceSandbox::kestromPath(), {"-t"});
    QVERIFY(m_service.waitForStarted());
    // Wait until the socket appears or the service dies; the state check then tells the two apart.
    const QString socket = m_sandbox.runtime() + "/kstservice";
    QVERIFY(QTest::qWaitFor(
        [&] { return QFileInfo::exists(socket) || m_service.state() != QProcess::Running; }, 20000));
    QCOMPARE(m_service.state(), QProcess::Running);
    // Root's status request shows the control channel answers before any row runs.
    QCOMPARE(kestrom(Root, {"-i"}).exitCode, 0);
}

void TestControlPermissions::cleanupTestCase()
{
    if (m_service.state() != QProcess::NotRunning) {
        m_service.kill();
        m_service.waitForFinished();
    }
    for (const QString &user : qAsConst(m_usersMade))
        runTool("userdel", {user});
    if (m_groupMade)
        runTool("groupdel", {m_group});
}

QString TestControlPermissions::account(Who who) const
{
    // Only called for non-root people; any value other than Administrator maps to the plain
    // account.
    return who == Administrator ? m_admin : m_plain;
}

Run TestControlPermissions::kestrom(Who who, const QStringList &args, const QByteArray &input) const
{
    QProcessEnvironment env = m_sandbox.environment();
    QString program = ServiceSandbox::kestromPath();
    QStringList arguments = args;
    if (who != Root) {
        // Their own home: the service's is root's alone.
        const QString home = m_sandbox.base() + "/home-" + account(who);
        QDir().mkpath(home);
        runTool("chown", {account(who), home});
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.remove("XDG_RUNTIME_DIR");
        const passwd *entry = ::getpwnam(account(who).toLocal8Bit().constData());
        // An account that cannot be found gives a default Run, whose exitCode of -1 fails the
        // caller's checks.
        if (!entry)
            return {};
        // --init-groups loads the account's supplementary groups, which is how membership in the
        // administrators' group reaches the process.
        program = "setpriv";
        arguments = QStringList{QStringLiteral("--reuid=%1").arg(entry->pw_uid),
                                QStringLiteral("--regid=%1").arg(entry->pw_gid), "--init-groups",
                                ServiceSandbox::kestromPath()} +
                    args;
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Run run;
    if (!process.waitForStarted())
        return run;
    // Closing stdin after the input lets a program that reads credentials see end of input instead
    // of waiting until the timeout.
    process.write(input);
    process.closeWriteChannel();
    // A run that hangs is killed after 30 s and reported with exitCode -1.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QStringList TestControlPermissions::storedShares() const
{
    // A new QSettings on each call reads the file as it is now, not a cached copy.
    QSettings store(m_sandbox.home() + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
    store.beginGroup("Shares");
    QStringList paths;
    for (const QString &key : store.childKeys())
        paths << store.value(key).toString();
    return paths;
}

bool TestControlPermissions::settleStore(const QString &marker)
{
    // Root's share request; it is queued behind any request sent before it.
    if (kestrom(Root, {"-a", marker}).exitCode != 0)
        return false;
    return QTest::qWaitFor([&] { return storedShares().contains(marker); }, 20000);
}

QString TestControlPermissions::makeFolder(const QString &name) const
{
    const QString path = m_sandbox.base() + "/" + name;
    QDir().mkpath(path);
    return path;
}

void TestControlPermissions::whoMayDoWhat_data()
{
    QTest::addColumn<Who>("who");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("allowed");

    // Root and the administrator are privileged; every request but status is expected to be
    // refused to the plain user.
    const struct
    {
        const char *name;
        Who who;
    } people[] = {{"root", Root}, {"administrator", Administrator}, {"plain user", PlainUser}};
    for (const auto &person : people) {
        const bool privileged = person.who != PlainUser;
        const QByteArray name(person.name);
        QTest::newRow(name + ": status") << person.who << QStringList{"-i"} << true;
        QTest::newRow(name + ": share") << person.who << QStringList{"-a", "@share"} << privileged;
        QTest::newRow(name + ": unshare") << person.who << QStringList{"-r", "@shared"} << privileged;
        QTest::newRow(name + ": connect") << person.who << QStringList{"-c"} << privileged;
        QTest::newRow(name + ": disconnect") << person.who << QStringList{"-d"} << privileged;
        QTest::newRow(name + ": URL") << person.who << QStringList{"-u", "kst://show"} << privileged;
        QTest::newRow(name + ": show") << person.who << QStringList{"-s"} << privileged;
    }
}

void TestControlPermissions::whoMayDoWhat()
{
    QFETCH(Who, who);
    QFETCH(QStringList, args);
    QFETCH(bool, allowed);

    // "@share": a folder of this row's own; "@shared": one that root shared first.
    const QString folder = makeFolder(QStringLiteral("row%1").arg(++m_markers));
    // Root shares the folder first; unshare is then given the folder's name, e.g. base/row5
    // becomes "-r row5".
    if (args.contains("@shared")) {
        QVERIFY(settleStore(folder));
        args.replace(args.indexOf("@shared"), QFileInfo(folder).fileName());
    }
    // Runs after "@shared" is replaced; otherwise "@shared" would turn into the folder path
    // followed by "d".
    args.replaceInStrings("@share", folder);

    const Run run = kestrom(who, args);
    // The version banner on stderr shows the control program itself ran, so a refusal is its own
    // and not a setpriv failure.
    QVERIFY2(run.err.contains("Kestrom v.2.1.5.1189"), run.err);
    if (allowed) {
        // Let through, a request may still not happen for a reason of its own: a
        // device that never signed in cannot connect.
        QVERIFY2(run.exitCode == 0 || (args.first() == "-c" && run.err.contains("Not signed in")), run.err);
        QVERIFY2(!run.err.contains("Permission denied"), run.err);
    } else {
        QVERIFY(run.exitCode != 0);
        QVERIFY2(run.err.contains("Permission denied\n"), run.err);
    }
    // Status output must carry the User line for everyone, the plain user included.
    if (args.first() == "-i")
        QVERIFY2(run.out.contains("\nUser: "), run.out);

    // A later marker being stored proves that this row's request has been handled and written.
    const QString marker = makeFolder(QStringLiteral("marker%1").arg(++m_markers));
    QVERIFY(settleStore(marker));
    const QStringList shares = storedShares();
    // An allowed share must be in the store and a refused one must not; for unshare it is the
    // reverse.
    if (args.first() == "-a")
        QCOMPARE(shares.contains(folder), allowed);
    if (args.first() == "-r")
        QCOMPARE(shares.contains(folder), !allowed);
}

void TestControlPermissions::plainUserCannotShareEtc()
{
    const Run run = kestrom(PlainUser, {"-a", "/etc"});
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains("Permission denied\n"), run.err);

    QVERIFY(settleStore(makeFolder(QStringLiteral("marker%1").arg(++m_markers))));
    QVERIFY(!storedShares().contains("/etc"));
    // Also checks the key under its own name, in case the path were stored under a key derived
    // from it.
    QSettings store(m_sandbox.home() + "/.config/Norvane/Kestrom.conf", QSettings::IniFormat);
    QVERIFY(!store.contains("Shares/etc"));

    // The service says who was turned away.
    QFile log(m_sandbox.home() + "/.local/share/Norvane/Kestrom/log/kestrom.log");
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Reopened on each poll so that the whole file, including lines just written, is read
            // from the start.
            log.open(QIODevice::ReadOnly);
            const bool found = log.readAll().contains("Permission denied: request 2 from " + m_plain.toUtf8());
            log.close();
            return found;
        },
        10000));
}

void TestControlPermissions::plainUserCannotSignIn()
{
    // Credentials are passed on stdin; no "User: " line means no sign-in took place.
    const Run run = kestrom(PlainUser, {"-l"}, "mallory\nsecret\n");
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains("Permission denied\n"), run.err);
    QVERIFY2(!run.err.contains("User: "), run.err);
}

void TestControlPermissions::quitOnlyByAnAdministrator()
{
    const Run refused = kestrom(PlainUser, {"-q"});
    QVERIFY(refused.exitCode != 0);
    QVERIFY2(refused.err.contains("Permission denied\n"), refused.err);
    // A refused quit leaves the service running and still answering status requests.
    QCOMPARE(kestrom(PlainUser, {"-i"}).exitCode, 0);
    QCOMPARE(m_service.state(), QProcess::Running);

    // Membership in the configured group is enough for the service to accept quit.
    QCOMPARE(kestrom(Administrator, {"-q"}).exitCode, 0);
    // The service may be gone already: the control instance's run lets its end be seen.
    QVERIFY(m_service.state() == QProcess::NotRunning || m_service.waitForFinished(20000));
    // The service ends on its own with code 0 rather than being killed.
    QCOMPARE(m_service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestControlPermissions)
#include "tst_controlpermissions.moc"
