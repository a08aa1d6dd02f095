// scripts/demo.sh as a user runs it: with one of its ports held by another program it
// must stop before starting anything and say which port and why; with --check it must
// bring a shared folder to the gateway, where a browser signs in, lists and downloads,
// and then stop every part it started.
#include <QImageReader>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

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

    void checkShowsTheShare_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QStringList>("files");
        // No folder given: the sample folder the demo draws.
        QTest::newRow("sample folder") << QString() << "Samples"
                                       << QStringList{"Harbour at dusk.jpg", "Green meadow.jpg", "Turned upright.jpg",
                                                      "How it works.png", "Readme.md", "Notes.txt",
                                                      "Quiet evening.mp3"};
        // A name a URL must encode, with a file of the same kind inside.
        QTest::newRow("folder of the user") << "My files ü" << "My files ü"
                                            << QStringList{"a b & c.txt", "Straße.txt"};
    }

    void checkShowsTheShare()
    {
        QFETCH(QString, folder);
        QFETCH(QString, share);
        QFETCH(QStringList, files);

        QTemporaryDir dir;
        QStringList arguments{QStringLiteral(KESTROM_SOURCE_DIR "/scripts/demo.sh"), QStringLiteral("--check")};
        if (!folder.isEmpty()) {
            QVERIFY(QDir(dir.path()).mkpath(folder));
            for (const QString &name : files) {
                QFile file(dir.filePath(folder + '/' + name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(name.toUtf8().repeated(1000));
            }
            arguments << dir.filePath(folder);
        }
        const QString demoDir = dir.filePath("demo");
        QProcess demo;
        int restPort = 0;
        int linkPort = 0;
        startDemo(&demo, arguments, demoDir, &restPort, &linkPort);
        QVERIFY2(demo.waitForFinished(300000), "the demo did not end");
        const QString out = QString::fromUtf8(demo.readAllStandardOutput());
        const QString err = QString::fromUtf8(demo.readAllStandardError());
        QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(out + err));

        QRegularExpression seen(QStringLiteral("^\\[demo\\]  the gateway lists /[^/]+/%1, as a browser sees it$")
                                    .arg(QRegularExpression::escape(share)),
                                QRegularExpression::MultilineOption);
        QVERIFY2(seen.match(out).hasMatch(), qPrintable(out + err));
        QVERIFY2(out.contains("[demo]  check passed"), qPrintable(out));
        QVERIFY2(!out.contains("Press Ctrl-C"), qPrintable(out));

        // What --check looked at came from the share, byte for byte.
        const QString shared = folder.isEmpty() ? demoDir + "/Samples" : dir.filePath(folder);
        for (const QString &name : files)
            QVERIFY2(QFileInfo(shared + '/' + name).isFile(), qPrintable(name));
        QVERIFY(QFileInfo::exists(demoDir + "/check/download"));

        verifyStoppedInOrder(demoDir, restPort, linkPort);
    }

    // The pictures and the sound of the sample folder are what the page is meant to show.
    void sampleFolderHoldsWhatItSays()
    {
        QTemporaryDir dir;
        QProcess samples;
        samples.start(qEnvironmentVariable("KESTROM_TEST_BINARY_DIR") + "/packaging/kestrom-demo-samples",
                      {dir.filePath("Samples")});
        QVERIFY(samples.waitForFinished(60000));
        QCOMPARE(samples.exitCode(), 0);

        // Stored on its side, upright once the EXIF orientation is applied.
        QImageReader turned(dir.filePath("Samples/Turned upright.jpg"));
        turned.setAutoTransform(false);
        QCOMPARE(turned.read().size(), QSize(1200, 900));
        QImageReader upright(dir.filePath("Samples/Turned upright.jpg"));
        upright.setAutoTransform(true);
        QCOMPARE(upright.read().size(), QSize(900, 1200));

        QFile audio(dir.filePath("Samples/Quiet evening.mp3"));
        QVERIFY(audio.open(QIODevice::ReadOnly));
        const QByteArray bytes = audio.readAll();
        QVERIFY(bytes.startsWith("ID3"));
        const int cover = bytes.indexOf("APIC");
        QVERIFY(cover > 0);
        QVERIFY(bytes.indexOf("image/jpeg", cover) > cover);
        QVERIFY(bytes.indexOf("\xFF\xD8\xFF", cover) > cover);
        QVERIFY(QImage(dir.filePath("Samples/Harbour at dusk.jpg")).width() > 0);
        QVERIFY(QImage(dir.filePath("Samples/How it works.png")).width() > 0);
    }

    // A terminal's Ctrl-C reaches the script and everything it started in its process
    // group: the node must still be stopped by a quit request, and the cloud after it.
    void ctrlCStopsEverything()
    {
        QTemporaryDir dir;
        const QString demoDir = dir.filePath("demo");
        QProcess demo;
        int restPort = 0;
        int linkPort = 0;
        // A session of its own, as a shell gives a job: its process group is its pid.
        startDemo(&demo, {QStringLiteral("bash"), QStringLiteral(KESTROM_SOURCE_DIR "/scripts/demo.sh")}, demoDir,
                  &restPort, &linkPort, QStringLiteral("setsid"));
        QString out;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         out += QString::fromUtf8(demo.readAllStandardOutput());
                         return out.contains("Press Ctrl-C to stop.") || demo.state() == QProcess::NotRunning;
                     },
                     300000),
                 qPrintable(out));
        QVERIFY2(demo.state() == QProcess::Running, qPrintable(out + demo.readAllStandardError()));
        QVERIFY2(out.contains(QStringLiteral("Open https://localhost:%1/ in a browser and sign in as \"demo\", "
                                             "password \"demo\".").arg(restPort)),
                 qPrintable(out));
        QVERIFY2(out.contains(demoDir + "/devcloud/ca/ca.crt"), qPrintable(out));

        QCOMPARE(::kill(-pid_t(demo.processId()), SIGINT), 0);
        QVERIFY2(demo.waitForFinished(120000), "the demo did not stop on Ctrl-C");
        out += QString::fromUtf8(demo.readAllStandardOutput());
        QCOMPARE(demo.exitCode(), 0);
        QVERIFY2(out.contains("[demo]  stopped; everything is in " + demoDir), qPrintable(out));
        verifyStoppedInOrder(demoDir, restPort, linkPort);
    }

    void checkRefusesAMissingFolder()
    {
        QTemporaryDir dir;
        QProcess demo;
        int restPort = 0;
        int linkPort = 0;
        startDemo(&demo,
                  {QStringLiteral(KESTROM_SOURCE_DIR "/scripts/demo.sh"), QStringLiteral("--check"),
                   dir.filePath("absent")},
                  dir.filePath("demo"), &restPort, &linkPort);
        QVERIFY(demo.waitForFinished(60000));
        QCOMPARE(demo.exitCode(), 1);
        const QString err = QString::fromUtf8(demo.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("[demo]  cannot share %1: not a folder").arg(dir.filePath("absent"))),
                 qPrintable(err));
        QVERIFY(!QFileInfo::exists(dir.filePath("demo")));
    }

private:
    // Stopped in order: the node said goodbye, and nothing listens any more.
    static void verifyStoppedInOrder(const QString &demoDir, int restPort, int linkPort)
    {
        QFile log(demoDir + "/home/.local/share/Norvane/Kestrom/log/kestrom.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains("Stopping Kestrom Daemon."), "the node was not stopped by a quit request");
        for (int port : {restPort, linkPort}) {
            QTcpServer probe;
            QVERIFY2(probe.listen(QHostAddress::LocalHost, quint16(port)), qPrintable(QString::number(port)));
        }
    }

    // The demo on two ports that were free a moment ago, run from what is built.
    static void startDemo(QProcess *demo, const QStringList &arguments, const QString &demoDir, int *restPort,
                          int *linkPort, const QString &program = QStringLiteral("bash"))
    {
        QTcpServer rest;
        QTcpServer link;
        QVERIFY(rest.listen(QHostAddress::LocalHost, 0));
        QVERIFY(link.listen(QHostAddress::LocalHost, 0));
        *restPort = rest.serverPort();
        *linkPort = link.serverPort();
        rest.close();
        link.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTROM_DEMO_SKIP_BUILD", "1");
        env.insert("KESTROM_BUILD_DIR", qEnvironmentVariable("KESTROM_TEST_BINARY_DIR"));
        env.insert("KESTROM_DEMO_DIR", demoDir);
        env.insert("KESTROM_DEMO_REST_PORT", QString::number(*restPort));
        env.insert("KESTROM_DEMO_LINK_PORT", QString::number(*linkPort));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        demo->setProcessEnvironment(env);
        demo->start(program, arguments);
        QVERIFY(demo->waitForStarted());
    }
};

QTEST_GUILESS_MAIN(TestDemoScript)
#include "tst_demoscript.moc"
