/*
 * Builds a throwaway home and runtime folder inside a temporary directory. It also builds an
 * environment that points the program's home, XDG folders, configuration file and runtime folder
 * at them, using the offscreen platform. writeConfig fills in the configuration in that home, and
 * run starts one program instance under this environment and collects its exit code and output.
 */
#include "servicesandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Both folders live inside the temporary base and are removed with it.
ServiceSandbox::ServiceSandbox()
    : m_home(m_base.filePath(QStringLiteral("home"))), m_runtime(m_base.filePath(QStringLiteral("runtime")))
{
    QDir().mkpath(m_home);
    QDir().mkpath(m_runtime);
    // The service refuses a socket folder that others may enter.
    ::chmod(QFile::encodeName(m_runtime).constData(), 0700);

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("KESTROM_RUNTIME_DIR"), m_runtime);
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    m_env.insert(QStringLiteral("HOME"), m_home);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    m_env.insert(QStringLiteral("KESTROM_CONFIG"), m_home + QStringLiteral("/kestrom.conf"));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
}

QString ServiceSandbox::socketPath() const
{
    // Root gets a fixed socket name; any other user gets the real uid in hex, so uid 1000 gives
    // "kstservice-3e8".
    return m_runtime + (::geteuid() == 0 ? QStringLiteral("/kstservice")
                                         : QStringLiteral("/kstservice-%1").arg(::getuid(), 0, 16));
}

void ServiceSandbox::writeConfig(quint16 linkPort, quint16 restPort, const QSslCertificate &serviceCa,
                                 const QString &host) const
{
    // The stand-in cloud's CA is private: the node trusts its REST service through the
    // configuration, and its relay through the CA it gets while provisioning.
    const QString caPath = m_home + QStringLiteral("/cloud-ca.crt");
    QFile ca(caPath);
    // If the CA file cannot be written, the configuration still names it.
    if (ca.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ca.write(serviceCa.toPem());
    ca.close();
    QSettings conf(m_home + QStringLiteral("/kestrom.conf"), QSettings::IniFormat);
    conf.setValue(QStringLiteral("Network/host"), host);
    conf.setValue(QStringLiteral("Network/port"), linkPort);
    conf.setValue(QStringLiteral("Network/restPort"), restPort);
    conf.setValue(QStringLiteral("Network/caFile"), QStringLiteral("cloud-ca.crt"));
    conf.setValue(QStringLiteral("logging/minLevel"), 0);
    conf.sync();
}

QString ServiceSandbox::kestromPath()
{
    return qEnvironmentVariable("KESTROM_TEST_BINARY_DIR") + QStringLiteral("/app/kestrom");
}

ServiceSandbox::Run ServiceSandbox::run(const QStringList &args, const QByteArray &input,
                                        const QString &workingDir) const
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    // An empty working folder leaves the test's own working folder in place.
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(kestromPath(), args);
    Run result;
    // A program that fails to start gives exitCode -1 and no output.
    if (!process.waitForStarted())
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Closing standard input lets a program that reads typed answers see their end instead of
    // waiting for more.
    process.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    // A sign-in may take its time; the program bounds its own wait.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 200000)
        QTest::qWait(20);
    // A program still running after that is killed and reported as -1 with no output.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash also reports -1, but the output written so far is kept.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
