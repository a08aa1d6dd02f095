/*
 * Writes formatted log lines to a file whose settings come from the INI group named by Group. The
 * constructor reads those settings and opens the file. A one-second timer flushes and rotates it,
 * and an optional second timer re-reads the settings. All of this runs under the base logger's
 * lock. Whenever no file is open, write() hands lines to the base class, which prints them to
 * standard error.
 */
#include "filelogger.h"

#include "loghandler.h"

#include <QDir>
#include <QFileInfo>
#include <QTimerEvent>

#include <cstdio>

namespace {
const char *const Group = "logging";
const int FlushInterval = 1000;

QString backupName(const QString &fileName, int number)
{
    // Backup number n of a file: "app.log" and 3 give "app.log.3".
    return QStringLiteral("%1.%2").arg(fileName).arg(number);
}
} // namespace

FileLogger::FileLogger(const QString &settingsFile, const QString &fileName, int refreshInterval, QObject *parent)
    : Logger(parent), m_fileName(fileName), m_settings(settingsFile, QSettings::IniFormat),
      m_settingsDir(QFileInfo(settingsFile).absolutePath())
{
    if (refreshInterval > 0)
        m_refreshTimer.start(refreshInterval, this);
    m_flushTimer.start(FlushInterval, this);
    refreshSettings();
}

FileLogger::~FileLogger()
{
    // Before anything goes: no other thread may reach write() of a half-destroyed logger.
    LogHandler::uninstall(this);
    Lock lock(this);
    if (!m_writeBack) {
        closeFile();
        return;
    }
    m_settings.beginGroup(QLatin1String(Group));
    m_settings.setValue(QStringLiteral("fileName"), m_fileName);
    m_settings.setValue(QStringLiteral("maxSize"), m_maxSize);
    m_settings.setValue(QStringLiteral("maxBackups"), m_maxBackups);
    m_settings.setValue(QStringLiteral("msgFormat"), m_msgFormat);
    m_settings.setValue(QStringLiteral("timestampFormat"), m_timestampFormat);
    m_settings.setValue(QStringLiteral("minLevel"), m_minLevel);
    m_settings.setValue(QStringLiteral("bufferSize"), m_bufferSize);
    m_settings.endGroup();
    m_settings.sync();
    closeFile();
}

void FileLogger::setWriteBack(bool writeBack)
{
    Lock lock(this);
    m_writeBack = writeBack;
}

QString FileLogger::fileName() const
{
    Lock lock(this);
    return m_fileName;
}

QString FileLogger::currentFileName() const
{
    Lock lock(this);
    return m_file ? m_currentFileName : QString();
}

qint32 FileLogger::maxSize() const
{
    Lock lock(this);
    return m_maxSize;
}

qint32 FileLogger::maxBackups() const
{
    Lock lock(this);
    return m_maxBackups;
}

void FileLogger::refreshSettings()
{
    Lock lock(this);
    m_settings.sync();
    m_settings.beginGroup(QLatin1String(Group));

    const QString configuredName = m_settings.value(QStringLiteral("fileName")).toString();
    // A name given to the constructor wins over the settings; the configured name is used only
    // when none was given.
    if (m_fileName.isEmpty() && !configuredName.isEmpty())
        m_fileName = configuredName;
    // With the INI format used here, a relative name is taken against the settings file's folder,
    // so it does not depend on the working directory.
    if (!m_fileName.isEmpty() && QDir::isRelativePath(m_fileName) && m_settings.format() != QSettings::NativeFormat)
        m_fileName = QDir(m_settingsDir).absoluteFilePath(m_fileName);

    m_maxSize = m_settings.value(QStringLiteral("maxSize"), 1000000).toInt();
    m_maxBackups = m_settings.value(QStringLiteral("maxBackups"), 2).toInt();
    m_msgFormat = m_settings.value(QStringLiteral("msgFormat"), QStringLiteral("{timestamp} {type} {msg}")).toString();
    m_timestampFormat =
        m_settings.value(QStringLiteral("timestampFormat"), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toString();
    // Every refresh reads these values again, so formats or levels set through the setters last
    // only until the next refresh. The default level 5 lies above every Qt message type, so by
    // default nothing reaches the file, while warnings, criticals and fatals still go to standard
    // error.
    m_minLevel = m_settings.value(QStringLiteral("minLevel"), 5).toInt();
    m_bufferSize = m_settings.value(QStringLiteral("bufferSize"), 100).toInt();

    // The file is reopened only when the name changes. After dropFileAfterError the name still
    // matches, so lines keep going to standard error until the name changes.
    if (!m_fileName.isEmpty() && m_fileName != m_currentFileName) {
        std::fprintf(stderr, "Logging to %s\n", qPrintable(QDir::toNativeSeparators(m_fileName)));
        std::fflush(stderr);
        closeFile();
        m_currentFileName = m_fileName;
        openFile();
    }
    m_settings.endGroup();
}

void FileLogger::flush()
{
    Lock lock(this);
    if (!m_file)
        return;
    if (!m_file->flush()) {
        dropFileAfterError(m_file->errorString());
        return;
    }
    // The size is checked only here, once a second, so the file can grow past maxSize by what was
    // written since the last check. A maxSize of zero or less never rotates.
    if (m_maxSize > 0 && m_file->size() >= m_maxSize) {
        closeFile();
        rotate();
        openFile();
    }
}

void FileLogger::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_refreshTimer.timerId())
        refreshSettings();
    else if (event->timerId() == m_flushTimer.timerId())
        flush();
    else
        Logger::timerEvent(event);
}

void FileLogger::write(const LogMessage &message)
{
    if (m_file) {
        m_file->write(message.format(m_msgFormat, m_timestampFormat).toLocal8Bit());
        // Types whose value is at or above QtCriticalMsg are flushed at once instead of waiting
        // for the timer.
        if (message.type() >= QtCriticalMsg)
            m_file->flush();
        if (m_file->error() != QFileDevice::NoError)
            dropFileAfterError(m_file->errorString());
    }
    if (!m_file)
        Logger::write(message);
}

void FileLogger::openFile()
{
    if (m_currentFileName.isEmpty()) {
        qWarning("Name of logFile is empty");
        return;
    }
    auto file = std::make_unique<QFile>(m_currentFileName);
    // Append keeps what earlier runs wrote. On failure m_file stays empty and lines go to standard
    // error; the warning raised here, under the lock, goes there too through the handler's busy
    // check.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning("Cannot open log file %s: %s", qPrintable(m_currentFileName), qPrintable(file->errorString()));
        return;
    }
    m_file = std::move(file);
}

void FileLogger::closeFile()
{
    if (!m_file)
        return;
    m_file->flush();
    m_file->close();
    m_file.reset();
}

void FileLogger::dropFileAfterError(const QString &error)
{
    // Needs an open file. m_currentFileName is kept, so currentFileName() returns empty from here
    // on.
    m_file->close();
    m_file.reset();
    qWarning("Cannot write to log file %s: %s", qPrintable(m_currentFileName), qPrintable(error));
}

void FileLogger::rotate()
{
    const QString &name = m_currentFileName;
    int count = 0;
    while (QFile::exists(backupName(name, count + 1)))
        ++count;
    if (m_maxBackups > 0) {
        // Example with maxBackups 2 and app.log.1 and app.log.2 present: count is 2, .2 is
        // removed, .1 moves to .2, and app.log becomes .1. A value of zero or less keeps every
        // backup.
        while (count >= m_maxBackups) {
            QFile::remove(backupName(name, count));
            --count;
        }
    }
    for (; count > 0; --count)
        QFile::rename(backupName(name, count), backupName(name, count + 1));
    QFile::rename(name, backupName(name, 1));
}
