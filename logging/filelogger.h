#pragma once

#include "logger.h"

#include <QBasicTimer>
#include <QFile>
#include <QSettings>

#include <memory>

// Writes log lines to a file that is rotated by size into numbered backups (name.1 the newest).
// Its settings live in the group "logging" of an INI file, are re-read periodically and are
// written back when the logger goes. Without a usable file, lines go to standard error.
class FileLogger : public Logger
{
    Q_OBJECT

public:
    // A relative `fileName` (or one from the settings, used when `fileName` is empty) is taken
    // relative to the settings file's folder. `refreshInterval` in ms; 0 or less never re-reads.
    FileLogger(const QString &settingsFile, const QString &fileName, int refreshInterval, QObject *parent = nullptr);
    ~FileLogger() override;

    QString fileName() const;
    // The file being written, or empty when lines go to standard error.
    QString currentFileName() const;
    qint32 maxSize() const;
    qint32 maxBackups() const;
    // Whether the group "logging" is written back to the settings file on destruction
    // (the default). A settings file the user keeps by hand is better left alone.
    void setWriteBack(bool writeBack);

public slots:
    void refreshSettings();
    // The once-a-second work: flush the file, and rotate it when it has reached the maximum size.
    void flush();

protected:
    void timerEvent(QTimerEvent *event) override;
    void write(const LogMessage &message) override;

private:
    // These run with the logger's lock held.
    void openFile();
    void closeFile();
    void rotate();
    void dropFileAfterError(const QString &error);

    QString m_fileName;
    QString m_currentFileName;
    qint32 m_maxSize = 1000000;
    qint32 m_maxBackups = 2;
    QSettings m_settings;
    QString m_settingsDir;
    bool m_writeBack = true;
    QBasicTimer m_refreshTimer;
    QBasicTimer m_flushTimer;
    std::unique_ptr<QFile> m_file;
};
