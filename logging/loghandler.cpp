#include "loghandler.h"

#include "logger.h"
#include "logmessage.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Function-local statics: messages may be raised before main() and after it.
std::recursive_mutex &handlerMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Taken without waiting; finding it taken means the handler was re-entered on this thread.
std::mutex &insideLogMutex()
{
    static std::mutex mutex;
    return mutex;
}

Logger *s_logger = nullptr;

void writeToStandardError(const QString &text)
{
    QByteArray bytes = LogMessage::escapeControls(text).toLocal8Bit();
    // Without a line end, messages that land here would run together.
    if (!bytes.endsWith('\n'))
        bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Checked before any lock: a thread that holds the logger's lock while another thread waits
    // inside the handler for that same lock would otherwise deadlock the two.
    if (Logger::isBusyOnThisThread()) {
        writeToStandardError(text);
    } else {
        const QString file = QString::fromUtf8(context.file);
        const QString function = QString::fromUtf8(context.function);
        std::lock_guard<std::recursive_mutex> locker(handlerMutex());
        if (s_logger && insideLogMutex().try_lock()) {
            s_logger->log(type, text, file, function, context.line);
            insideLogMutex().unlock();
        } else {
            writeToStandardError(text);
        }
    }
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void LogHandler::install(Logger *logger)
{
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    s_logger = logger;
    qInstallMessageHandler(handleMessage);
}

void LogHandler::uninstall(Logger *logger)
{
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    if (!s_logger || (logger && logger != s_logger))
        return;
    s_logger = nullptr;
    qInstallMessageHandler(nullptr);
}

Logger *LogHandler::installed()
{
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    return s_logger;
}
