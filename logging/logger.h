#pragma once

#include "logmessage.h"

#include <QList>
#include <QObject>

#include <mutex>

// Formats messages by a line template and writes those at or above a minimum level. Messages below
// the level wait in a buffer of the thread that logged them and come out, oldest first, just before
// that thread's next message that reaches the level.
class Logger : public QObject
{
    Q_OBJECT

public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    QString msgFormat() const;
    void setMsgFormat(const QString &format);
    QString timestampFormat() const;
    void setTimestampFormat(const QString &format);
    int minLevel() const;
    void setMinLevel(int level);
    int bufferSize() const;
    void setBufferSize(int size);

    // True while the calling thread is inside the logger's own work. A message raised there (say a
    // warning from opening the log file) must not come back into the logger: the thread holds the
    // logger's lock and would wait on itself.
    static bool isBusyOnThisThread();

public slots:
    virtual void log(int type, const QString &message, const QString &file, const QString &function, int line);
    // The logger keeps no template variables, so `variables` has nothing to empty.
    virtual void clear(bool buffer = true, bool variables = true);

protected:
    // Called with the logger's lock held.
    virtual void write(const LogMessage &message);

    // Holds the logger's lock and marks the thread as busy logging.
    class Lock
    {
    public:
        explicit Lock(const Logger *logger);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        std::mutex &m_mutex;
    };

    QString m_msgFormat = QStringLiteral("{timestamp} {type} {msg}");
    QString m_timestampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");
    int m_minLevel = 0;
    int m_bufferSize = 0;

private:
    // Per-thread buffers are found by this number, not by address: a logger created later at the
    // same address must not inherit what threads buffered for a destroyed one.
    const quint64 m_id;
    // A standard mutex rather than QMutex: its waits are visible to the thread sanitizer.
    mutable std::mutex m_mutex;
};
