/*
 * Runs the built kestrom-devcloud binary as a child process and checks what it shows from outside:
 * the announced REST port, a CA that survives restarts, accounts from a file and the command line,
 * and exit codes and messages on bad input. DevcloudProcess starts it on port 0 and reads the
 * chosen port from its standard output; checkAuth then posts to that port trusting only the CA
 * file the process wrote. The binary is found through KESTROM_TEST_BINARY_DIR, and initTestCase
 * fails at once if it is not there.
 */
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString devcloudBinary()
{
    // An unset variable leaves a path starting at the root folder, which initTestCase reports.
    return qEnvironmentVariable("KESTROM_TEST_BINARY_DIR") + QStringLiteral("/devcloud/kestrom-devcloud");
}

// A running kestrom-devcloud on a free loopback port.
class DevcloudProcess
{
public:
    // Appends --rest-port 0 after the caller's arguments and returns true once stdout announces
    // the port. It returns false if the process does not start within 10 s or exits before the
    // line appears.
    bool start(const QStringList &arguments)
    {
        m_process.setProgram(devcloudBinary());
        m_process.setArguments(arguments + QStringList{"--rest-port", "0"});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        const QRegularExpression ready("REST service on https://localhost:(\\d+)/rest");
        while (m_process.state() == QProcess::Running) {
            // Output is gathered and the whole buffer matched again each time, since the line can
            // arrive in pieces.
            m_output += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = ready.match(QString::fromUtf8(m_output));
            if (match.hasMatch()) {
                m_port = match.captured(1).toUShort();
                return true;
            }
            // Waits at most 1 s per turn; there is no overall limit while the process keeps
            // running.
            m_process.waitForReadyRead(1000);
        }
        return false;
    }

    ~DevcloudProcess()
    {
        // Tests that already stopped the process skip this.
        if (m_process.state() == QProcess::Running) {
            m_process.terminate();
            m_process.waitForFinished(10000);
        }
    }

    QProcess &process() { return m_process; }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};

} // namespace

class TestDevcloudProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(devcloudBinary()), qPrintable(devcloudBinary())); }

    void accountsFromFileAndCommandLineWithAPersistentCa()
    {
        QTemporaryDir dir;
        QFile accounts(dir.filePath("accounts"));
        QVERIFY(accounts.open(QIODevice::WriteOnly));
        // A comment line and one user:password line.
        accounts.write("# test accounts\nann:from-file\n");
        accounts.close();
        // The command-line value contains two colons and must still sign in as written.
        const QStringList arguments = {"--data-dir", dir.filePath("data"), "--accounts", accounts.fileName(),
                                       "--account", "bea:from:command"};

        QByteArray firstCa;
        // Both runs share one data folder, so the second run finds what the first left behind.
        for (int run = 0; run < 2; ++run) {
            DevcloudProcess devcloud;
            QVERIFY(devcloud.start(arguments));
            QFile caFile(dir.filePath("data/ca/ca.crt"));
            QVERIFY(caFile.open(QIODevice::ReadOnly));
            const QByteArray ca = caFile.readAll();
            if (run == 0)
                firstCa = ca;
            // A restart keeps the CA, so provisioned devices stay valid.
            QCOMPARE(ca, firstCa);

            QCOMPARE(checkAuth(devcloud.port(), ca, "ann:from-file"), 200);
            QCOMPARE(checkAuth(devcloud.port(), ca, "bea:from:command"), 200);
            // A wrong password gives 403.
            QCOMPARE(checkAuth(devcloud.port(), ca, "ann:wrong"), 403);

            // A termination request must end in a normal exit with code 0.
            devcloud.process().terminate();
            QVERIFY(devcloud.process().waitForFinished(10000));
            QCOMPARE(devcloud.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(devcloud.process().exitCode(), 0);
        }
    }

    // Each row is a usage error: exit code 2 and some text on stderr.
    void badArgumentsExitWithTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("account without password") << QStringList{"--account", "ann"};
        QTest::newRow("missing accounts file") << QStringList{"--accounts", "/nonexistent/accounts"};
        // 70000 is above the largest TCP port, 65535.
        QTest::newRow("port out of range") << QStringList{"--rest-port", "70000"};
        QTest::newRow("shares listed without a relay") << QStringList{"--list-shares"};
    }

    void badArgumentsExitWithTwo()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        QProcess process;
        process.start(devcloudBinary(), QStringList{"--data-dir", dir.path()} + arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(!process.readAllStandardError().isEmpty());
    }

    void takenPortIsNamedAndNothingIsLeft_data()
    {
        QTest::addColumn<bool>("restTaken");
        QTest::newRow("REST port") << true;
        QTest::newRow("link port") << false;
    }

    // While holder keeps a port taken, the process must exit with code 1, name the address in its
    // error and not create its data folder.
    void takenPortIsNamedAndNothingIsLeft()
    {
        QFETCH(bool, restTaken);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString taken = QString::number(holder.serverPort());
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        QProcess process;
        process.start(devcloudBinary(), {"--data-dir", data, "--rest-port", restTaken ? taken : "0", "--link-port",
                                         restTaken ? "0" : taken});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        // \S+ requires some reason after the address.
        const QRegularExpression said("cannot listen on 127\\.0\\.0\\.1:" + taken + ": \\S+");
        QVERIFY2(said.match(err).hasMatch(), qPrintable(err));
        QVERIFY2(!QFileInfo::exists(data), qPrintable(data));
    }

private:
    // Posts to /rest/checkauth with the credentials base64-encoded after a basic: prefix, trusting
    // only caPem. Returns the HTTP status, or 0 if no status arrives within 20 s; the reply is
    // deleted either way.
    int checkAuth(quint16 port, const QByteArray &caPem, const QByteArray &credentials)
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1/rest/checkauth").arg(port)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(caPem, QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setRawHeader("authorization", "basic:" + credentials.toBase64());
        QNetworkReply *reply = m_network.post(request, QByteArray());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(20000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return status;
    }

    QNetworkAccessManager m_network;
};

QTEST_GUILESS_MAIN(TestDevcloudProcess)
#include "tst_devcloudprocess.moc"
