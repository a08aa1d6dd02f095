#pragma once

class Logger;

// The process-wide message handler: every qDebug(), qInfo(), qWarning(), qCritical() and qFatal()
// of any thread goes to the installed logger. Without one, and for messages raised from inside the
// logger itself, the text goes straight to standard error.
class LogHandler
{
public:
    // Replaces any logger installed before. The logger must outlive its installation; destroying an
    // installed logger uninstalls it.
    static void install(Logger *logger);
    // Uninstalls `logger` if it is the installed one; with nullptr, whichever is installed.
    static void uninstall(Logger *logger = nullptr);
    static Logger *installed();
};
