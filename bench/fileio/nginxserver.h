#pragma once

#include <QProcess>
#include <QString>

// A throw-away nginx serving one folder over HTTPS on 127.0.0.1, as one process
// (no master), so that its CPU and memory are those of the serving process.
class NginxServer
{
public:
    NginxServer(const QString &workDir, const QString &rootDir, const QString &certFile, const QString &keyFile);
    ~NginxServer();

    bool start(QString *error);
    void stop();
    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    QString m_workDir;
    QString m_rootDir;
    QString m_certFile;
    QString m_keyFile;
    quint16 m_port = 0;
    QProcess m_process;
};
