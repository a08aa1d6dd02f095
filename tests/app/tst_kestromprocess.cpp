/*
 * Runs the built program as a child process against a private temporary base folder, checking its
 * command-line text, how a control instance talks to a running service over the control channel,
 * and how the service starts, refuses to start and stops. initTestCase makes the runtime folder,
 * the home and the config once, and later cases reach the program through kestrom() or
 * startService(), both built on processEnvironment(), so every run shares that runtime folder and
 * home. Several cases stand in for the service with an IPCServer inside this process and compare
 * what it records in ServerEvents. runProcess waits with a QSignalSpy, which keeps this thread's
 * event loop turning so that in-process server can answer while the child runs. Cases that act as
 * another user fork or go through setpriv, and skip unless run as root.
 */
#include "controlchannel.h"
#include "ipcserver.h"
#include "serverevents.h"
#include "servicelock.h"
#include "useraccount.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Outcome of one child run: exitCode stays -1 when the child timed out or did not exit normally
// (see runProcess), and out and err hold all of its standard output and error.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Accounts that need not exist: only root can become them.
constexpr uid_t ownerUid = 65534;
// A second uid, distinct from ownerUid, used only to be turned away by the socket's own mode.
constexpr uid_t strangerUid = 65533;

QString kestromPath()
{
    // initTestCase checks that this path is executable before any case runs.
    return qEnvironmentVariable("KESTROM_TEST_BINARY_DIR") + QStringLiteral("/app/kestrom");
}

// Connects to `path` as another user, from a child process; answers 0 or the errno.
int connectAs(uid_t uid, const QString &path)
{
    // Encoded in the parent, so the child only has to copy ready bytes.
    const QByteArray encoded = QFile::encodeName(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups, then gid, then uid: once the uid is no longer root the other two calls would
        // fail. Exit code 255 marks a failed switch and keeps it apart from the errno values
        // below.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy truncates to the size of sun_path and always ends with a NUL.
        qstrncpy(address.sun_path, encoded.constData(), sizeof(address.sun_path));
        const int result = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::_exit(result == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child died from a signal; otherwise 0, an errno, or 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class TestKestromProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Redirects QStandardPaths in this process to test locations, away from the user's real
        // folders.
        QStandardPaths::setTestModeEnabled(true);
        // Needed so the QSignalSpy in runProcess can record finished(int, QProcess::ExitStatus).
        qRegisterMetaType<QProcess::ExitStatus>();
        QVERIFY(QFileInfo(kestromPath()).isExecutable());
        QVERIFY(m_base.isValid());
        // Other users must reach the folders made for them inside.
        QVERIFY(QFile::setPermissions(m_base.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                         QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                         QFile::ExeGroup));
        // Both folders are 0700, so only this user may enter them; unsafeRuntimeFolder relies on
        // this being the accepted case.
        m_runtime = makeDir("runtime", 0700);
        m_home = makeDir("home", 0700);
        QVERIFY(QDir().mkpath(m_base.filePath("photos")));
        // Everything the service logs goes to its log file.
        QFile config(m_home + "/kestrom.conf");
        QVERIFY(config.open(QIODevice::WriteOnly));
        // minLevel=0 lets every level through, so the Starting and Stopping lines checked later
        // reach the log.
        config.write("[logging]\nminLevel=0\n");
        // Gives this process the same runtime folder that processEnvironment hands each child.
        qputenv("KESTROM_RUNTIME_DIR", QFile::encodeName(m_runtime));
    }

    void help()
    {
        const Run run = kestrom({"--help"});
        QCOMPARE(run.exitCode, 0);
        const QString text = QString::fromLocal8Bit(run.out);
        QVERIFY(text.contains("Kestrom client filesystem access service"));
        const QStringList lines{"-h, --help",
                                "-v, --version",
                                "-a, --add-share <path>          Add share.",
                                "-r, --remove-share <name|path>  Remove share.",
                                "-c, --connect                   Connect.",
                                "-d, --disconnect                Disconnect.",
                                "-i, --status                    Get status info.",
                                "-l, --login                     User authentication.",
                                "-t, --tray                      Show as tray icon.",
                                "-s, --show                      Show.",
                                "-u, --url <url>                 Parse command from url scheme.",
                                "-q, --quit                      Quit."};
        // Each line is searched for only after the end of the one before, so order is checked too:
        // "-v, --version" must lie after "-h, --help".
        int from = 0;
        for (const QString &line : lines) {
            const int at = text.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable(line + " missing or out of order in\n" + text));
            from = at + line.size();
        }
    }

    void versionAndUnknownOption()
    {
        const Run version = kestrom({"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QByteArray("Kestrom 2.1.5.1189\n"));

        const Run unknown = kestrom({"--bogus"});
        QCOMPARE(unknown.exitCode, 1);
        QVERIFY(unknown.err.contains("Unknown option 'bogus'"));
    }

    void quitWithoutService()
    {
        // With no service listening, a quit request ends at once: nothing starts and no channel
        // socket is left behind.
        const Run run = kestrom({"-q"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.err.contains("Quit requested"));
        QVERIFY(!run.err.contains("Starting"));
        QVERIFY(!QFile::exists(channelPath()));
    }

    void controlInstance_data()
    {
        // Each row gives the arguments, the events the in-process server must record in order, and
        // a text the child must print on either stream.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QByteArray>("logged");

        const QString photos = m_base.filePath("photos");
        QTest::newRow("no option") << QStringList{} << QStringList{"showStorage()"}
                                   << QByteArray("Service is up and running.\nPlease run with -h for help.");
        QTest::newRow("show") << QStringList{"-s"} << QStringList{"showStorage()"}
                              << QByteArray("Show GUI request sent.");
        QTest::newRow("add share") << QStringList{"-a", photos} << QStringList{"addShare(" + photos + ")"}
                                   << QByteArray("Adding ") + photos.toUtf8();
        QTest::newRow("remove share") << QStringList{"-r", "photos"} << QStringList{"removeShare(photos)"}
                                      << QByteArray("Removing photos");
        QTest::newRow("connect") << QStringList{"-c"} << QStringList{"connectClient()"} << QByteArray("Connecting");
        QTest::newRow("disconnect") << QStringList{"-d"} << QStringList{"disconnectClient()"}
                                    << QByteArray("Disconnecting");
        QTest::newRow("url") << QStringList{"-u", "kst://show/a b"} << QStringList{"parseUrl(kst://show/a b)"}
                             << QByteArray("URL scheme request sent: kst://show/a b");
        QTest::newRow("quit") << QStringList{"-q"} << QStringList{"disconnectClient()", "quit()"}
                              << QByteArray("Quit application");
        QTest::newRow("status") << QStringList{"-i"} << QStringList{}
                                << QByteArray("Service started\nUser: \nDeviceId: \nValid to: \n");
        QTest::newRow("tray sends nothing") << QStringList{"-t"} << QStringList{} << QByteArray("Kestrom v.");
        // Although -c comes first on the command line, only addShare arrives, which matches -a
        // standing before -c in the help list.
        QTest::newRow("first of the list wins") << QStringList{"-c", "-a", photos}
                                                << QStringList{"addShare(" + photos + ")"}
                                                << QByteArray("Adding ") + photos.toUtf8();
    }

    void controlInstance()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);
        QFETCH(QByteArray, logged);

        // Listens on the channel this user would use, so the child finds a running service and
        // acts only as a control instance.
        IPCServer server(UserAccount::runsAsSystem());
        QVERIFY(server.isListening());
        ServerEvents events(&server);

        const Run run = kestrom(args);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("Kestrom v.2.1.5.1189\n"), run.err);
        QVERIFY2(run.err.contains(logged) || run.out.contains(logged), run.err);
        // The "Service is up" greeting is allowed only for the row with no options.
        QVERIFY2(!run.err.contains("Service is up") || args.isEmpty(), run.err);
        if (expected.isEmpty())
            QTest::qWait(200); // give a stray request the chance to show
        QTRY_COMPARE(events.events, expected);
    }

    void systemInstanceAsksOnlyTheGlobalChannel()
    {
        if (!UserAccount::runsAsSystem())
            QSKIP("needs root");
        // A server on the non-system channel, the one a root run must not ask.
        IPCServer session(false);
        QVERIFY(session.isListening());
        ServerEvents events(&session);

        // Finds no service, so it is the service itself, and a quit ends it at once.
        const Run run = kestrom({"-q"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("Quit requested"), run.err);
        QTest::qWait(200);
        QVERIFY(events.events.isEmpty());
    }

    void login_data()
    {
        // succeeded and text are what the fake service reports; exitCode and said are what the
        // child must then end with and print.
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("said");

        QTest::newRow("signed in") << true << "Online" << 0 << QByteArray();
        QTest::newRow("refused") << false << "wrong user name or password" << 1
                                 << QByteArray("Sign-in failed: wrong user name or password\n");
    }

    // The control instance waits for the sign-in to end and prints the status then.
    void login()
    {
        QFETCH(bool, succeeded);
        QFETCH(QString, text);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, said);

        IPCServer server(UserAccount::runsAsSystem());
        QVERIFY(server.isListening());
        ServerEvents events(&server);
        // Fills the account fields that the status text printed after sign-in is expected to show.
        server.certLoaded("alice", "dev-7", "link", "from", "2027-05-01");
        connect(&server, &IPCServer::authRequest, &server, [&] {
            // Answering 300 ms later shows that the child really waits for the end of the sign-in
            // and does not print the status at once.
            QTimer::singleShot(300, &server, [&] { server.signInFinished(succeeded, text); });
        });

        // Standard input supplies the user name and then the password; the colon and semicolon
        // must come through unchanged in the authRequest event.
        const Run run = kestrom({"-l"}, "alice\npa:ss;word\n");
        QCOMPARE(run.exitCode, exitCode);
        // Both prompts end without a newline, so they appear side by side before anything else.
        QVERIFY2(run.out.startsWith("User: Password: "), run.out);
        // Only the first two events are pinned; others may follow them.
        QCOMPARE(events.events.mid(0, 2), (QStringList{"resetLink()", "authRequest(alice,pa:ss;word)"}));
        QVERIFY2(run.out.contains("Service started\nUser: alice\nDeviceId: dev-7\nValid to: 2027-05-01\n"), run.out);
        QVERIFY2(run.err.contains(said), run.err);
    }

    void loginWithoutReply()
    {
        // Accepts the connection, reads nothing, answers nothing.
        QLocalServer mute;
        // Listens on the real channel path, so the child connects to this mute server and must
        // give up on its own within the 30 s of runProcess.
        QVERIFY(mute.listen(channelPath()));
        const Run run = kestrom({"-l"}, "alice\nsecret\n");
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("The service did not answer the login request."), run.err);
    }

    void serviceRunsUntilQuit()
    {
        QProcess service;
        // A real service with -t under the test runtime and home; offscreen keeps it from needing
        // a display.
        startService(service, processEnvironment(m_runtime, m_home), {"-t"});
        QVERIFY(waitForStart(service, channelPath()));

        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(channelPath()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));

        // No cloud answers on this machine's default port.
        const Run login = kestrom({"--login"}, "bob\nx\n");
        QCOMPARE(login.exitCode, 1);
        // A failed sign-in still prints the status, with empty fields.
        QVERIFY2(login.out.contains("\nUser: \nDeviceId: \nValid to: \n"), login.out);
        QVERIFY2(login.err.contains("Sign-in failed: cannot reach localhost:443"), login.err);

        QCOMPARE(kestrom({"-i"}).exitCode, 0);
        QCOMPARE(service.state(), QProcess::Running);

        const Run quit = kestrom({"-q"});
        QCOMPARE(quit.exitCode, 0);
        // Waited for before reading standard error, so all of the service's output is there to
        // show.
        const bool finished = waitForExit(service);
        const QByteArray serviceLog = service.readAllStandardError();
        QVERIFY2(finished, quit.err + serviceLog);
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        QFile log(m_home + "/.local/share/Norvane/Kestrom/log/kestrom.log");
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QByteArray logged = log.readAll();
        QVERIFY2(logged.contains("Starting Kestrom Daemon."), logged);
        QVERIFY2(logged.contains("Stopping Kestrom Daemon."), logged);
    }

    // Another service holds the channel but has not answered the probe yet.
    void channelTakenMeanwhile()
    {
        ServiceLock otherService;
        // Holding the lock file beside the channel path makes the child see another service that
        // has not answered yet.
        QCOMPARE(otherService.tryLock(channelPath() + ".lock"), ServiceLock::Locked);
        const Run run = kestrom({"-t"});
        // 255 with no Starting line: the child stops before becoming a service.
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.err.contains("Can not start IPC server on local socket/named pipe: " + channelPath().toUtf8()),
                 run.err);
        QVERIFY2(run.err.contains("Service is already running, exit\n"), run.err);
        QVERIFY(!run.err.contains("Starting Kestrom Daemon."));
    }

    void unsafeRuntimeFolder()
    {
        // 0777 lets any user write, which the service must refuse before it creates its socket.
        const QString folder = makeDir("open-runtime", 0777);
        QProcess service;
        startService(service, processEnvironment(folder, m_home), {"-t"});
        QVERIFY(waitForExit(service));
        QCOMPARE(service.exitCode(), 255);
        const QByteArray err = service.readAllStandardError();
        QVERIFY2(err.contains("other users may write"), err);
        QVERIFY(!err.contains("Starting Kestrom Daemon."));
        QVERIFY(!QFile::exists(folder + "/kstservice"));
    }

    void anotherUserIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a service as another user");
        // A folder everyone may look into: only the socket's own mode keeps others out.
        const QString folder = makeDir("owner-runtime", 0755, ownerUid);
        const QString home = makeDir("owner-home", 0700, ownerUid);
        const QProcessEnvironment env = processEnvironment(folder, home);
        if (runAs(ownerUid, env, {"--version"}).exitCode != 0)
            QSKIP("the program cannot be run by another user from this build folder");

        QProcess service;
        // The uid appears in hex in the socket name, e.g. 65534 gives "kstservice-fffe".
        const QString path = folder + "/kstservice-" + QString::number(ownerUid, 16);
        startService(service, env, {"-t"}, ownerUid);
        QVERIFY(waitForStart(service, path));

        struct stat info
        {
        };
        // lstat, so the check is about the path itself and never follows a link.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_uid, ownerUid);
        // The folder is 0755, so the EACCES below can only come from this 0700 mode on the socket.
        QCOMPARE(int(info.st_mode & 0777), 0700);

        QCOMPARE(connectAs(strangerUid, path), EACCES);
        QCOMPARE(connectAs(ownerUid, path), 0);

        QCOMPARE(runAs(ownerUid, env, {"-q"}).exitCode, 0);
        QVERIFY(waitForExit(service));
        QCOMPARE(service.exitCode(), 0);
    }

private:
    QString channelPath() const
    {
        // Global name when running as the system account, session name otherwise, always inside
        // m_runtime.
        const QString name = UserAccount::runsAsSystem() ? ControlChannel::globalName() : ControlChannel::sessionName();
        return m_runtime + QLatin1Char('/') + name;
    }

    QString makeDir(const QString &name, int mode, uid_t owner = ::geteuid()) const
    {
        const QString path = m_base.filePath(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
        // chown only when another owner is asked for; a failure is only a warning, and the later
        // checks then fail or skip.
        if (owner != ::geteuid() && ::chown(QFile::encodeName(path).constData(), owner, owner) != 0)
            qWarning() << "cannot hand" << path << "to" << owner;
        return path;
    }

    // Keeps the program out of the real home and the real runtime folders.
    static QProcessEnvironment processEnvironment(const QString &runtime, const QString &home)
    {
        // Starts from the test's own environment, so PATH and the rest still let the program run.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTROM_RUNTIME_DIR", runtime);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("KESTROM_CONFIG", home + "/kestrom.conf");
        // offscreen lets -t and -s run without a display server.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    static void startService(QProcess &process, const QProcessEnvironment &env, const QStringList &args,
                             uid_t uid = ::geteuid())
    {
        process.setProcessEnvironment(env);
        // Same user: start directly. Otherwise setpriv sets real and effective uid and gid and
        // drops supplementary groups. Either way this only starts; callers wait with waitForStart
        // or waitForExit.
        if (uid == ::geteuid()) {
            process.start(kestromPath(), args);
        } else {
            process.start("setpriv", QStringList{QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid),
                                                 "--clear-groups", kestromPath()} +
                                         args);
        }
    }

    // Control instances run with this thread's event loop turning, so the service's end
    // may have been noticed already.
    static bool waitForExit(QProcess &service)
    {
        // The state is checked first because waitForFinished on a process already seen to end
        // would wait for nothing.
        return service.state() == QProcess::NotRunning || service.waitForFinished(10000);
    }

    // The service has started once its control socket is in place: from then on
    // its log lines go to its log file, not to standard error.
    static bool waitForStart(QProcess &service, const QString &socketPath)
    {
        const bool started = QTest::qWaitFor(
            [&] { return QFileInfo::exists(socketPath) || service.state() == QProcess::NotRunning; }, 10000);
        // Checked again after the wait: a service that exited, even with a socket left behind,
        // counts as not started.
        if (!started || service.state() == QProcess::NotRunning) {
            qWarning().noquote() << "service did not start:" << service.readAllStandardError();
            return false;
        }
        return true;
    }

    // Runs one control instance while this thread's event loop keeps serving.
    Run kestrom(const QStringList &args, const QByteArray &input = {}) const
    {
        // Always uses the shared test runtime and home from initTestCase.
        return runProcess(kestromPath(), args, processEnvironment(m_runtime, m_home), input);
    }

    static Run runAs(uid_t uid, const QProcessEnvironment &env, const QStringList &args)
    {
        return runProcess("setpriv",
                          QStringList{QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid), "--clear-groups",
                                      kestromPath()} +
                              args,
                          env, {});
    }

    static Run runProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                          const QByteArray &input)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        // QSignalSpy::wait runs the event loop, unlike waitForFinished, so an IPCServer in this
        // process keeps serving while the child runs.
        QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        process.start(program, args);
        process.write(input);
        // Closing the write channel gives the child end-of-file after the given input, so a prompt
        // with no more input does not block.
        process.closeWriteChannel();
        Run run;
        // After 30 s the child is killed and an empty Run with exit code -1 is returned.
        if (!finished.wait(30000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        // A crash gives -1 here, never the exit code of a process that ended abnormally.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    // One base folder for the whole run, holding runtime, home, photos and the folders made for
    // other users.
    QTemporaryDir m_base;
    QString m_runtime;
    QString m_home;
};

QTEST_GUILESS_MAIN(TestKestromProcess)
#include "tst_kestromprocess.moc"
