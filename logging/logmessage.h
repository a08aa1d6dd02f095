#pragma once

#include <QDateTime>
#include <QString>

// One message as the logger keeps it: either waiting in a thread's buffer or on its way out.
class LogMessage
{
public:
    LogMessage(int type, const QString &message, const QString &file, const QString &function, int line);
    LogMessage(const QDateTime &timestamp, quint32 threadId, int type, const QString &message, const QString &file,
               const QString &function, int line);

    const QDateTime &timestamp() const { return m_timestamp; }
    quint32 threadId() const { return m_threadId; }
    int type() const { return m_type; }
    const QString &message() const { return m_message; }

    // One line, ending in "\n", with every placeholder of the template filled in.
    QString format(const QString &msgFormat, const QString &timestampFormat) const;

    // The text with line breaks and other control characters (C0, DEL, C1, the Unicode line and
    // paragraph separators) written as backslash escapes ("\n", "\x1b", "\u2028"), so that it
    // stays on one line.
    static QString escapeControls(const QString &text);
    // "DEBUG   ", "WARNING ", ...: always 8 characters for the known types.
    static QString typeName(int type);
    // The calling thread's identifier as it appears in "{thread}".
    static quint32 currentThreadId();

private:
    QDateTime m_timestamp;
    quint32 m_threadId;
    int m_type;
    QString m_message;
    QString m_file;
    QString m_function;
    int m_line;
};
