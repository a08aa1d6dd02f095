#include "daemon.h"

#include "controlchannel.h"
#include "ipcclient.h"
#include "ipcserver.h"
#include "filelogger.h"
#include "kestromdesktopnode.h"
#include "localdb.h"
#include "loghandler.h"
#include "sharefolder.h"
#include "systemconfig.h"
#include "terminalecho.h"
#include "useraccount.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

namespace {
// How long each of the two probes for a running service may take.
constexpr int probeTimeout = 250;
// Signing in may take several REST calls, each bounded by the link client.
constexpr int signInTimeout = 150000;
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
    if (m_commandLine.isSet(CommandLine::AddShare)) {
        // The service's working folder is not the user's: the path is made whole here.
        QString error;
        const QString folder =
            ShareFolder::resolve(m_commandLine.value(CommandLine::AddShare), QDir::currentPath(), &error);
        if (folder.isEmpty()) {
            printLine(stderr, QStringLiteral("Cannot share %1").arg(error));
            return 1;
        }
        qDebug().noquote() << "Adding" << folder;
        return request(client, AddShareRequest, folder);
    }
    if (m_commandLine.isSet(CommandLine::RemoveShare)) {
        QString share = m_commandLine.value(CommandLine::RemoveShare);
        // A share name has no slash; anything else names a folder, maybe relative.
        if (share.contains(QLatin1Char('/')) || share == QLatin1String(".") || share == QLatin1String(".."))
            share = QDir::cleanPath(QDir::current().absoluteFilePath(share));
        qDebug().noquote() << "Removing" << share;
        return request(client, RemoveShareRequest, share);
    }
    if (m_commandLine.isSet(CommandLine::Connect)) {
        qDebug() << "Connecting";
        return request(client, ConnectRequest, {});
    }
    if (m_commandLine.isSet(CommandLine::Disconnect)) {
        qDebug() << "Disconnecting";
        return request(client, DisconnectRequest, {});
    }
    if (m_commandLine.isSet(CommandLine::Status))
        return status(client);
    if (m_commandLine.isSet(CommandLine::Login))
        return login(client);
    if (m_commandLine.isSet(CommandLine::Quit)) {
        qDebug() << "Quit application";
        return request(client, QuitRequest, {});
    }
    if (m_commandLine.isSet(CommandLine::Url)) {
        const QString url = m_commandLine.value(CommandLine::Url);
        const int result = request(client, ParseUrlRequest, url);
        if (result == 0)
            qInfo().noquote() << "URL scheme request sent:" << url;
        return result;
    }
    if (m_commandLine.isSet(CommandLine::Show) || m_commandLine.hasNoOption()) {
        const int result = request(client, ShowStorageRequest, {});
        if (result == 0)
            qInfo() << "Show GUI request sent.";
        return result;
    }
    if (m_commandLine.isSet(CommandLine::Tray))
        printLine(stderr, QStringLiteral("The service is running already; --tray only matters when it starts."));
    return 0;
}

void Daemon::printLine(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int Daemon::request(IPCClient &client, int type, const QString &payload)
{
    const auto reply = client.sendAndWait(type, payload.toUtf8());
    if (!reply) {
        printLine(stderr, QStringLiteral("The service did not answer: %1").arg(client.errorString()));
        return 1;
    }
    const QString text = QString::fromUtf8(reply->payload);
    if (reply->type != RequestDone) {
        printLine(stderr, text.isEmpty() ? QStringLiteral("The service refused the request.") : text);
        return 1;
    }
    if (!text.isEmpty())
        printLine(stdout, text);
    return 0;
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
    if (user.isEmpty()) {
        out << '\n' << Qt::flush;
        printLine(stderr, QStringLiteral("No user name given: nothing was sent."));
        return 1;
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
    // A status reply has its four parts; anything else is a refusal with its reason.
    if (reply->type > Offline || !reply->payload.contains(";User: ")) {
        printLine(stderr, QString::fromUtf8(reply->payload));
        return 1;
    }
    out << '\n' << Qt::flush;
    printLine(stderr, QStringLiteral("Signing in..."));
    const auto outcome = client.readResponse(signInTimeout);
    if (!outcome) {
        printLine(stderr, QStringLiteral("The sign-in did not end within %1 s; kestrom -i tells how it goes.")
                              .arg(signInTimeout / 1000));
        return 1;
    }
    const int shown = status(client);
    if (outcome->type != RequestDone) {
        printLine(stderr, QStringLiteral("Sign-in failed: %1").arg(QString::fromUtf8(outcome->payload)));
        return 1;
    }
    return shown;
}

// "Get status info." asks the service for its state rather than printing nothing.
int Daemon::status(IPCClient &client)
{
    const auto reply = client.sendAndWait(StatusRequest, {});
    if (!reply) {
        qCritical().noquote() << "The service did not answer the status request.";
        return 1;
    }
    const QStringList lines = QString::fromUtf8(reply->payload).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &line : lines)
        printLine(stdout, line);

    const auto details = client.sendAndWait(DetailsRequest, {});
    if (!details || details->type != RequestDone)
        return 0;
    // Qt 5 would stop at the first NUL of a QByteArray.
    const QStringList fields =
        QString::fromUtf8(details->payload.constData(), details->payload.size()).split(QChar(0), Qt::KeepEmptyParts);
    for (int i = 1; i + 1 < fields.size(); i += 2)
        printLine(stdout, QStringLiteral("Share \"%1\": %2").arg(fields.at(i), fields.at(i + 1)));
    if (!fields.value(0).isEmpty())
        printLine(stdout, QStringLiteral("Last error: %1").arg(fields.at(0)));
    return 0;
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

    // A file name in the configuration is the user's choice; otherwise the data folder's.
    const bool nameConfigured =
        !QSettings(configPath, QSettings::IniFormat).value(QStringLiteral("logging/fileName")).toString().isEmpty();
    QDir().mkpath(m_logDir);
    m_logger = new FileLogger(configPath,
                              nameConfigured ? QString() : QDir(m_logDir).filePath(QStringLiteral("kestrom.log")),
                              10000);
    // The configuration file is the user's: the service only reads it.
    m_logger->setWriteBack(false);
    LogHandler::install(m_logger);
    // Said on standard error already; the log keeps them too when it takes warnings.
    if (!m_logger->currentFileName().isEmpty() && m_logger->minLevel() <= QtWarningMsg) {
        for (const QString &problem : SystemConfig::problems(configPath))
            qWarning().noquote() << problem;
    }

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
    connect(m_server, &IPCServer::detailsRequested, m_node, &KestromNode::detailsRequested);
    connect(m_node, &KestromNode::requestOutcome, m_server, &IPCServer::requestOutcome);
    connect(m_node, &KestromNode::signInFinished, m_server, &IPCServer::signInFinished);
}

void Daemon::actOnCommandLine()
{
    if (m_commandLine.isSet(CommandLine::AddShare)) {
        const QString typed = m_commandLine.value(CommandLine::AddShare);
        if (!typed.isEmpty()) {
            QString error;
            const QString folder = ShareFolder::resolve(typed, QDir::currentPath(), &error);
            qDebug().noquote() << "Adding" << typed;
            // The node opens the share's page once it has been added.
            if (folder.isEmpty())
                qWarning().noquote() << "Cannot share" << error;
            else
                emit m_node->addShare(folder);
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
    for (const QString &problem : SystemConfig::problems(configPath))
        qWarning().noquote() << problem;
    qInfo().noquote() << "System config:" << configPath;
    qInfo().noquote().nospace() << "SSL Support: " << QSslSocket::supportsSsl();
    qInfo().noquote().nospace() << "Qt compiled with: " << QSslSocket::sslLibraryBuildVersionString();
    qInfo().noquote().nospace() << "Runtime: " << QSslSocket::sslLibraryVersionString();
}
