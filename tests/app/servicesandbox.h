#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private home, runtime folder and configuration for running the real
// `kestrom` program, so that tests never touch the user's own folders or sockets.
class ServiceSandbox
{
public:
    struct Run
    {
        int exitCode = -1; // -1 when it did not start, crashed or was stopped
        QByteArray out;
        QByteArray err;
    };

    ServiceSandbox();

    bool isValid() const { return m_base.isValid(); }
    QString base() const { return m_base.path(); }
    QString home() const { return m_home; }
    QString runtime() const { return m_runtime; }
    // Where the service's control socket appears once it listens.
    QString socketPath() const;
    QProcessEnvironment environment() const { return m_env; }

    // kestrom.conf pointing at a stand-in cloud on loopback whose CA is `serviceCa`,
    // logging everything.
    void writeConfig(quint16 linkPort, quint16 restPort, const QSslCertificate &serviceCa,
                     const QString &host = QStringLiteral("localhost")) const;

    static QString kestromPath();
    // Runs one control instance, keeping this thread's event loop turning: the
    // stand-in cloud of the test lives in this process.
    Run run(const QStringList &args, const QByteArray &input = {}, const QString &workingDir = {}) const;

private:
    QTemporaryDir m_base;
    QString m_home;
    QString m_runtime;
    QProcessEnvironment m_env;
};
