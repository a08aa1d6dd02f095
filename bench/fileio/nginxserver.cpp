/*
 * Runs nginx as a single foreground process that serves a folder over HTTPS on a free loopback
 * port. start() picks the port, writes a config into the work folder, launches nginx with that
 * folder as its prefix and polls until the port accepts connections. stop() ends the process, and
 * the destructor calls it so dropping the object also ends nginx. port() and pid() report what
 * start() set up, so they mean something only after it succeeds.
 */
#include "nginxserver.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

NginxServer::NginxServer(const QString &workDir, const QString &rootDir, const QString &certFile,
                         const QString &keyFile)
    : m_workDir(workDir), m_rootDir(rootDir), m_certFile(certFile), m_keyFile(keyFile)
{
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start(QString *error)
{
    // Binding to port 0 lets the system choose a free port; the probe is closed at once so that
    // nginx can bind the same number.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("no free port");
        return false;
    }
    m_port = probe.serverPort();
    probe.close();

    // The config points the pid file, the error log and every temp path into the work folder, so
    // nginx needs the tmp folder to exist before it starts.
    QDir(m_workDir).mkpath(QStringLiteral("tmp"));
    // The three-argument arg() fills %3, %4 and %5 in one pass, while each single arg() before it
    // replaces the lowest remaining marker, first every %1 and then %2.
    const QString config = QStringLiteral(
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid %1/nginx.pid;\n"
        "error_log %1/error.log warn;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "    access_log off;\n"
        "    client_body_temp_path %1/tmp;\n"
        "    proxy_temp_path %1/tmp;\n"
        "    fastcgi_temp_path %1/tmp;\n"
        "    uwsgi_temp_path %1/tmp;\n"
        "    scgi_temp_path %1/tmp;\n"
        "    default_type application/octet-stream;\n"
        "    server {\n"
        "        listen 127.0.0.1:%2 ssl;\n"
        "        ssl_certificate %3;\n"
        "        ssl_certificate_key %4;\n"
        "        root %5;\n"
        "    }\n"
        "}\n")
                               .arg(m_workDir)
                               .arg(m_port)
                               .arg(m_certFile, m_keyFile, m_rootDir);
    const QString configPath = m_workDir + QStringLiteral("/nginx.conf");
    QFile file(configPath);
    // A short write counts as a failure, because the written byte count must equal the full UTF-8
    // length.
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) != config.toUtf8().size()) {
        *error = QStringLiteral("cannot write ") + configPath;
        return false;
    }
    file.close();

    // nginx's output goes straight to this process's own stdout and stderr, so nothing builds up
    // unread in QProcess.
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start(QStringLiteral("nginx"), {QStringLiteral("-p"), m_workDir, QStringLiteral("-c"), configPath});
    if (!m_process.waitForStarted(5000)) {
        *error = QStringLiteral("nginx did not start (apt-get install nginx-light): ") + m_process.errorString();
        return false;
    }
    // There are up to 100 tries, each with a 100 ms connect wait and a 50 ms sleep, so about 15 s
    // at most. The loop stops early once nginx has exited, for example on a bad config, and the
    // error then points to its log. Only a TCP connect is tested, not a TLS handshake.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (socket.waitForConnected(100))
            return true;
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    *error = QStringLiteral("nginx is not listening; see ") + m_workDir + QStringLiteral("/error.log");
    return false;
}

void NginxServer::stop()
{
    // This returns early when nginx was never started or has already exited, so repeated calls and
    // the destructor's call after an explicit stop() do nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // The polite terminate gets 5 s before kill() forces the exit.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
