/*
 * Drives FileLogger against real files in a TempTree. Each test writes an INI settings file whose
 * [logging] group sets the options, then builds a logger from it. It logs either directly through
 * log() or through the process-wide LogHandler. It then reads back the log file, the numbered
 * backups or what StderrCapture caught. Tests that install the logger as the handler uninstall it
 * or destroy it before returning, so later tests do not log into a dead object. Fatal output is
 * checked in a separate child process, because the fatal message ends that process.
 */
#include "filelogger.h"
#include "loghandler.h"
#include "stderrcapture.h"
#include "temptree.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Puts an unrelated group ahead of the logging group, so settingsWrittenBack can see whether the
// logger leaves other groups alone. The caller's text becomes the body of [logging], with one
// key=value per line.
QString ini(const QString &logging)
{
    return QStringLiteral("[Network]\nhost=relay.example\n\n[logging]\n") + logging;
}

void logLine(Logger &logger, int type, const QString &text)
{
    logger.log(type, text, QString(), QString(), 0);
}

} // namespace

class TestFileLogger : public QObject
{
    Q_OBJECT

private slots:
    // Test mode makes QStandardPaths return test-only locations, so no run touches the user's real
    // directories.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // With no minLevel key, none of the four types reaches the file, yet the file is still
    // created. The inner scope destroys the logger before the read, so anything held back would
    // already have been written.
    void withoutMinLevelNothingIsWritten()
    {
        TempTree tree;
        const QString conf = tree.addFile("etc/kestrom.conf", ini("fileName=kestrom.log\n").toUtf8());
        {
            FileLogger logger(conf, QString(), 0);
            logLine(logger, QtDebugMsg, "d");
            logLine(logger, QtWarningMsg, "w");
            logLine(logger, QtCriticalMsg, "c");
            logLine(logger, QtInfoMsg, "i");
        }
        QVERIFY(QFile::exists(tree.filePath("etc/kestrom.log")));
        QCOMPARE(tree.read("etc/kestrom.log"), QByteArray());
    }

    // In all three rows the expected result is the same path. A name passed to the constructor
    // overrides the configured one, and a relative name resolves against the settings file's
    // folder.
    void relativeNameFollowsTheSettingsFile_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("given");
        QTest::newRow("name from the settings") << "logs/kestrom.log" << QString();
        QTest::newRow("name given to the logger") << QString() << "logs/kestrom.log";
        QTest::newRow("given name wins") << "elsewhere.log"
                                         << "logs/kestrom.log";
    }

    // The working directory is moved to a sibling folder that has its own logs folder. If the name
    // were resolved against the working directory, the file would land there and the last check
    // would catch it. The working directory is restored before the comparisons so a failure cannot
    // leave it changed.
    void relativeNameFollowsTheSettingsFile()
    {
        QFETCH(QString, configured);
        QFETCH(QString, given);
        TempTree tree;
        tree.addDir("etc/logs");
        tree.addDir("cwd/logs");
        const QString conf = tree.addFile("etc/kestrom.conf",
                                          ini("minLevel=1\nmsgFormat={msg}\nfileName=" + configured + "\n").toUtf8());
        const QString savedCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tree.filePath("cwd")));
        {
            FileLogger logger(conf, given, 0);
            QCOMPARE(logger.fileName(), tree.filePath("etc/logs/kestrom.log"));
            QCOMPARE(logger.currentFileName(), tree.filePath("etc/logs/kestrom.log"));
            logLine(logger, QtWarningMsg, "here");
        }
        QDir::setCurrent(savedCwd);
        QCOMPARE(tree.read("etc/logs/kestrom.log"), QByteArray("here\n"));
        QVERIFY(!QFile::exists(tree.filePath("cwd/logs/kestrom.log")));
    }

    // With bufferSize=3 the held-back debug lines are cut to two, because the releasing warning
    // takes the third slot: d1 to d5 plus the warning give d4, d5, WARNING. The message "{type}"
    // is itself expanded, giving "WARNING WARNING ". The later info message ranks above the
    // warning level and releases the debug line "never", despite its name. Type names are padded
    // to eight characters.
    void levelsAndBufferFromSettings()
    {
        TempTree tree;
        const QString conf =
            tree.addFile("kestrom.conf", ini("minLevel=1\nbufferSize=3\nmsgFormat={type}{msg}\n").toUtf8());
        const QString log = tree.filePath("kestrom.log");
        {
            FileLogger logger(conf, log, 0);
            for (int i = 1; i <= 5; ++i)
                logLine(logger, QtDebugMsg, QStringLiteral("d%1").arg(i));
            logLine(logger, QtWarningMsg, "{type}");
            logLine(logger, QtDebugMsg, "never");
            logLine(logger, QtInfoMsg, "i");
        }
        QCOMPARE(tree.read("kestrom.log"), QByteArray("DEBUG   d4\nDEBUG   d5\nWARNING WARNING \nDEBUG   never\n"
                                                      "INFO    i\n"));
    }

    // Before the refresh there is no minLevel, so "before" is dropped. After refreshSettings the
    // new format and minLevel 1 apply to "after". The flush makes the written line visible on disk
    // while the logger is still alive.
    void refreshPicksUpChangedSettings()
    {
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("msgFormat={msg}\nbufferSize=0\n").toUtf8());
        FileLogger logger(conf, tree.filePath("kestrom.log"), 0);
        logLine(logger, QtWarningMsg, "before");
        tree.addFile("kestrom.conf", ini("msgFormat=<{msg}>\nbufferSize=0\nminLevel=1\n").toUtf8());
        logger.refreshSettings();
        QCOMPARE(logger.minLevel(), 1);
        logLine(logger, QtWarningMsg, "after");
        logger.flush();
        QCOMPARE(tree.read("kestrom.log"), QByteArray("<after>\n"));
    }

    // What any caller logs through the process-wide handler, with a crafted name in it, stays on
    // its own line of the file.
    void craftedNameStaysOneLine_data()
    {
        // Each row pairs a name with the escaped form expected in the file. Line feed and carriage
        // return become \n and \r, while other C0 controls and the C1 next-line character become
        // \xNN.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("logged");

        QTest::newRow("line feed") << "a\n2026-01-01 00:00:00.000 CRITICAL forged"
                                   << QByteArray("a\\n2026-01-01 00:00:00.000 CRITICAL forged");
        QTest::newRow("carriage return") << "a\r2026-01-01 00:00:00.000 CRITICAL forged"
                                         << QByteArray("a\\r2026-01-01 00:00:00.000 CRITICAL forged");
        QTest::newRow("vertical tab and form feed") << "a\v\fb" << QByteArray("a\\x0b\\x0cb");
        QTest::newRow("next line") << QString::fromUtf16(u"a\u0085b") << QByteArray("a\\x85b");
    }

    // minLevel=0 writes each message at once, so both lines appear in call order. The test
    // library's handler is taken out and put back around the install, so these messages reach only
    // the file logger.
    void craftedNameStaysOneLine()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, logged);

        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=0\nbufferSize=0\n").toUtf8());
        {
            FileLogger logger(conf, tree.filePath("kestrom.log"), 0);
            // The test library's own handler must come back for the tests after this one.
            const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
            LogHandler::install(&logger);
            qDebug().noquote() << "Opening" << name;
            qWarning().noquote() << "Share not found:" << name;
            LogHandler::uninstall(&logger);
            qInstallMessageHandler(testHandler);
        }
        // "one\ntwo\n" splits into three parts with an empty tail, so a size of 3 means exactly
        // two lines and no line break leaked from the name.
        const QList<QByteArray> lines = tree.read("kestrom.log").split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.last().isEmpty());
        // The default format puts the type, padded to eight characters, and one space before the
        // message, so " DEBUG    Opening " precedes the escaped name.
        QVERIFY2(lines.at(0).contains(" DEBUG    Opening " + logged), lines.at(0));
        QVERIFY2(lines.at(0).endsWith(logged), lines.at(0));
        QVERIFY2(lines.at(1).contains(" WARNING  Share not found: " + logged), lines.at(1));
        for (const QByteArray &line : lines.mid(0, 2)) {
            for (const char c : line)
                QVERIFY2(uchar(c) >= 0x20 && uchar(c) != 0x7f, line);
        }
    }

    // After one logger has been built and destroyed, the settings file holds the effective values.
    // These are the given file name, the configured maxSize, msgFormat and minLevel, and the
    // defaults for missing keys: maxBackups 2, bufferSize 100 and the ISO-like timestamp format.
    // The Network group survives unchanged.
    void settingsWrittenBack()
    {
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=1\nmaxSize=500\nmsgFormat={msg}\n").toUtf8());
        const QString log = tree.filePath("kestrom.log");
        delete new FileLogger(conf, log, 0);

        QSettings settings(conf, QSettings::IniFormat);
        QCOMPARE(settings.value("Network/host").toString(), QStringLiteral("relay.example"));
        settings.beginGroup("logging");
        QCOMPARE(settings.value("fileName").toString(), log);
        QCOMPARE(settings.value("maxSize").toInt(), 500);
        QCOMPARE(settings.value("maxBackups").toInt(), 2);
        QCOMPARE(settings.value("msgFormat").toString(), QStringLiteral("{msg}"));
        QCOMPARE(settings.value("timestampFormat").toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        QCOMPARE(settings.value("minLevel").toInt(), 1);
        QCOMPARE(settings.value("bufferSize").toInt(), 100);
    }

    // Worked rows: "current\n" is 8 bytes, so maxSize 8 or 3 rotates before "next" is written,
    // while 9 does not and 0 never rotates. Rotation renames the file to .1 and shifts existing
    // backups up by one, then deletes those beyond maxBackups. With maxBackups 0 every backup is
    // kept, but the shift counts only consecutive numbers from 1, so with {1, 3} the .1 file moves
    // to .2 and .3 is left alone.
    void rotation_data()
    {
        QTest::addColumn<int>("maxSize");
        QTest::addColumn<int>("maxBackups");
        QTest::addColumn<QList<int>>("existing");
        // "number=content" for every backup expected afterwards, 1 to 5
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("first rotation") << 8 << 2 << QList<int>{} << QStringList{"1=current"};
        QTest::newRow("one backup shifted") << 8 << 2 << QList<int>{1} << QStringList{"1=current", "2=b1"};
        QTest::newRow("oldest dropped") << 8 << 2 << QList<int>{1, 2} << QStringList{"1=current", "2=b1"};
        QTest::newRow("surplus dropped") << 8 << 2 << QList<int>{1, 2, 3, 4} << QStringList{"1=current", "2=b1"};
        QTest::newRow("single backup") << 8 << 1 << QList<int>{1} << QStringList{"1=current"};
        QTest::newRow("zero keeps every backup")
            << 8 << 0 << QList<int>{1, 2, 3} << QStringList{"1=current", "2=b1", "3=b2", "4=b3"};
        QTest::newRow("counting stops at a gap")
            << 8 << 0 << QList<int>{1, 3} << QStringList{"1=current", "2=b1", "3=b3"};
        QTest::newRow("over the maximum size") << 3 << 2 << QList<int>{} << QStringList{"1=current"};
        QTest::newRow("below the maximum size") << 9 << 2 << QList<int>{1} << QStringList{"1=b1"};
        QTest::newRow("zero size never rotates") << 0 << 2 << QList<int>{1} << QStringList{"1=b1"};
    }

    void rotation()
    {
        QFETCH(int, maxSize);
        QFETCH(int, maxBackups);
        QFETCH(QList<int>, existing);
        QFETCH(QStringList, expected);

        TempTree tree;
        const QString conf = tree.addFile(
            "kestrom.conf",
            ini(QStringLiteral("minLevel=1\nmsgFormat={msg}\nmaxSize=%1\nmaxBackups=%2\n").arg(maxSize).arg(maxBackups))
                .toUtf8());
        // Each existing backup holds "bN" with its own number, so the expected list shows where
        // each one moved.
        for (int number : existing)
            tree.addFile(QStringLiteral("kestrom.log.%1").arg(number), "b" + QByteArray::number(number) + "\n");
        const QString log = tree.filePath("kestrom.log");
        FileLogger logger(conf, log, 0);
        logLine(logger, QtWarningMsg, "current"); // 8 bytes with the line end
        logger.flush();
        // Criticals are flushed at once: this one shows where writing goes on.
        logLine(logger, QtCriticalMsg, "next");
        // Whether rotation happened is read from the first expected entry: the current text ends
        // up in .1 only after a rotation.
        const bool rotated = expected.first() == QLatin1String("1=current");
        QCOMPARE(tree.read("kestrom.log"), QByteArray(rotated ? "next\n" : "current\nnext\n"));

        QStringList found;
        // Only backups 1 to 5 are examined, which covers every row's largest expected number.
        for (int number = 1; number <= 5; ++number) {
            const QString name = QStringLiteral("kestrom.log.%1").arg(number);
            if (QFile::exists(tree.filePath(name)))
                found << QStringLiteral("%1=%2").arg(number).arg(QString::fromLatin1(tree.read(name).trimmed()));
        }
        QCOMPARE(found, expected);
    }

    // The folder of the log path does not exist, so the constructor warns "Cannot open log file
    // <path>: <reason>" and reports an empty currentFileName. ignoreMessage makes the test fail if
    // that warning is missing. Later lines go to standard error, still in the configured format.
    void unopenableFileFallsBackToStandardError()
    {
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=1\nmsgFormat=[{msg}]\n").toUtf8());
        const QString log = tree.filePath("missing/kestrom.log");
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Cannot open log file " + QRegularExpression::escape(log) + ": .+"));
        FileLogger logger(conf, log, 0);
        QCOMPARE(logger.currentFileName(), QString());
        StderrCapture capture;
        logLine(logger, QtWarningMsg, "kept");
        QCOMPARE(capture.take(), QByteArray("[kept]\n"));
    }

    // Every write to /dev/full fails. The critical is written at once, which raises the write
    // warning. That line and all later ones are then sent to standard error instead of being lost,
    // and currentFileName becomes empty.
    void writeErrorFallsBackToStandardError()
    {
        if (!QFileInfo(QStringLiteral("/dev/full")).isWritable())
            QSKIP("needs a writable /dev/full");
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=1\nmsgFormat=[{msg}]\n").toUtf8());
        FileLogger logger(conf, QStringLiteral("/dev/full"), 0);
        QCOMPARE(logger.currentFileName(), QStringLiteral("/dev/full"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot write to log file /dev/full: .+"));
        StderrCapture capture;
        logLine(logger, QtCriticalMsg, "not lost");
        logLine(logger, QtWarningMsg, "later");
        QCOMPARE(capture.take(), QByteArray("[not lost]\n[later]\n"));
        QCOMPARE(logger.currentFileName(), QString());
    }

    // A fatal message reaches the file, with the context buffered before it, and then ends the process.
    void fatalIsWrittenBeforeAbort()
    {
        // minLevel=2 holds the child's debug line back until the fatal message releases it, so
        // both lines are expected in order. CrashExit confirms the child aborted instead of
        // returning. FATAL_CHILD is the path to the child program, passed in by the build.
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=2\nmsgFormat={type} {msg}\n").toUtf8());
        QProcess child;
        child.start(QStringLiteral(FATAL_CHILD), {conf, tree.filePath("kestrom.log")});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(tree.read("kestrom.log"), QByteArray("DEBUG    context before the end\nFATAL    the end\n"));
    }

    // Reopening after rotation fails while the logger holds its own lock; the warning about it
    // must not wait on that lock.
    void warningDuringRotationDoesNotDeadlock()
    {
        // With maxSize=1, any written line triggers a rotation on the next write. Once "first" is
        // on disk, removing the folder makes the reopen after that rotation fail during the flush.
        // Standard error must start with the open warning and end with "after", so logging goes on
        // to standard error afterwards. Resetting the logger also removes it from the handler.
        TempTree tree;
        const QString conf = tree.addFile("kestrom.conf", ini("minLevel=1\nmaxSize=1\nmsgFormat={msg}\n").toUtf8());
        tree.addDir("logs");
        auto logger = std::make_unique<FileLogger>(conf, tree.filePath("logs/kestrom.log"), 0);
        LogHandler::install(logger.get());
        qWarning("first");
        QVERIFY(QDir(tree.filePath("logs")).removeRecursively());

        StderrCapture capture;
        logger->flush();
        qWarning("after");
        const QByteArray err = capture.take();
        logger.reset();
        QCOMPARE(LogHandler::installed(), nullptr);
        QVERIFY2(err.startsWith("Cannot open log file " + tree.filePath("logs/kestrom.log").toLocal8Bit() + ": "),
                 err.constData());
        QVERIFY2(err.endsWith("\nafter\n"), err.constData());
    }

    // Several threads log through the handler while the main thread rotates: every thread's lines
    // arrive whole, in order, and next to each other.
    void threadsKeepTheirOwnBuffers()
    {
        // maxSize=100 forces many rotations while the threads run, and maxBackups=0 keeps every
        // backup. Reading the backups from the highest number down and then the current file
        // therefore rebuilds the write order. With minLevel 1, each thread's five debug lines wait
        // until its warning releases them as one block of six. The trailing debug lines and the
        // main thread's line are never released, so 4 × 20 × 6 = 480 lines are expected.
        TempTree tree;
        const QString conf =
            tree.addFile("kestrom.conf", ini("minLevel=1\nmaxSize=100\nmaxBackups=0\nmsgFormat={msg}\n").toUtf8());
        const QString log = tree.filePath("kestrom.log");
        auto logger = std::make_unique<FileLogger>(conf, log, 0);
        LogHandler::install(logger.get());

        const int threadCount = 4;
        const int rounds = 20;
        const int debugPerRound = 5;
        std::atomic<int> running{threadCount};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([t, &running] {
                for (int r = 0; r < rounds; ++r) {
                    for (int d = 0; d < debugPerRound; ++d)
                        qDebug("t%d r%d d%d", t, r, d);
                    qWarning("t%d r%d w", t, r);
                }
                qDebug("t%d trailing", t);
                --running;
            });
        }
        qDebug("main never written");
        // The main thread keeps flushing, and so rotating, until every worker has finished
        // logging. This makes rotation race with the workers' writes.
        while (running > 0)
            logger->flush();
        for (auto &thread : threads)
            thread.join();
        logger.reset();

        QByteArray all;
        int backups = 0;
        while (QFile::exists(QStringLiteral("%1.%2").arg(log).arg(backups + 1)))
            ++backups;
        for (int number = backups; number >= 1; --number)
            all += tree.read(QStringLiteral("kestrom.log.%1").arg(number));
        all += tree.read("kestrom.log");
        // Keeping only as many parts as there are newlines drops the empty piece after the final
        // line end.
        const QList<QByteArray> lines = all.split('\n').mid(0, all.count('\n'));

        QCOMPARE(lines.size(), threadCount * rounds * (debugPerRound + 1));
        QVector<int> nextRound(threadCount, 0);
        for (int i = 0; i < lines.size(); i += debugPerRound + 1) {
            // The thread number sits between the leading 't' and the first space: "t3 r0 d0" gives
            // 3.
            const int t = lines.at(i).mid(1, lines.at(i).indexOf(' ') - 1).toInt();
            QVERIFY(t >= 0 && t < threadCount);
            // Each block must be the next round of its thread, so blocks from one thread cannot
            // arrive out of order. The final comparison confirms that all 20 rounds of every
            // thread were seen.
            const int r = nextRound[t]++;
            for (int d = 0; d < debugPerRound; ++d)
                QCOMPARE(lines.at(i + d), QStringLiteral("t%1 r%2 d%3").arg(t).arg(r).arg(d).toLatin1());
            QCOMPARE(lines.at(i + debugPerRound), QStringLiteral("t%1 r%2 w").arg(t).arg(r).toLatin1());
        }
        QCOMPARE(nextRound, QVector<int>(threadCount, rounds));
    }
};

QTEST_GUILESS_MAIN(TestFileLogger)
#include "tst_filelogger.moc"
