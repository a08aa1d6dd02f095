/*
 * Parses the command line into accounts, ports and a data-link count, checks that the wanted
 * loopback ports are free, then loads or creates the certificate authority and the device file in
 * the data folder and starts the optional relay, the web gateway and the HTTPS REST service. The
 * gateway and the REST service share one account store and reach devices only through the relay
 * pointer, which stays null without --link-port. Any failure after the data folder may have been
 * created goes through fail(), which deletes the folder if this run made it. SIGINT and SIGTERM
 * reach the event loop through a pipe and make it quit; the REST service then stops before the
 * share lister and the relay are destroyed.
 */
#include "accountstore.h"
#include "certificateauthority.h"
#include "relay.h"
#include "sharelister.h"
#include "restservice.h"
#include "webgateway.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// Index 0 is the read end watched by the notifier, index 1 the write end used by onSignal; both
// stay -1 if pipe() fails, and then no handler is installed.
int s_signalPipe[2] = {-1, -1};

// Only a write is safe in a signal handler; the event loop does the rest.
void onSignal(int)
{
    const char byte = 1;
    // The result is kept only to silence unused-result warnings; a failed write just loses that
    // signal.
    [[maybe_unused]] const ssize_t written = ::write(s_signalPipe[1], &byte, 1);
}

void quitOnTerminationSignals(QCoreApplication *app)
{
    // Without a pipe no handler is installed, so the signals keep their default action and end the
    // process without the cleanup after exec().
    if (::pipe(s_signalPipe) != 0)
        return;
    // The notifier is parented to the application and fires when the signal byte makes the read
    // end readable, which turns a signal into an ordinary quit of the event loop.
    auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, &QCoreApplication::quit);
    // Handlers go in only after the notifier exists, so a byte written by onSignal always has a
    // reader.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

// The data dir keeps the CA, so that a node provisioned once stays valid across
// restarts of the service.
CertificateAuthority openAuthority(const QString &dataDir, QTextStream &out)
{
    // For the default data folder this is "devcloud-data/ca" under the current folder.
    const QString caDir = QDir(dataDir).filePath(QStringLiteral("ca"));
    bool ok = false;
    CertificateAuthority ca = CertificateAuthority::load(caDir, &ok);
    if (ok)
        return ca;
    // Reached whenever loading fails, not only when the folder is empty; the new authority is
    // saved to the same folder.
    ca = CertificateAuthority::create(QStringLiteral("Kestrom Devcloud CA"));
    if (ca.certificate().isNull() || !ca.save(caDir))
        return CertificateAuthority();
    out << "Created a new CA in " << caDir << Qt::endl;
    return ca;
}

bool portIsFree(quint16 port, QString *reason)
{
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port))
        return true;
    *reason = probe.errorString();
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrom-devcloud"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    // process() prints help or a parse error and exits the program itself, so the code after it
    // sees only valid option syntax.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in cloud service for Kestrom development, on loopback."));
    parser.addHelpOption();
    const QCommandLineOption dataDirOption(QStringLiteral("data-dir"),
                                           QStringLiteral("Folder of the CA and other state (default: current folder "
                                                          "/devcloud-data)."),
                                           QStringLiteral("dir"), QDir::current().filePath("devcloud-data"));
    const QCommandLineOption restPortOption(QStringLiteral("rest-port"),
                                            QStringLiteral("HTTPS port of the provisioning REST service."),
                                            QStringLiteral("port"), QStringLiteral("443"));
    const QCommandLineOption accountOption(QStringLiteral("account"),
                                           QStringLiteral("An account as user:password; may be repeated."),
                                           QStringLiteral("user:password"));
    const QCommandLineOption accountsOption(QStringLiteral("accounts"),
                                            QStringLiteral("File of accounts, one user:password a line."),
                                            QStringLiteral("file"));
    // Without a default its value is empty when the option is not given, so toUInt fails; the
    // check below therefore applies only when the option is set.
    const QCommandLineOption linkPortOption(QStringLiteral("link-port"),
                                            QStringLiteral("Runs the device relay on this port (0: any free port); "
                                                           "devices link to 9000 unless configured otherwise."),
                                            QStringLiteral("port"));
    // Its default of 4 is the same count the relay uses when none is set.
    const QCommandLineOption maxConnectionsOption(QStringLiteral("max-connections"),
                                                  QStringLiteral("Data links each device is asked to open."),
                                                  QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption listSharesOption(QStringLiteral("list-shares"),
                                              QStringLiteral("Prints the folders a device on this machine shares, "
                                                             "again after each change it announces."));
    parser.addOptions({dataDirOption, restPortOption, accountOption, accountsOption, linkPortOption,
                       maxConnectionsOption, listSharesOption});
    parser.process(app);

    AccountStore accounts;
    // Accounts from the file come first; --account entries are then added one by one, and a name
    // already taken counts as an error.
    if (parser.isSet(accountsOption)) {
        QString error;
        if (!accounts.loadFile(parser.value(accountsOption), &error)) {
            err << error << Qt::endl;
            return 2;
        }
    }
    for (const QString &account : parser.values(accountOption)) {
        if (!accounts.addFromText(account)) {
            // Only the text before the first ':' is printed, so the password is not echoed.
            err << "Bad or repeated account: " << account.section(QLatin1Char(':'), 0, 0) << Qt::endl;
            return 2;
        }
    }
    bool portOk = false;
    const uint restPort = parser.value(restPortOption).toUInt(&portOk);
    // Options are rejected with status 2, while runtime failures below return 1. A value like
    // "70000" parses but is over 65535 and is refused.
    if (!portOk || restPort > 65535) {
        err << "Bad REST port: " << parser.value(restPortOption) << Qt::endl;
        return 2;
    }

    const uint linkPort = parser.value(linkPortOption).toUInt(&portOk);
    if (parser.isSet(linkPortOption) && (!portOk || linkPort > 65535)) {
        err << "Bad link port: " << parser.value(linkPortOption) << Qt::endl;
        return 2;
    }
    // "0" and negative counts are refused, as is anything that is not a number.
    const int maxConnections = parser.value(maxConnectionsOption).toInt(&portOk);
    if (!portOk || maxConnections < 1) {
        err << "Bad data link count: " << parser.value(maxConnectionsOption) << Qt::endl;
        return 2;
    }

    if (parser.isSet(listSharesOption) && !parser.isSet(linkPortOption)) {
        err << "--list-shares needs the relay: give --link-port as well" << Qt::endl;
        return 2;
    }

    // Checked before anything is written, so that a taken port leaves no data folder behind.
    QList<QPair<QString, uint>> wanted{{QStringLiteral("REST service"), restPort}};
    if (parser.isSet(linkPortOption))
        wanted.append({QStringLiteral("Relay"), linkPort});
    for (const auto &port : qAsConst(wanted)) {
        QString reason;
        // Port 0 means any free port, so there is nothing to probe.
        if (port.second != 0 && !portIsFree(quint16(port.second), &reason)) {
            err << port.first << ": cannot listen on 127.0.0.1:" << port.second << ": " << reason << Qt::endl;
            return 1;
        }
    }

    const QString dataDir = parser.value(dataDirOption);
    // Recorded before openAuthority or setDeviceFile can create the folder, so fail() knows
    // whether it belongs to this run.
    const bool dataDirExisted = QFileInfo::exists(dataDir);
    // What this run created goes again when it cannot start after all.
    const auto fail = [&] {
        if (!dataDirExisted)
            QDir(dataDir).removeRecursively();
        return 1;
    };
    const CertificateAuthority ca = openAuthority(dataDir, out);
    if (ca.certificate().isNull()) {
        err << "Cannot create or load the CA in " << dataDir << Qt::endl;
        return fail();
    }

    // Devices stay with their accounts across restarts, as the CA stays.
    QString deviceError;
    // The device file sits beside the CA folder in the same data folder.
    if (!accounts.setDeviceFile(QDir(dataDir).filePath(QStringLiteral("devices.json")), &deviceError)) {
        err << deviceError << Qt::endl;
        return fail();
    }

    std::unique_ptr<Relay> relay;
    if (parser.isSet(linkPortOption)) {
        // The relay's identity is issued by the same authority for the default host name
        // "localhost", and it accepts only peers that authority issued.
        relay = std::make_unique<Relay>(Relay::tlsConfiguration(ca));
        // Set before listening, so every device that links is told this count.
        relay->setMaxConnections(maxConnections);
        if (!relay->listen(QHostAddress::LocalHost, quint16(linkPort))) {
            err << "Relay: cannot listen on 127.0.0.1:" << linkPort << ": " << relay->errorString() << Qt::endl;
            return fail();
        }
        // ports().value(0) is the port actually bound, which differs from linkPort when 0 was
        // given.
        out << "Relay on localhost:" << relay->ports().value(0) << " asking for " << maxConnections
            << " data link(s)" << Qt::endl;
    } else {
        out << "No relay: devices cannot link (give --link-port to run one)" << Qt::endl;
    }

    // The gateway reaches devices through the relay; without one it shows none.
    WebGateway gateway(relay.get(), &accounts);
    RestService rest(ca, &accounts);
    // The gateway is attached before start(), so it is there for the first request.
    rest.setGateway(&gateway);
    if (!rest.start(quint16(restPort))) {
        err << "REST service: " << rest.errorString() << Qt::endl;
        return fail();
    }
    // rest.port() reports the port actually bound rather than the one requested.
    out << "REST service on https://localhost:" << rest.port() << "/rest with " << accounts.size() << " account(s)"
        << Qt::endl;
    out << "Web file manager on https://localhost:" << rest.port() << "/" << Qt::endl;
    std::unique_ptr<ShareLister> lister;
    // The relay check is redundant with the --list-shares check above but keeps a null relay from
    // ever reaching the lister.
    if (relay && parser.isSet(listSharesOption))
        lister = std::make_unique<ShareLister>(relay.get(), QHostInfo::localHostName(), out);

    // Installed only after everything started, so a signal during setup still ends the process
    // with the default action.
    quitOnTerminationSignals(&app);
    const int status = app.exec();
    // The server's threads may be waiting on the relay: stop them first.
    rest.stop();
    // The lister was given the relay pointer, so it goes before the relay does.
    lister.reset();
    relay.reset();
    return status;
}
