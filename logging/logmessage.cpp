/*
 * Holds one log message with its time and thread, and turns it into a line of text by filling a
 * template's placeholders. Text from the message, the file and the function is escaped first, so
 * each message gives exactly one line.
 */
#include "logmessage.h"

#include <QThread>

#include <algorithm>

// Stamps the message with the current local time and the calling thread, so a buffered message
// keeps the time it was raised, not the time it is written.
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
    // Messages carry names and paths from the network and the control channel: escaped, a crafted
    // name cannot end the line and forge the ones after it.
    line.replace(QLatin1String("{msg}"), escapeControls(m_message));
    // Formatting the date is skipped when the template has no timestamp. Because {msg} was already
    // filled in, a "{timestamp}" or "{thread}" typed inside a message is expanded too.
    if (line.contains(QLatin1String("{timestamp}")))
        line.replace(QLatin1String("{timestamp}"), m_timestamp.toString(timestampFormat));
    line.replace(QLatin1String("{typeNr}"), QString::number(m_type));
    line.replace(QLatin1String("{type}"), typeName(m_type));
    line.replace(QLatin1String("{file}"), escapeControls(m_file));
    line.replace(QLatin1String("{function}"), escapeControls(m_function));
    line.replace(QLatin1String("{line}"), QString::number(m_line));
    line.replace(QLatin1String("{thread}"), QString::number(m_threadId));
    return line;
}

QString LogMessage::escapeControls(const QString &text)
{
    const auto needsEscape = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    // Most text needs no escape and comes back as it is, without building a new string.
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return needsEscape(c.unicode()); }))
        return text;

    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!needsEscape(code)) {
            escaped += c;
            continue;
        }
        switch (code) {
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        case '\r':
            escaped += QLatin1String("\\r");
            break;
        case '\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            escaped += code > 0xff ? QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'))
                                   : QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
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
    // Unknown types come back as their bare number, without the padding to 8 characters.
    return QString::number(type);
}

quint32 LogMessage::currentThreadId()
{
    // Keeps only the low 32 bits of the native thread handle.
    return quint32(quintptr(QThread::currentThreadId()));
}
