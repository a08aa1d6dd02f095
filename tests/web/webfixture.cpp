// A whole stand-in cloud with a real node linked to it, in one process, for browser tests:
// the REST service with the web gateway, the relay, and a node that shares one folder and
// makes public links. The account also has a second device that is offline. Prints one JSON
// line with what a browser needs, then serves until its standard input closes.

#include "accountstore.h"
#include "certificateauthority.h"
#include "datalinkpool.h"
#include "hostresource.h"
#include "kestromlinkclient.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "relay.h"
#include "relayclient.h"
#include "resourcesinit.h"
#include "restservice.h"
#include "servicehost.h"
#include "webgateway.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSslKey>
#include <QSslSocket>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <unistd.h>

namespace {

constexpr int LongWait = 60000;

// Polls done() for up to LongWait ms, letting queued events run between checks so sockets and
// timers in this thread make progress; false means the deadline passed.
bool waitFor(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(LongWait);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

// Writes the reason to standard error and returns the exit status that main hands back.
int fail(const QString &why)
{
    QTextStream(stderr) << "webfixture: " << why << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Test mode sends QStandardPaths lookups to test locations instead of the user's own.
    QStandardPaths::setTestModeEnabled(true);
    initKestromResources();
    ServiceHost::set(QStringLiteral("localhost"));

    // All state lives below one temporary folder removed when main returns: docs is the share,
    // profile the node's profile, theme its theme files, links the public link database.
    QTemporaryDir root;
    if (!root.isValid() || !QDir(root.path()).mkpath(QStringLiteral("docs"))
        || !QDir(root.path()).mkpath(QStringLiteral("profile")) || !QDir(root.path()).mkpath(QStringLiteral("theme"))
        || !QDir(root.path()).mkpath(QStringLiteral("links")))
        return fail(QStringLiteral("no temporary folder"));
    const QString share = root.filePath(QStringLiteral("docs"));

    const CertificateAuthority ca = CertificateAuthority::create(QStringLiteral("Web Test CA"));
    // Replacing the default configuration's CA list makes every socket created afterwards, the
    // probe and the node's included, trust the test CA and only it.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates({ca.certificate()});
    QSslConfiguration::setDefaultConfiguration(trusting);

    AccountStore accounts;
    accounts.add(QStringLiteral("alice"), QStringLiteral("secret"));
    Relay relay(Relay::tlsConfiguration(ca));
    // Both waits below use relay.maxConnections() as the number of data links the node must bring
    // up.
    relay.setMaxConnections(4);
    if (!relay.listen())
        return fail(relay.errorString());
    WebGateway gateway(&relay, &accounts);
    gateway.setSignInDelay(200);
    RestService service(ca, &accounts);
    service.setGateway(&gateway);
    if (!service.start())
        return fail(service.errorString());

    HostResource host(QStringLiteral("webhost"), QStringLiteral(":/filemanager"), root.filePath(QStringLiteral("theme")));
    for (const char *name : {"logo.svg", "favicon.ico"})
        host.addThemeFile(QLatin1String(name), QStringLiteral(":/filemanager/customtheme/") + QLatin1String(name));
    SystemConfig config;
    config.host = QStringLiteral("localhost");
    // value(0) yields 0 if the relay reports no port.
    config.port = relay.ports().value(0);
    config.restUrl = QStringLiteral("https://localhost/rest");
    config.restPort = service.port();
    config.profilePath = root.filePath(QStringLiteral("profile"));
    config.caFile = QStringLiteral("ssl/rootCA.crt");
    config.certFile = QStringLiteral("ssl/user.crt");
    config.keyFile = QStringLiteral("ssl/user.key");
    if (!LocalDB::instance()->openDatabase(root.filePath(QStringLiteral("links"))))
        return fail(QStringLiteral("no public link store"));
    PlainLinkCreator linkCreator(QStringLiteral("webfixture-storage"));
    KestromLinkClient client(config, &host);
    // Public links added to LocalDB are forwarded to the node's client.
    QObject::connect(LocalDB::instance(), &LocalDB::publicLinkAdded, &client, &KestromLinkClient::publicLinkAdded);
    client.setRestTimeout(LongWait);
    client.AddLocalShare(QStringLiteral("docs"), share);
    if (!client.authRequested(QStringLiteral("alice"), QStringLiteral("secret")))
        return fail(QStringLiteral("the node did not sign in"));
    // Both ends must agree: the client counts its connected data links, and the relay side waits
    // for the same number.
    if (!waitFor([&] { return client.dataLinks()->connectedCount() == relay.maxConnections(); })
        || !RelayClient(&relay).waitForDataLinks(relay.maxConnections(), LongWait))
        return fail(QStringLiteral("the node's data links did not come up"));
    // Shares count as announced once the relay has recorded at least one UpdateShare notice.
    if (!waitFor([&] {
            for (const RelayNotice &notice : relay.notices()) {
                if (notice.type == LinkMessage::UpdateShare)
                    return true;
            }
            return false;
        }))
        return fail(QStringLiteral("the node announced no shares"));

    // A device of the same account that is not linked now: the page shows it as offline.
    const QString offlineHost = QStringLiteral("sleepyhost");
    // Linked straight into the account store, so the device exists for the page with no connection
    // behind it.
    accounts.linkDevice({QStringLiteral("offline-device"), QString(32, QLatin1Char('0')), QStringLiteral("sleepy"),
                         QStringLiteral("alice"), offlineHost});

    // A throwaway TLS connection to the REST port, trusted through the default configuration set
    // above, exposes the certificate the gateway presents.
    QSslSocket probe;
    probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
    if (!probe.waitForEncrypted(LongWait))
        return fail(QStringLiteral("the gateway's TLS: ") + probe.errorString());
    // Base64 of the SHA-256 of the DER-encoded public key.
    const QByteArray spki =
        QCryptographicHash::hash(probe.peerCertificate().publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
    probe.abort();

    // read returns 0 at end of file, so closing the writing end of standard input quits the event
    // loop; any byte actually read is discarded.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    const QJsonObject ready{{QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1").arg(service.port())},
                            {QStringLiteral("user"), QStringLiteral("alice")},
                            {QStringLiteral("password"), QStringLiteral("secret")},
                            {QStringLiteral("host"), host.hostName()},
                            {QStringLiteral("share"), share},
                            {QStringLiteral("offlineHost"), offlineHost},
                            // What a browser is told to trust: the hash of the server's public key.
                            {QStringLiteral("spki"), QString::fromLatin1(spki)}};
    // Compact output keeps the JSON on one line, and Qt::endl flushes it, so a parent reading line
    // by line sees it before the loop starts.
    QTextStream(stdout) << QJsonDocument(ready).toJson(QJsonDocument::Compact) << Qt::endl;
    const int status = app.exec();
    // Reached once standard input closes; the exit status is the event loop's.
    service.stop();
    return status;
}
