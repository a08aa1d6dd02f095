// Logs through an installed file logger and then raises a fatal message, so that a test can see
// what reaches the file before the process aborts.
#include "filelogger.h"
#include "loghandler.h"

#include <QCoreApplication>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    // The abort is expected: leave no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    FileLogger logger(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), 0);
    LogHandler::install(&logger);
    qDebug("context before the end");
    qFatal("the end");
    return 0;
}
