/*
 * Checks Logger, LogMessage and LogHandler without files. RecordingLogger overrides write to
 * collect each released message as "typeNr msg", so tests see exactly what the level and buffer
 * rules let through. LogMessage::format is checked against a fixed time, thread id and source
 * location. The handler tests cover routing of Qt's message macros to the installed logger, and
 * removal on uninstall or on destruction. They also check that a warning raised while a message is
 * being handled goes to standard error instead of back into the logger.
 */
#include "logger.h"
#include "loghandler.h"
#include "stderrcapture.h"

#include <QThread>
#include <QtTest>

#include <future>
#include <thread>

namespace {

// Keeps what would have been written, as "typeNr message" lines.
class RecordingLogger : public Logger
{
public:
    // Holds one entry per message passed to write, in the order written.
    QStringList lines;
    // When set, write raises its own warning on the message with this text, to cause re-entry from
    // inside write.
    QString warnFromWriteOn;

protected:
    void write(const LogMessage &message) override
    {
        // trimmed removes the line end that format appends, along with any trailing padding.
        lines.append(message.format(QStringLiteral("{typeNr} {msg}"), QString()).trimmed());
        if (!warnFromWriteOn.isEmpty() && message.message() == warnFromWriteOn)
            qWarning("inner from write");
    }
};

// Raises a warning of its own before logging, the way a logger that reports on itself would.
class WarningLogger : public RecordingLogger
{
public:
    // Raises its warning before the base log runs, to cause re-entry at the start of logging
    // instead of inside write.
    void log(int type, const QString &message, const QString &file, const QString &function, int line) override
    {
        if (message == QLatin1String("outer"))
            qWarning("inner from log");
        RecordingLogger::log(type, message, file, function, line);
    }
};

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    // Rows show that known type names are padded to eight characters, while an unknown type prints
    // its bare number. {thread} prints the id as a decimal: 0x12345678 is 305419896. Every
    // occurrence of a placeholder is replaced, including those inside the message itself ({line}
    // gives 42), while unknown placeholders stay as they are. Line breaks, tabs, other C0
    // controls, DEL, C1 controls and the Unicode line and paragraph separators are escaped.
    // Printable non-ASCII text and backslashes are kept.
    void format_data()
    {
        QTest::addColumn<QString>("msgFormat");
        QTest::addColumn<QString>("timestampFormat");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");

        const QString iso = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
        QTest::newRow("default template") << "{timestamp} {type} {msg}" << iso << int(QtWarningMsg) << "hello"
                                          << "2026-03-04 05:06:07.089 WARNING  hello\n";
        QTest::newRow("logger's own timestamp format") << "{timestamp}"
                                                       << "dd.MM.yyyy hh:mm:ss.zzz" << 0 << ""
                                                       << "04.03.2026 05:06:07.089\n";
        QTest::newRow("debug") << "[{type}]" << iso << int(QtDebugMsg) << ""
                               << "[DEBUG   ]\n";
        QTest::newRow("warning") << "[{type}]" << iso << int(QtWarningMsg) << ""
                                 << "[WARNING ]\n";
        QTest::newRow("critical") << "[{type}]" << iso << int(QtCriticalMsg) << ""
                                  << "[CRITICAL]\n";
        QTest::newRow("fatal") << "[{type}]" << iso << int(QtFatalMsg) << ""
                               << "[FATAL   ]\n";
        QTest::newRow("info") << "[{type}]" << iso << int(QtInfoMsg) << ""
                              << "[INFO    ]\n";
        QTest::newRow("unknown type") << "[{type}]" << iso << 7 << ""
                                      << "[7]\n";
        QTest::newRow("type number") << "{typeNr}/{type}" << iso << int(QtInfoMsg) << ""
                                     << "4/INFO    \n";
        QTest::newRow("location") << "{file}:{line} {function}" << iso << 0 << ""
                                  << "main.cpp:42 void run()\n";
        QTest::newRow("thread low 32 bits") << "{thread}" << iso << 0 << ""
                                            << "305419896\n";
        QTest::newRow("every occurrence") << "{msg}|{msg}|{type}{type}" << iso << int(QtDebugMsg) << "m"
                                          << "m|m|DEBUG   DEBUG   \n";
        QTest::newRow("placeholder inside the message") << "{msg}" << iso << int(QtCriticalMsg) << "x {type} {line} y"
                                                        << "x CRITICAL 42 y\n";
        QTest::newRow("unknown placeholder kept") << "{foo} {msg}" << iso << 0 << "m"
                                                  << "{foo} m\n";
        QTest::newRow("empty template") << "" << iso << 0 << "m"
                                        << "\n";
        // Text from the network must not end the line and forge the ones after it.
        QTest::newRow("forged line") << "{timestamp} {type} {msg}" << iso << int(QtDebugMsg)
                                     << "Opening /a\n2026-01-01 00:00:00.000 CRITICAL forged"
                                     << "2026-03-04 05:06:07.089 DEBUG    Opening /a\\n2026-01-01 00:00:00.000 "
                                        "CRITICAL forged\n";
        QTest::newRow("carriage return and tab") << "{msg}" << iso << 0 << "a\rb\tc"
                                                 << "a\\rb\\tc\n";
        QTest::newRow("other C0, DEL and C1") << "{msg}" << iso << 0 << (QStringLiteral("\x1b[31m") + QChar(0) + QChar(0x7f) + QChar(0x85))
                                              << "\\x1b[31m\\x00\\x7f\\x85\n";
        QTest::newRow("Unicode line separators") << "{msg}" << iso << 0 << QString::fromUtf16(u"a\u2028b\u2029c")
                                                 << "a\\u2028b\\u2029c\n";
        QTest::newRow("printable text kept") << "{msg}" << iso << 0 << QString::fromUtf16(u"C:\\x \u00e9\u00a0\u4e2d")
                                             << QString::fromUtf16(u"C:\\x \u00e9\u00a0\u4e2d\n");
    }

    // A fixed date, thread id and location make every row's output exact. The timestamp format
    // passed to format decides how {timestamp} appears.
    void format()
    {
        QFETCH(QString, msgFormat);
        QFETCH(QString, timestampFormat);
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        const LogMessage logMessage(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)), 0x12345678u, type, message,
                                    QStringLiteral("main.cpp"), QStringLiteral("void run()"), 42);
        QCOMPARE(logMessage.format(msgFormat, timestampFormat), expected);
    }

    // The id is taken on the thread where the message is built: QThread::currentThreadId cut to 32
    // bits. It must differ from the main thread's id.
    void messageRemembersItsThread()
    {
        quint32 expected = 0;
        quint32 recorded = 0;
        std::thread([&] {
            expected = quint32(quintptr(QThread::currentThreadId()));
            recorded = LogMessage(0, QString(), QString(), QString(), 0).threadId();
        }).join();
        QCOMPARE(recorded, expected);
        QVERIFY(recorded != LogMessage::currentThreadId());
    }

    // Type numbers are 0 for debug, 1 for warning, 2 for critical and 4 for info, and minLevel is
    // compared with them. So minLevel 3 lets info through but not critical, and 5 lets nothing
    // through. Lower messages wait in the buffer until one at or above the level releases them.
    // With bufferSize 0 they are dropped. The buffer size counts the releasing message: five
    // debugs and a warning with size 3 give d4, d5, w.
    void levelsAndBuffer_data()
    {
        QTest::addColumn<int>("minLevel");
        QTest::addColumn<int>("bufferSize");
        // "type:text" in the order logged
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<QStringList>("written");

        QTest::newRow("level 5 writes nothing") << 5 << 100 << QStringList{"0:d", "1:w", "2:c", "4:i"} << QStringList();
        QTest::newRow("level 1 without buffer")
            << 1 << 0 << QStringList{"0:d1", "1:w", "4:i", "0:d2"} << QStringList{"1 w", "4 i"};
        QTest::newRow("debug held back until a warning")
            << 1 << 100 << QStringList{"0:d1", "0:d2", "1:w", "0:d3"} << QStringList{"0 d1", "0 d2", "1 w"};
        QTest::newRow("buffer trimmed before writing")
            << 1 << 3 << QStringList{"0:d1", "0:d2", "0:d3", "0:d4", "0:d5", "1:w"}
            << QStringList{"0 d4", "0 d5", "1 w"};
        QTest::newRow("info is above critical") << 3 << 0 << QStringList{"2:c", "4:i"} << QStringList{"4 i"};
        QTest::newRow("info releases the buffer")
            << 4 << 10 << QStringList{"1:w", "2:c", "4:i"} << QStringList{"1 w", "2 c", "4 i"};
        QTest::newRow("level 0 writes at once") << 0 << 100 << QStringList{"0:d", "1:w"} << QStringList{"0 d", "1 w"};
    }

    void levelsAndBuffer()
    {
        QFETCH(int, minLevel);
        QFETCH(int, bufferSize);
        QFETCH(QStringList, logged);
        QFETCH(QStringList, written);

        RecordingLogger logger;
        logger.setMinLevel(minLevel);
        logger.setBufferSize(bufferSize);
        for (const QString &entry : qAsConst(logged))
            logger.log(entry.section(':', 0, 0).toInt(), entry.section(':', 1), QString(), QString(), 0);
        QCOMPARE(logger.lines, written);
    }

    // The other thread's debug stays buffered across the main thread's clear and is released by
    // its warning. The main thread's "main before clear" is gone, so the buffers are kept per
    // thread and clear empties only the calling thread's.
    void clearEmptiesOnlyTheCallersBuffer()
    {
        RecordingLogger logger;
        logger.setMinLevel(1);
        logger.setBufferSize(10);
        std::promise<void> buffered;
        std::promise<void> cleared;
        std::thread thread([&] {
            logger.log(0, "other debug", QString(), QString(), 0);
            buffered.set_value();
            cleared.get_future().wait();
            logger.log(1, "other warning", QString(), QString(), 0);
        });
        logger.log(0, "main before clear", QString(), QString(), 0);
        buffered.get_future().wait();
        logger.clear(true, false);
        cleared.set_value();
        thread.join();
        logger.log(0, "main after clear", QString(), QString(), 0);
        logger.log(1, "main warning", QString(), QString(), 0);
        QCOMPARE(logger.lines,
                 (QStringList{"0 other debug", "1 other warning", "0 main after clear", "1 main warning"}));
    }

    // With minLevel 0 each macro's message is written at once, showing the mapping qDebug 0, qInfo
    // 4, qWarning 1 and qCritical 2.
    void handlerRoutesToInstalledLogger()
    {
        RecordingLogger logger;
        logger.setMinLevel(0);
        LogHandler::install(&logger);
        QCOMPARE(LogHandler::installed(), &logger);
        qDebug("one");
        qInfo("two");
        qWarning("three");
        qCritical("four");
        LogHandler::uninstall(&logger);
        QCOMPARE(logger.lines, (QStringList{"0 one", "4 two", "1 three", "2 four"}));
        QCOMPARE(LogHandler::installed(), nullptr);
    }

    // Destroying a logger that was never installed leaves the installed one in place. uninstall
    // with no argument removes whichever logger is installed.
    void uninstallLeavesAnotherLoggerInstalled()
    {
        RecordingLogger installed;
        LogHandler::install(&installed);
        {
            RecordingLogger other;
        }
        QCOMPARE(LogHandler::installed(), &installed);
        LogHandler::uninstall();
        QCOMPARE(LogHandler::installed(), nullptr);
    }

    // The destructor clears the handler, so no later message reaches a destroyed logger.
    void destroyingTheInstalledLoggerUninstallsIt()
    {
        {
            RecordingLogger logger;
            LogHandler::install(&logger);
        }
        QCOMPARE(LogHandler::installed(), nullptr);
    }

    void reentryGoesToStandardError_data()
    {
        QTest::addColumn<bool>("fromWrite");
        QTest::addColumn<QByteArray>("inner");
        QTest::newRow("warning raised in write") << true << QByteArray("inner from write\n");
        QTest::newRow("warning raised in log") << false << QByteArray("inner from log\n");
    }

    // The outer warning is written at once because minLevel is 1. The inner warning, raised either
    // in log or in write, is not recorded as a second line. It appears on standard error as its
    // bare text with a line end.
    void reentryGoesToStandardError()
    {
        QFETCH(bool, fromWrite);
        QFETCH(QByteArray, inner);

        std::unique_ptr<RecordingLogger> logger(fromWrite ? new RecordingLogger : new WarningLogger);
        logger->setMinLevel(1);
        if (fromWrite)
            logger->warnFromWriteOn = QStringLiteral("outer");
        LogHandler::install(logger.get());
        StderrCapture capture;
        qWarning("outer");
        const QByteArray err = capture.take();
        LogHandler::uninstall();
        QCOMPARE(logger->lines, QStringList{"1 outer"});
        QCOMPARE(err, inner);
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
