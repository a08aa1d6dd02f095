#include "logger.h"

#include "loghandler.h"

#include <atomic>
#include <cstdio>
#include <unordered_map>

namespace {

thread_local int busyDepth = 0;

std::atomic<quint64> nextLoggerId{1};

// Each thread's buffers, one per logger. Reached through a plain pointer so that a message raised
// while the thread is being torn down, after the owner below is gone, finds no buffer instead of
// a destroyed one.
using ThreadBuffers = std::unordered_map<quint64, QList<LogMessage>>;
thread_local ThreadBuffers *threadBuffers = nullptr;
thread_local bool threadBuffersGone = false;

struct ThreadBuffersOwner
{
    ~ThreadBuffersOwner()
    {
        delete threadBuffers;
        threadBuffers = nullptr;
        threadBuffersGone = true;
    }
};
thread_local ThreadBuffersOwner threadBuffersOwner;

ThreadBuffers *buffersOfThisThread()
{
    if (!threadBuffers && !threadBuffersGone) {
        (void)&threadBuffersOwner; // constructs the owner, so that the buffers die with the thread
        threadBuffers = new ThreadBuffers;
    }
    return threadBuffers;
}

} // namespace

Logger::Lock::Lock(const Logger *logger) : m_mutex(logger->m_mutex)
{
    m_mutex.lock();
    ++busyDepth;
}

Logger::Lock::~Lock()
{
    --busyDepth;
    m_mutex.unlock();
}

Logger::Logger(QObject *parent) : QObject(parent), m_id(nextLoggerId++)
{
}

Logger::~Logger()
{
    LogHandler::uninstall(this);
    clear(true, true);
}

QString Logger::msgFormat() const
{
    Lock lock(this);
    return m_msgFormat;
}

void Logger::setMsgFormat(const QString &format)
{
    Lock lock(this);
    m_msgFormat = format;
}

QString Logger::timestampFormat() const
{
    Lock lock(this);
    return m_timestampFormat;
}

void Logger::setTimestampFormat(const QString &format)
{
    Lock lock(this);
    m_timestampFormat = format;
}

int Logger::minLevel() const
{
    Lock lock(this);
    return m_minLevel;
}

void Logger::setMinLevel(int level)
{
    Lock lock(this);
    m_minLevel = level;
}

int Logger::bufferSize() const
{
    Lock lock(this);
    return m_bufferSize;
}

void Logger::setBufferSize(int size)
{
    Lock lock(this);
    m_bufferSize = size;
}

bool Logger::isBusyOnThisThread()
{
    return busyDepth > 0;
}

void Logger::log(int type, const QString &message, const QString &file, const QString &function, int line)
{
    Lock lock(this);
    ThreadBuffers *buffers = m_bufferSize > 0 ? buffersOfThisThread() : nullptr;
    if (buffers) {
        QList<LogMessage> &buffer = (*buffers)[m_id];
        buffer.append(LogMessage(type, message, file, function, line));
        while (buffer.size() > m_bufferSize)
            buffer.removeFirst();
        if (type >= m_minLevel) {
            QList<LogMessage> pending;
            pending.swap(buffer);
            for (const LogMessage &buffered : qAsConst(pending))
                write(buffered);
        }
    } else if (type >= m_minLevel) {
        write(LogMessage(type, message, file, function, line));
    }
    // The log may be off (its default) or set above warnings; warnings and errors
    // still reach the user.
    if (type >= QtWarningMsg && type <= QtFatalMsg && type < m_minLevel)
        Logger::write(LogMessage(type, message, file, function, line));
}

void Logger::clear(bool buffer, bool variables)
{
    Q_UNUSED(variables)
    Lock lock(this);
    if (buffer && threadBuffers)
        threadBuffers->erase(m_id);
}

void Logger::write(const LogMessage &message)
{
    const QByteArray line = message.format(m_msgFormat, m_timestampFormat).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
