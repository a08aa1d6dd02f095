#include "logmessage.h"

#include <QThread>

LogMessage::LogMessage(int type, const QString &message, const QString &file, const QString &function, int line)
    : LogMessage(QDateTime::currentDateTime(), currentThreadId(), type, message, file, function, line)
{
}

LogMessage::LogMessage(const QDateTime &timestamp, quint32 threadId, int type, const QString &message,
                       const QString &file, const QString &function, int line)
    : m_timestamp(timestamp), m_threadId(threadId), m_type(type), m_message(message), m_file(file),
      m_function(function), m_line(line)
{
}

QString LogMessage::format(const QString &msgFormat, const QString &timestampFormat) const
{
    QString line = msgFormat + QLatin1Char('\n');
    // The message goes in first, so placeholders inside the text are expanded like the template's own.
    line.replace(QLatin1String("{msg}"), m_message);
    if (line.contains(QLatin1String("{timestamp}")))
        line.replace(QLatin1String("{timestamp}"), m_timestamp.toString(timestampFormat));
    line.replace(QLatin1String("{typeNr}"), QString::number(m_type));
    line.replace(QLatin1String("{type}"), typeName(m_type));
    line.replace(QLatin1String("{file}"), m_file);
    line.replace(QLatin1String("{function}"), m_function);
    line.replace(QLatin1String("{line}"), QString::number(m_line));
    line.replace(QLatin1String("{thread}"), QString::number(m_threadId));
    return line;
}

QString LogMessage::typeName(int type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG   ");
    case QtWarningMsg:
        return QStringLiteral("WARNING ");
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL");
    case QtFatalMsg:
        return QStringLiteral("FATAL   ");
    case QtInfoMsg:
        return QStringLiteral("INFO    ");
    }
    return QString::number(type);
}

quint32 LogMessage::currentThreadId()
{
    return quint32(quintptr(QThread::currentThreadId()));
}
