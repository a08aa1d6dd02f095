// The real service killed with SIGKILL at random moments, while a remote user reads,
// writes, copies and asks for public links through an in-process stand-in cloud. After
// every kill: the link database is whole, the settings load, nothing in the share changed
// but the files being written, what was answered OK before the kill is still on disk, and
// the restarted service comes up, links again and answers from its link database.
//
// KESTROM_CRASH_TRIALS sets the number of trials (3 by default, for CTest; scripts/
// crashsafety.sh runs many), KESTROM_CRASH_SEED repeats a run.
#include "accountstore.h"
#include "certificateauthority.h"
#include "linkmessage.h"
#include "relay.h"
#include "relayclient.h"
#include "relaynotice.h"
#include "restservice.h"
#include "servicesandbox.h"
#include "treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>

using Run = ServiceSandbox::Run;

namespace {

const char *const shareName = "Vault";
// Everything the remote user writes or copies goes here; the rest of the share is only read.
const char *const workFolder = "incoming";

QByteArray sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

std::unique_ptr<LinkMessage> message(LinkMessage::LinkMessageType type, const QVariantHash &params)
{
    auto request = std::make_unique<LinkMessage>();
    request->setType(type);
    request->setParams(params);
    return request;
}

} // namespace

class TestCrashSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedService_data();
    void killedService();

private:
    struct Expectations
    {
        // Relative path in the share -> content answered as written or copied.
        QHash<QString, QByteArray> files;
        // Relative path -> public link answered for it.
        QHash<QString, QString> links;
        int operations = 0;
    };

    Run kestrom(const QStringList &args, const QByteArray &input = {}) { return m_sandbox.run(args, input); }
    bool startService();
    bool waitForStatus(const QByteArray &text, int timeoutMs);
    bool waitForDevices(int count, int timeoutMs);
    void killService();
    QString remote(const QString &relative) const;
    // Reads, writes, copies and link requests until the service is gone or `until` is reached.
    void drive(Expectations &done, int trial, qint64 until);
    QString askLink(RelayClient &client, const QString &relative);
    TreeSnapshot::Entries readOnlyPart() const;
    QString databasePath() const { return m_home + QStringLiteral("/.local/share/Norvane/Kestrom/share.db"); }
    QString settingsPath() const { return m_home + QStringLiteral("/.config/Norvane/Kestrom.conf"); }

    ServiceSandbox m_sandbox;
    QString m_home;
    QString m_share;
    std::unique_ptr<CertificateAuthority> m_ca;
    AccountStore m_accounts;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<Relay> m_relay;
    QProcess m_service;
    bool m_killed = false;
    QRandomGenerator m_random;
    // Relative path -> content of the files that are only read.
    QHash<QString, QByteArray> m_readOnly;
    // Every link answered so far, over all trials: a link handed out stays the item's link.
    QHash<QString, QString> m_links;
};

void TestCrashSafety::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFileInfo(ServiceSandbox::kestromPath()).isExecutable());
    QVERIFY(m_sandbox.isValid());
    m_home = m_sandbox.home();

    quint32 seed = QRandomGenerator::system()->generate();
    if (qEnvironmentVariableIsSet("KESTROM_CRASH_SEED"))
        seed = qEnvironmentVariable("KESTROM_CRASH_SEED").toUInt();
    qInfo("seed %u (KESTROM_CRASH_SEED=%u repeats this run)", seed, seed);
    m_random.seed(seed);

    m_share = QDir(m_sandbox.base()).filePath(QLatin1String(shareName));
    for (const char *folder : {"docs", "docs/old", "photos", workFolder})
        QVERIFY(QDir().mkpath(m_share + QLatin1Char('/') + QLatin1String(folder)));
    const QList<QPair<QString, int>> files = {
        {"docs/readme.txt", 900},       {"docs/report.pdf", 300000}, {"docs/old/notes.txt", 4000},
        {"docs/old/table.csv", 70000},  {"photos/a.jpg", 900000},    {"photos/a.cover.jpg", 2000},
        {"photos/b.jpg", 1500000},      {"photos/b.jpg.tags", 60},   {"top.bin", 2100000},
    };
    for (const auto &entry : files) {
        QByteArray content(entry.second, '\0');
        m_random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
        QFile file(m_share + QLatin1Char('/') + entry.first);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
        m_readOnly.insert(entry.first, content);
    }

    m_ca = std::make_unique<CertificateAuthority>(CertificateAuthority::create("Kestrom test CA"));
    m_accounts.add("ann", "s3cret");
    m_rest = std::make_unique<RestService>(*m_ca, &m_accounts);
    QVERIFY2(m_rest->start(0), qPrintable(m_rest->errorString()));
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(*m_ca));
    m_relay->setMaxConnections(3);
    QVERIFY2(m_relay->listen(QHostAddress::LocalHost, 0), qPrintable(m_relay->errorString()));
    m_sandbox.writeConfig(m_relay->ports().value(0), m_rest->port(), m_ca->certificate());

    // Signed in and sharing once; every trial then starts from the stored profile.
    QVERIFY(startService());
    QVERIFY2(waitForStatus("User: ", 30000), m_service.readAll());
    QCOMPARE(kestrom({"-l"}, "ann\ns3cret\n").exitCode, 0);
    QVERIFY2(waitForStatus("Online", 60000), m_service.readAll());
    const Run added = kestrom({"-a", m_share});
    QVERIFY2(added.exitCode == 0, added.err);
    RelayClient client(m_relay.get());
    QVERIFY(client.waitForDataLinks(1, 30000));
    QVERIFY(QTest::qWaitFor([&] { return !askLink(client, "docs/readme.txt").isEmpty(); }, 30000));
    QCOMPARE(kestrom({"-q"}).exitCode, 0);
    QVERIFY(m_service.state() == QProcess::NotRunning || m_service.waitForFinished(30000));
    QVERIFY(waitForDevices(0, 30000));
}

void TestCrashSafety::cleanupTestCase()
{
    killService();
}

bool TestCrashSafety::startService()
{
    m_killed = false;
    m_service.setProcessEnvironment(m_sandbox.environment());
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.start(ServiceSandbox::kestromPath(), {"-t"});
    if (!m_service.waitForStarted())
        return false;
    // Until the service listens, a control instance would find none and become the service
    // itself. A killed service leaves its socket file behind: only a connection tells.
    return QTest::qWaitFor(
               [&] {
                   QLocalSocket probe;
                   probe.connectToServer(m_sandbox.socketPath());
                   return probe.waitForConnected(1000) || m_service.state() != QProcess::Running;
               },
               60000) &&
           m_service.state() == QProcess::Running;
}

bool TestCrashSafety::waitForStatus(const QByteArray &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    Run run;
    while (timer.elapsed() < timeoutMs && m_service.state() == QProcess::Running) {
        run = kestrom({"-i"});
        if (run.exitCode == 0 && run.out.contains(text))
            return true;
        QTest::qWait(200);
    }
    qWarning("no '%s' in the status: exit %d\n%s%s", text.constData(), run.exitCode, run.out.constData(),
             run.err.constData());
    return false;
}

bool TestCrashSafety::waitForDevices(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_relay->devices().size() == count; }, timeoutMs);
}

void TestCrashSafety::killService()
{
    if (m_service.state() == QProcess::NotRunning)
        return;
    m_killed = true;
    ::kill(pid_t(m_service.processId()), SIGKILL);
    m_service.waitForFinished(30000);
}

QString TestCrashSafety::remote(const QString &relative) const
{
    return QStringLiteral("/%1/%2/%3").arg(QHostInfo::localHostName(), QLatin1String(shareName), relative);
}

QString TestCrashSafety::askLink(RelayClient &client, const QString &relative)
{
    auto reply = client.call(*message(LinkMessage::GetPublicLink,
                                      {{QStringLiteral("filePath"), remote(relative)},
                                       {QStringLiteral("linkData"), QVariantHash()}}),
                             -1, 15000);
    return reply ? reply->params().value(QStringLiteral("link")).toString() : QString();
}

void TestCrashSafety::drive(Expectations &done, int trial, qint64 until)
{
    RelayClient client(m_relay.get());
    if (!client.waitForDataLinks(1, 30000))
        return;
    const QStringList sources = m_readOnly.keys();
    QElapsedTimer clock;
    clock.start();
    for (int step = 0; !m_killed && clock.elapsed() < until; ++step) {
        const QString source = sources.at(m_random.bounded(sources.size()));
        const QString target = QStringLiteral("%1/t%2-%3.bin").arg(QLatin1String(workFolder)).arg(trial).arg(step);
        switch (m_random.bounded(4)) {
        case 0: {
            QByteArray read;
            if (client.readFile(remote(source), &read, 65536, 4, 15000)) {
                // A read answered with other bytes than the file's is a fault whether or not a kill follows.
                QCOMPARE(sha(read), sha(m_readOnly.value(source)));
                ++done.operations;
            }
            break;
        }
        case 1: {
            QByteArray content(int(m_random.bounded(1, 600000)), '\0');
            m_random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
            if (client.writeFile(remote(target), content, 65536, 4, 15000)) {
                done.files.insert(target, content);
                ++done.operations;
            }
            break;
        }
        case 2: {
            auto reply = client.call(*message(LinkMessage::Copy, {{QStringLiteral("filePath"), remote(source)},
                                                                  {QStringLiteral("destPath"), remote(target)}}),
                                     -1, 15000);
            if (reply) {
                done.files.insert(target, m_readOnly.value(source));
                ++done.operations;
            }
            break;
        }
        default: {
            const QString link = askLink(client, source);
            if (!link.isEmpty()) {
                done.links.insert(source, link);
                ++done.operations;
            }
            break;
        }
        }
    }
}

TreeSnapshot::Entries TestCrashSafety::readOnlyPart() const
{
    TreeSnapshot::Entries entries = TreeSnapshot::take(m_share);
    const QString work = QLatin1String(workFolder) + QLatin1Char('/');
    for (auto it = entries.begin(); it != entries.end();)
        it = it.key().startsWith(work) ? entries.erase(it) : std::next(it);
    return entries;
}

void TestCrashSafety::killedService_data()
{
    QTest::addColumn<int>("trial");
    const int trials = qMax(1, qEnvironmentVariableIntValue("KESTROM_CRASH_TRIALS") ?: 3);
    for (int trial = 1; trial <= trials; ++trial)
        QTest::addRow("trial %d", trial) << trial;
}

void TestCrashSafety::killedService()
{
    QFETCH(int, trial);
    const TreeSnapshot::Entries before = readOnlyPart();
    QVERIFY(before.size() > m_readOnly.size());

    // One kill in five lands while the service starts; the others while it serves.
    const bool duringStart = m_random.bounded(5) == 0;
    const int killAfterMs = int(m_random.bounded(duringStart ? 1500 : 3000));
    Expectations done;
    QVERIFY(startService());
    if (duringStart) {
        QTest::qWait(killAfterMs);
    } else {
        QVERIFY2(waitForStatus("Online", 60000), m_service.readAll());
        QTimer::singleShot(killAfterMs, this, [this] { killService(); });
        drive(done, trial, killAfterMs + 30000);
        if (QTest::currentTestFailed())
            return;
    }
    killService();
    QCOMPARE(m_service.state(), QProcess::NotRunning);
    qInfo("trial %d: killed %s after %d ms, %d requests answered before", trial,
          duringStart ? "while starting" : "while serving", killAfterMs, done.operations);

    // What the kill may not have touched: everything but the files being written.
    const QStringList changed = TreeSnapshot::differences(before, readOnlyPart());
    QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QLatin1Char('\n'))));
    // What was answered as written or copied is on disk.
    for (auto it = done.files.cbegin(); it != done.files.cend(); ++it) {
        QFile file(m_share + QLatin1Char('/') + it.key());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(it.key()));
        QVERIFY2(sha(file.readAll()) == sha(it.value()), qPrintable(it.key()));
    }

    // The link database is whole and holds every link handed out.
    for (auto it = done.links.cbegin(); it != done.links.cend(); ++it)
        m_links.insert(it.key(), it.value());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(databasePath());
        QVERIFY(db.open());
        QSqlQuery check(db);
        QVERIFY(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
        QCOMPARE(check.value(0).toString(), QStringLiteral("ok"));
        QSqlQuery rows(db);
        QVERIFY(rows.exec(QStringLiteral("SELECT link FROM links")));
        QSet<QString> stored;
        while (rows.next())
            stored.insert(rows.value(0).toString());
        for (const QString &link : qAsConst(m_links))
            QVERIFY2(stored.contains(link), qPrintable(link));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));

    // The settings file is whole: the user and the share are still there.
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        QCOMPARE(settings.value(QStringLiteral("Settings/user")).toString(), QStringLiteral("ann"));
        settings.beginGroup(QStringLiteral("Shares"));
        QVERIFY2(settings.childKeys().contains(QLatin1String(shareName)),
                 qPrintable(settings.childKeys().join(QLatin1Char(','))));
    }

    // The restarted service loads them, links again and answers from its link database.
    QVERIFY(waitForDevices(0, 30000));
    QVERIFY(startService());
    QVERIFY2(waitForStatus("Online", 60000), m_service.readAll());
    const Run status = kestrom({"-i"});
    QVERIFY2(status.out.contains("User: ann"), status.out);
    QVERIFY2(status.out.contains(QByteArray("Share \"") + shareName + "\": " + QFile::encodeName(m_share)),
             status.out);
    {
        RelayClient client(m_relay.get());
        QVERIFY(client.waitForDataLinks(1, 30000));
        for (auto it = m_links.cbegin(); it != m_links.cend(); ++it)
            QCOMPARE(askLink(client, it.key()), it.value());
        const QString fresh = m_readOnly.keys().at(m_random.bounded(m_readOnly.size()));
        const QString link = askLink(client, fresh);
        QVERIFY2(!link.isEmpty(), qPrintable(client.errorString()));
        m_links.insert(fresh, link);
    }
    QCOMPARE(kestrom({"-q"}).exitCode, 0);
    // The service may be gone already: the control instance's run lets its end be seen.
    QVERIFY(m_service.state() == QProcess::NotRunning || m_service.waitForFinished(30000));
    QVERIFY2(m_service.exitStatus() == QProcess::NormalExit && m_service.exitCode() == 0,
             m_service.readAll().right(6000).constData());
    QVERIFY(waitForDevices(0, 30000));

    // The written files are the test's to clear; the share is otherwise as it was.
    QDir work(m_share + QLatin1Char('/') + QLatin1String(workFolder));
    QVERIFY(work.removeRecursively());
    QVERIFY(QDir().mkpath(work.path()));
}

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
