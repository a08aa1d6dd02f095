/*
 * Shared helpers for the fuzz targets: one application object and one scratch folder for the whole
 * process, files written into that folder, names that do not repeat, and property checks that stop
 * the run. A target calls ensureApplication before any Qt work that needs an application.
 * scratchDir makes the folder on its first call and keeps it for the process. A failed check
 * prints its text and aborts.
 */
#include "fuzzsupport.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace FuzzSupport {

namespace {

// These are static because QCoreApplication keeps argc and argv for as long as the application
// exists.
int argc = 1;
char arg0[] = "kestrom-fuzz";
char *argv[] = {arg0, nullptr};

} // namespace

void ensureApplication(bool gui)
{
    // A later call returns here, so only the first call's gui flag has any effect.
    if (QCoreApplication::instance())
        return;
    // Warnings about malformed input are expected by the thousand; they only slow the run.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    if (gui) {
        // The offscreen platform lets QGuiApplication start without a display, so it is set before
        // the application is built.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QGuiApplication app(argc, argv);
    } else {
        static QCoreApplication app(argc, argv);
    }
}

QString scratchDir()
{
    static const auto dir = [] {
        // Memory-backed when there is one: file targets write every input.
        const QString base = QFile::exists(QStringLiteral("/dev/shm")) ? QStringLiteral("/dev/shm/kestrom-fuzz-XXXXXX")
                                                                       : QString();
        // QTemporaryDir fills in the XXXXXX itself. An empty base uses the system temporary
        // location.
        auto made = base.isEmpty() ? std::make_unique<QTemporaryDir>() : std::make_unique<QTemporaryDir>(base);
        require(made->isValid(), "no scratch folder");
        return made;
    }();
    return dir->path();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write a scratch file");
    require(file.write(bytes) == bytes.size(), "short write of a scratch file");
}

QString uniqueName(const QString &suffix)
{
    // The counter is shared across calls, so names never repeat within a process: the first call
    // with "png" gives "item0.png".
    static QAtomicInt counter;
    return QStringLiteral("item%1.%2").arg(counter.fetchAndAddRelaxed(1)).arg(suffix);
}

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::fflush(stderr);
    // abort, not exit, so the fuzzer records the input as a crash.
    std::abort();
}

} // namespace FuzzSupport
