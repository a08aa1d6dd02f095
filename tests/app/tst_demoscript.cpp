// scripts/demo.sh as a user runs it, with one of its ports held by another program:
// it must stop before starting anything and say which port and why.
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

class TestDemoScript : public QObject
{
    Q_OBJECT

private slots:
    void portTaken_data()
    {
        QTest::addColumn<bool>("restTaken");
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("variable");
        QTest::newRow("REST port") << true << "REST" << "KESTROM_DEMO_REST_PORT";
        QTest::newRow("relay port") << false << "relay" << "KESTROM_DEMO_LINK_PORT";
    }

    void portTaken()
    {
        QFETCH(bool, restTaken);
        QFETCH(QString, part);
        QFETCH(QString, variable);

        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        QTcpServer spare;
        QVERIFY(spare.listen(QHostAddress::LocalHost, 0));
        const QString taken = QString::number(holder.serverPort());
        // Free while the demo looks at it.
        const QString free = QString::number(spare.serverPort());
        spare.close();

        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTROM_DEMO_SKIP_BUILD", "1");
        env.insert("KESTROM_BUILD_DIR", qEnvironmentVariable("KESTROM_TEST_BINARY_DIR"));
        env.insert("KESTROM_DEMO_DIR", dir.filePath("demo"));
        env.insert("KESTROM_DEMO_REST_PORT", restTaken ? taken : free);
        env.insert("KESTROM_DEMO_LINK_PORT", restTaken ? free : taken);
        QProcess demo;
        demo.setProcessEnvironment(env);
        demo.start("bash", {QStringLiteral(KESTROM_SOURCE_DIR "/scripts/demo.sh")});
        QVERIFY(demo.waitForStarted());
        // The holder accepts the demo's probe; the event loop must turn for that.
        QVERIFY(QTest::qWaitFor([&] { return demo.state() == QProcess::NotRunning; }, 60000));
        const QString err = QString::fromLocal8Bit(demo.readAllStandardError());
        QCOMPARE(demo.exitCode(), 1);
        const QString said = QString("[demo]  cannot start: port %1 on 127.0.0.1 (the stand-in cloud's %2 port) is "
                                     "in use; stop what listens there or set %3 to a free port")
                                 .arg(taken, part, variable);
        QVERIFY2(err.split('\n').contains(said), qPrintable(err));
        // Nothing was started or made.
        QVERIFY(!QFileInfo::exists(dir.filePath("demo")));
    }
};

QTEST_GUILESS_MAIN(TestDemoScript)
#include "tst_demoscript.moc"
