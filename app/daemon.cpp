#include "daemon.h"

#include "controlchannel.h"
#include "ipcclient.h"
#include "ipcserver.h"
#include "filelogger.h"
#include "kestromdesktopnode.h"
#include "localdb.h"
#include "loghandler.h"
#include "systemconfig.h"
#include "terminalecho.h"
#include "useraccount.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

namespace {
// How long each of the two probes for a running service may take.
constexpr int probeTimeout = 250;
} // namespace

Daemon::Daemon(QObject *parent)
    : QObject(parent), m_runsAsSystem(UserAccount::runsAsSystem()),
      m_dataDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)),
      m_logDir(m_dataDir + QStringLiteral("/log"))
{
    m_commandLine.process(*QCoreApplication::instance());

    IPCClient client;
    if (findService(client)) {
        finish(runControl(client));
        return;
    }
    client.abort();
    startService();
}

Daemon::~Daemon()
{
    if (m_serviceStarted)
        qInfo() << "Stopping Kestrom Daemon.";
    // The node saves settings and shares as it goes; the logger goes last so that
    // what the others say on the way out is still written.
    delete m_server;
    m_server = nullptr;
    delete m_node;
    m_node = nullptr;
    if (m_logger) {
        LogHandler::uninstall(m_logger);
        delete m_logger;
        m_logger = nullptr;
    }
}

void Daemon::finish(int exitCode)
{
    m_finished = true;
    m_exitCode = exitCode;
}

bool Daemon::findService(IPCClient &client)
{
    // The machine's service serves every user, so it is asked first; a system
    // process has no session of its own to fall back to.
    client.connectToChannel(ControlChannel::globalName());
    if (m_runsAsSystem || client.waitForConnected(probeTimeout)) {
        m_onGlobalChannel = true;
    } else {
        client.abort();
        client.connectToChannel(ControlChannel::sessionName());
    }
    return client.waitForConnected(probeTimeout);
}

int Daemon::runControl(IPCClient &client)
{
    qInfo().noquote() << QStringLiteral("%1 v.%2").arg(QCoreApplication::applicationName(),
                                                       QCoreApplication::applicationVersion());
    if (m_commandLine.hasNoOption())
        qInfo().noquote() << "Service is up and running.\nPlease run with -h for help.";

    // Only the first option of this list counts; a control instance sends one request.
    int exitCode = 0;
    if (m_commandLine.isSet(CommandLine::AddShare)) {
        const QString path = m_commandLine.value(CommandLine::AddShare);
        exitCode = deliver(client, AddShareRequest, path.toUtf8());
        qDebug().noquote() << "Adding" << path;
    } else if (m_commandLine.isSet(CommandLine::RemoveShare)) {
        const QString path = m_commandLine.value(CommandLine::RemoveShare);
        exitCode = deliver(client, RemoveShareRequest, path.toUtf8());
        qDebug().noquote() << "Removing" << path;
    } else if (m_commandLine.isSet(CommandLine::Connect)) {
        exitCode = deliver(client, ConnectRequest, {});
        qDebug() << "Connecting";
    } else if (m_commandLine.isSet(CommandLine::Disconnect)) {
        exitCode = deliver(client, DisconnectRequest, {});
        qDebug() << "Disconnecting";
    } else if (m_commandLine.isSet(CommandLine::Status)) {
        return status(client);
    } else if (m_commandLine.isSet(CommandLine::Login)) {
        return login(client);
    } else if (m_commandLine.isSet(CommandLine::Quit)) {
        exitCode = deliver(client, QuitRequest, {});
        qDebug() << "Quit application";
    } else if (m_commandLine.isSet(CommandLine::Url)) {
        const QString url = m_commandLine.value(CommandLine::Url);
        exitCode = deliver(client, ParseUrlRequest, url.toUtf8());
        qInfo().noquote() << "URL scheme request sent:" << url;
    } else if (m_commandLine.isSet(CommandLine::Show) || m_commandLine.hasNoOption()) {
        exitCode = deliver(client, ShowStorageRequest, {});
        qInfo() << "Show GUI request sent.";
    }
    return exitCode;
}

int Daemon::deliver(IPCClient &client, int type, const QByteArray &payload)
{
    if (!m_onGlobalChannel) {
        if (client.send(type, payload))
            return 0;
        qCritical().noquote() << "The request could not be passed to the service:" << client.errorString();
        return 1;
    }

    ServiceResponse refusal;
    switch (client.sendConfirmed(type, payload, &refusal)) {
    case IPCClient::Delivery::Accepted:
        return 0;
    case IPCClient::Delivery::Refused:
        qCritical().noquote() << QString::fromUtf8(refusal.payload);
        return 1;
    case IPCClient::Delivery::Unconfirmed:
        break;
    }
    // A service told to quit may be gone before it answers.
    if (type == QuitRequest && client.state() != QLocalSocket::ConnectedState)
        return 0;
    qCritical().noquote() << "The service did not confirm the request.";
    return 1;
}

int Daemon::login(IPCClient &client)
{
    qInfo() << "Authenticating user";
    QTextStream out(stdout);
    QTextStream in(stdin);
    out << "User: " << Qt::flush;
    const QString user = in.readLine();
    out << "Password: " << Qt::flush;
    QString password;
    {
        TerminalEchoGuard noEcho;
        password = in.readLine();
        // The typed newline was not echoed either.
        if (noEcho.isActive())
            out << '\n' << Qt::flush;
    }

    // The service drops a connection that stays silent for long, and typing may take
    // longer than that: the request goes on a fresh connection to the same service.
    client.abort();
    client.connectToChannel(m_onGlobalChannel ? ControlChannel::globalName() : ControlChannel::sessionName());
    client.waitForConnected(IPCClient::defaultReplyTimeout);
    const auto reply = client.sendAndWait(LoginRequest, (user + QLatin1Char(':') + password).toUtf8());
    if (!reply) {
        qCritical().noquote() << "The service did not answer the login request.";
        return 1;
    }
    if (reply->type == PermissionDeniedReply) {
        qCritical().noquote() << QString::fromUtf8(reply->payload);
        return 1;
    }
    printStatus(*reply);
    return 0;
}

// "Get status info." asks the service for its state rather than printing nothing.
int Daemon::status(IPCClient &client)
{
    const auto reply = client.sendAndWait(StatusRequest, {});
    if (!reply) {
        qCritical().noquote() << "The service did not answer the status request.";
        return 1;
    }
    printStatus(*reply);
    return 0;
}

void Daemon::printStatus(const ServiceResponse &reply)
{
    const QStringList lines = QString::fromUtf8(reply.payload).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &line : lines)
        qInfo().noquote() << line;
}

void Daemon::startService()
{
    // Nothing runs that could be stopped.
    if (m_commandLine.isSet(CommandLine::Quit)) {
        qDebug() << "Quit requested";
        finish(0);
        return;
    }

    const QString configPath = SystemConfig::defaultPath();
    logStartup(configPath);

    // Before anything can ask for a link.
    LocalDB::instance()->openDatabase(m_dataDir);

    m_server = new IPCServer(m_runsAsSystem, this);
    m_server->setAdminGroup(SystemConfig::read(configPath).adminGroup);
    if (!m_server->isListening()) {
        finish(-1);
        return;
    }

    m_node = new KestromDesktopNode(configPath);
    wireServerToNode();
    actOnCommandLine();

    QDir().mkpath(m_logDir);
    m_logger = new FileLogger(configPath, QDir(m_logDir).filePath(QStringLiteral("kestrom.log")), 10000);
    LogHandler::install(m_logger);

    m_serviceStarted = true;
    qInfo() << "Starting Kestrom Daemon.";
}

void Daemon::wireServerToNode()
{
    connect(m_server, &IPCServer::addShare, m_node, &KestromNode::addShare);
    connect(m_server, &IPCServer::removeShare, m_node, &KestromNode::removeShare);
    connect(m_server, &IPCServer::connectClient, m_node, &KestromNode::connectCloud);
    connect(m_server, &IPCServer::disconnectClient, m_node, &KestromNode::disconnectCloud);
    connect(m_server, &IPCServer::showStorage, m_node, &KestromNode::showStorage);
    connect(m_server, &IPCServer::showCloud, m_node, &KestromNode::showCloud);
    connect(m_server, &IPCServer::showShare, m_node, &KestromNode::showShare);
    connect(m_server, &IPCServer::linkStorage, m_node, &KestromNode::linkStorage);
    connect(m_server, &IPCServer::parseUrl, m_node, &KestromNode::parseUrl);
    connect(m_server, &IPCServer::quit, m_node, &KestromNode::quit);
    connect(m_server, &IPCServer::resetLink, m_node, &KestromNode::resetLink);
    // Signing in from the command line (kestrom -l) reaches the link client this way.
    connect(m_server, &IPCServer::authRequest, m_node, &KestromNode::authRequest);

    connect(m_node, &KestromNode::stateChanged, m_server, &IPCServer::stateChanged);
    connect(m_node, &KestromNode::certLoaded, m_server, &IPCServer::certLoaded);
}

void Daemon::actOnCommandLine()
{
    if (m_commandLine.isSet(CommandLine::AddShare)) {
        const QString path = m_commandLine.value(CommandLine::AddShare);
        if (!path.isEmpty()) {
            emit m_node->addShare(path);
            qDebug().noquote() << "Adding" << path;
            emit m_node->showShare(path);
        }
    } else if (m_commandLine.isSet(CommandLine::RemoveShare)) {
        const QString path = m_commandLine.value(CommandLine::RemoveShare);
        if (!path.isEmpty()) {
            qDebug().noquote() << "Removing" << path;
            emit m_node->removeShare(path);
        }
    } else if (m_commandLine.isSet(CommandLine::Url)) {
        qDebug() << "Parsing url";
        emit m_node->parseUrl(m_commandLine.value(CommandLine::Url));
    } else if (m_commandLine.isSet(CommandLine::Tray)) {
        // The service starts in the tray only.
    } else if (m_commandLine.isSet(CommandLine::Show) || m_commandLine.hasNoOption()) {
        emit m_node->showStorage();
    }
}

void Daemon::logStartup(const QString &configPath)
{
    qInfo().noquote() << "Starting" << QCoreApplication::applicationName()
                      << "Version:" << QCoreApplication::applicationVersion();
    if (!QFileInfo::exists(configPath))
        qWarning().noquote() << configPath << "not found, default settings will be used";
    qInfo().noquote() << "System config:" << configPath;
    qInfo().noquote().nospace() << "SSL Support: " << QSslSocket::supportsSsl();
    qInfo().noquote().nospace() << "Qt compiled with: " << QSslSocket::sslLibraryBuildVersionString();
    qInfo().noquote().nospace() << "Runtime: " << QSslSocket::sslLibraryVersionString();
}
