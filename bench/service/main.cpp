// The whole node as a user runs it, against the stand-in cloud on loopback:
//  - how long the service takes from its start until it answers a status request;
//  - its resident memory when idle with its data links up;
//  - a file downloaded through the web gateway and the relay, next to nginx serving it
//    straight over HTTPS, and uploaded back through the gateway in slices, with the
//    memory growth of the cloud process (gateway and relay) and of the service.
//
// Needs kestrom and kestrom-devcloud of the same build, nginx and curl. Usage:
//   bench_service [--size-mib N] [--rounds N] [--start-rounds N] [--links N]
// Besides the human lines, lines starting with "@ " give the figures bench/run collects.

#include "benchdata.h"
#include "certificateauthority.h"
#include "controlchannel.h"
#include "ipcclient.h"
#include "nginxserver.h"
#include "processstats.h"
#include "servicerequest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

// This only prints; callers write it as fail(...), 1 inside a return so that main exits with
// status 1.
void fail(const QString &what)
{
    std::fprintf(stderr, "bench_service: %s\n", qPrintable(what));
}

// Unlike a plain middle pick, an even count averages the two middle values: {3, 1, 4, 2} gives (2
// + 3) / 2 = 2.5. No values give 0.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Polls done, handling events between checks so that child-process output and network replies keep
// moving. The deadline is checked only after a false result. Each pass can take up to twice
// stepMs. A predicate that is always false makes this a sleep that still pumps events.
bool waitFor(const std::function<bool()> &done, int timeoutMs, int stepMs = 20)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, stepMs);
        QThread::msleep(uint(stepMs));
    }
    return true;
}

// The system picks an unused port for port 0; the probe closes on return, so the cloud can bind
// the number. When listen fails, this returns 0.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Sizes are compared first, then the two files are read in 8 MiB chunks; a file that cannot be
// opened counts as a difference.
bool sameContent(const QString &a, const QString &b)
{
    QFile one(a);
    QFile two(b);
    if (!one.open(QIODevice::ReadOnly) || !two.open(QIODevice::ReadOnly) || one.size() != two.size())
        return false;
    while (!one.atEnd()) {
        if (one.read(8 * 1024 * 1024) != two.read(8 * 1024 * 1024))
            return false;
    }
    return true;
}

// Established TCP connections to `port` on loopback: the service's links to the relay,
// the only process that connects there.
int connectionsTo(quint16 port)
{
    int count = 0;
    // Both the IPv4 and the IPv6 tables are counted, because localhost may resolve to either.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Starts at 1 to skip the header row. After simplified(), field 2 is the remote address
        // and field 3 is the state, where 01 means established.
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 4 || fields.at(3) != "01")
                continue;
            const QByteArray &remote = fields.at(2);
            // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
            if (remote.mid(remote.lastIndexOf(':') + 1).toUInt(nullptr, 16) == port)
                ++count;
        }
    }
    return count;
}

// The result of one measured transfer; both growth fields hold peak resident memory minus resident
// memory at the start, clamped at zero.
struct Figures
{
    qint64 bytes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    qint64 growth = 0;      // of the process measured
    qint64 otherGrowth = 0; // of the second process watched

    // MB means 10^6 bytes here: 1 GiB in 2 s gives 1073.74 / 2 = 536.9 MB/s.
    double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
};

// The peaks are reset and the baselines read before the timer starts, so the peak reflects only
// work(). CPU time is taken for pid alone. An otherPid of 0, as in the direct case, leaves
// otherGrowth at 0.
Figures measure(qint64 pid, qint64 otherPid, const std::function<qint64()> &work)
{
    const ProcessStats stats(pid);
    const ProcessStats other(otherPid);
    stats.resetPeak();
    other.resetPeak();
    const qint64 before = stats.residentBytes();
    const qint64 otherBefore = other.residentBytes();
    const double cpuBefore = stats.cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    Figures figures;
    figures.bytes = work();
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.cpuSeconds = stats.cpuSeconds() - cpuBefore;
    figures.growth = qMax<qint64>(0, stats.peakResidentBytes() - before);
    figures.otherGrowth = otherPid > 0 ? qMax<qint64>(0, other.peakResidentBytes() - otherBefore) : 0;
    return figures;
}

// Holds the sandbox, the environment shared with every child, and the cloud and service processes.
// The methods need to run in order: prepareSandbox, startCloud, startService.
class Bench
{
public:
    QTemporaryDir work;
    QString home;
    QString runtime;
    QString share;
    QString caFile;
    QProcessEnvironment environment;
    // Both paths are fixed when this benchmark is compiled, from the build directory macro.
    QString kestrom = QStringLiteral(KESTROM_BUILD_DIR "/app/kestrom");
    QString devcloud = QStringLiteral(KESTROM_BUILD_DIR "/devcloud/kestrom-devcloud");
    QProcess cloud;
    QProcess service;
    // Both ports are set by startCloud: restPort serves the HTTPS gateway and linkPort is where
    // the service opens its links.
    quint16 restPort = 0;
    quint16 linkPort = 0;

    // The service is stopped before the cloud. Each gets 10 s to end after terminate, and is then
    // killed.
    ~Bench()
    {
        for (QProcess *process : {&service, &cloud}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool prepareSandbox()
    {
        home = work.filePath(QStringLiteral("home"));
        runtime = work.filePath(QStringLiteral("runtime"));
        share = work.filePath(QStringLiteral("benchshare"));
        for (const QString &path : {home, runtime, share})
            QDir().mkpath(path);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        environment = QProcessEnvironment::systemEnvironment();
        const QList<QPair<QString, QString>> values{
            {QStringLiteral("KESTROM_RUNTIME_DIR"), runtime},
            {QStringLiteral("XDG_RUNTIME_DIR"), runtime},
            {QStringLiteral("HOME"), home},
            {QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config")},
            {QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share")},
            {QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache")},
            {QStringLiteral("KESTROM_CONFIG"), home + QStringLiteral("/kestrom.conf")},
            {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}};
        for (const auto &value : values) {
            environment.insert(value.first, value.second);
            // This process asks the service for its status on the same channel.
            qputenv(value.first.toLocal8Bit().constData(), value.second.toLocal8Bit());
        }
        // The result depends only on whether both binaries can be executed.
        return QFileInfo(kestrom).isExecutable() && QFileInfo(devcloud).isExecutable();
    }

    bool startCloud(int links)
    {
        restPort = freePort();
        linkPort = freePort();
        const QString data = work.filePath(QStringLiteral("cloud"));
        // Merged channels put the readiness line and any error in one stream; the predicate keeps
        // everything read so far, so a line split across reads is still found.
        cloud.setProcessChannelMode(QProcess::MergedChannels);
        cloud.start(devcloud, {QStringLiteral("--data-dir"), data, QStringLiteral("--rest-port"), QString::number(restPort),
                               QStringLiteral("--link-port"), QString::number(linkPort), QStringLiteral("--account"),
                               User + QLatin1Char(':') + Password, QStringLiteral("--max-connections"),
                               QString::number(links)});
        QByteArray said;
        const bool up = waitFor(
            [&] {
                said += cloud.readAll();
                return said.contains("REST service on") || cloud.state() == QProcess::NotRunning;
            },
            30000);
        // The process state is checked again because the predicate also stops when the cloud
        // exits.
        if (!up || cloud.state() == QProcess::NotRunning) {
            fail(QStringLiteral("the stand-in cloud did not start: ") + QString::fromLocal8Bit(said));
            return false;
        }
        // The cloud writes its CA under its data directory; a copy goes into the sandbox home, and
        // the config names it by file name only.
        caFile = data + QStringLiteral("/ca/ca.crt");
        // QFile::copy does not overwrite an existing file, so any earlier copy is removed first.
        QFile::remove(home + QStringLiteral("/cloud-ca.crt"));
        if (!QFile::copy(caFile, home + QStringLiteral("/cloud-ca.crt")))
            return false;
        // The service reads this file, because KESTROM_CONFIG in the environment points to it.
        QSettings conf(home + QStringLiteral("/kestrom.conf"), QSettings::IniFormat);
        conf.setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
        conf.setValue(QStringLiteral("Network/port"), linkPort);
        conf.setValue(QStringLiteral("Network/restPort"), restPort);
        conf.setValue(QStringLiteral("Network/caFile"), QStringLiteral("cloud-ca.crt"));
        // The settings are flushed to disk before any service start reads them.
        conf.sync();
        return true;
    }

    // One status request on the service's control channel; empty while nothing answers.
    static std::optional<ServiceResponse> status(int timeoutMs)
    {
        // The global channel is tried first, then the session channel. An unreachable channel
        // costs up to timeoutMs each, and the first channel that connects gives the answer.
        for (const QString &name : {ControlChannel::globalName(), ControlChannel::sessionName()}) {
            IPCClient client;
            client.connectToChannel(name);
            if (!client.waitForConnected(timeoutMs))
                continue;
            return client.sendAndWait(StatusRequest, {}, timeoutMs);
        }
        return std::nullopt;
    }

    // Milliseconds from the start of the service until it answered a status request.
    double startService()
    {
        service.setProcessEnvironment(environment);
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Standard output is appended across restarts into one file, while errors go to this
        // process's stderr.
        service.setStandardOutputFile(work.filePath(QStringLiteral("service.out")), QIODevice::Append);
        QElapsedTimer timer;
        timer.start();
        service.start(kestrom, {QStringLiteral("-t")});
        if (!service.waitForStarted(10000))
            return -1;
        // A status request is tried only once a channel socket exists in the runtime directory.
        // Checks run every 0.5 ms for up to 30 s, or until the service exits; -1 means no answer.
        // The time includes process startup.
        const QString socketGlobal = runtime + QLatin1Char('/') + ControlChannel::globalName();
        const QString socketSession = runtime + QLatin1Char('/') + ControlChannel::sessionName();
        while (timer.elapsed() < 30000 && service.state() == QProcess::Running) {
            if (QFileInfo::exists(socketGlobal) || QFileInfo::exists(socketSession)) {
                if (status(2000))
                    return timer.nsecsElapsed() / 1e6;
            }
            QThread::usleep(500);
        }
        return -1;
    }

    bool stopService()
    {
        // The running service is asked to quit through a second invocation; this only waits for
        // its own child to exit and never kills it.
        if (run({QStringLiteral("-q")}) != 0)
            return false;
        return waitFor([&] { return service.state() == QProcess::NotRunning; }, 30000);
    }

    // Runs the service binary once with the sandbox environment. The input is written and then the
    // write channel is closed, so anything reading stdin sees its end. The result is -1 when the
    // process fails to start, is killed after 120 s, or crashes; otherwise it is the exit code.
    int run(const QStringList &args, const QByteArray &input = {}) const
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(kestrom, args);
        if (!process.waitForStarted(10000))
            return -1;
        if (!input.isEmpty())
            process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    bool online()
    {
        const auto reply = status(5000);
        // Only an answer whose type is Online counts; no answer counts as offline.
        return reply && reply->type == Online;
    }

    QStringList curlBase() const
    {
        return {QStringLiteral("-sS"), QStringLiteral("--cacert"), caFile};
    }

    QString gatewayUrl(const QString &what) const
    {
        return QStringLiteral("https://localhost:%1%2").arg(restPort).arg(what);
    }
};

qint64 curlDownload(const QStringList &arguments, const QString &url)
{
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With -f, an HTTP error makes curl exit nonzero. The body is discarded, and -w prints the
    // byte count, which becomes the result. A failure returns -1, so that round fails the size
    // check in main.
    curl.start(QStringLiteral("curl"), QStringList(arguments)
                                           << QStringLiteral("-f") << QStringLiteral("-o") << QStringLiteral("/dev/null")
                                           << QStringLiteral("-w") << QStringLiteral("%{size_download}") << url);
    if (!curl.waitForFinished(1200000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        fail(QStringLiteral("curl failed on ") + url);
        return -1;
    }
    return curl.readAllStandardOutput().trimmed().toLongLong();
}

// Uploads `file` in slices the size the gateway takes, one after the other on one
// connection, as the web file manager does.
qint64 gatewayUpload(QNetworkAccessManager &network, const Bench &bench, const QByteArray &cookie,
                     const QByteArray &csrf, const QString &remotePath, const QString &file)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return -1;
    // A 20 MiB file goes as slices at offsets 0, 8 MiB and 16 MiB, the last slice holding 4 MiB,
    // and the result is 20 MiB. An empty file sends nothing and returns 0.
    constexpr qint64 Slice = 8 * 1024 * 1024;
    qint64 offset = 0;
    while (offset < source.size()) {
        const QByteArray slice = source.read(Slice);
        QUrl url(bench.gatewayUrl(QStringLiteral("/api/upload")));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), QString::fromLatin1(QUrl::toPercentEncoding(remotePath)));
        query.addQueryItem(QStringLiteral("offset"), QString::number(offset));
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setRawHeader("Cookie", cookie);
        request.setRawHeader("X-CSRF-Token", csrf);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
        QNetworkReply *reply = network.post(request, slice);
        // A local event loop waits for each reply, so slices go strictly one after another and in
        // order.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        // Any status other than 200 stops the upload, and the body is kept in the message.
        if (code != 200) {
            fail(QStringLiteral("upload slice at %1 answered %2: %3").arg(offset).arg(code).arg(QString::fromUtf8(body)));
            return -1;
        }
        offset += slice.size();
    }
    return offset;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    qint64 sizeMiB = 1024;
    int roundCount = 3;
    int startRounds = 5;
    int links = 5;
    // Arguments are read as flag and value pairs. An unknown flag is skipped together with its
    // value, and a last flag with no value is ignored.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--size-mib"))
            sizeMiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--rounds"))
            roundCount = qMax(1, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--start-rounds"))
            startRounds = qMax(1, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--links"))
            links = qMax(1, arguments.at(i + 1).toInt());
    }
    // The default of 1024 MiB gives 1,073,741,824 bytes.
    const qint64 size = sizeMiB * 1024 * 1024;

    Bench bench;
    if (!bench.work.isValid() || !bench.prepareSandbox())
        return fail(QStringLiteral("no sandbox, or kestrom and kestrom-devcloud are not built")), 1;
    const QString data = bench.share + QStringLiteral("/data.bin");
    std::printf("Writing a %lld MiB file...\n", sizeMiB);
    std::fflush(stdout);
    if (!makeDataFile(data, size))
        return fail(QStringLiteral("cannot write the data file")), 1;
    if (!bench.startCloud(links))
        return 1;

    // First start: not yet signed in. Sign in, share the folder, and wait for the links.
    if (bench.startService() < 0)
        return fail(QStringLiteral("the service did not answer its first status request")), 1;
    // The sign-in reads the user name and the password from stdin, one per line.
    if (bench.run({QStringLiteral("-l")}, (User + QLatin1Char('\n') + Password + QLatin1Char('\n')).toUtf8()) != 0)
        return fail(QStringLiteral("the sign-in failed")), 1;
    if (!waitFor([&] { return bench.online(); }, 60000, 100))
        return fail(QStringLiteral("the service did not come online")), 1;
    if (bench.run({QStringLiteral("-a"), bench.share}) != 0)
        return fail(QStringLiteral("cannot share the folder")), 1;

    // The control link and the data links; the count settles once every data link is up.
    int linked = 0;
    QElapsedTimer settle;
    settle.start();
    // The settling timer restarts whenever the count changes. The wait ends once more than `links`
    // connections (the data links plus the control link) hold steady for 2 s, so 5 links need 6.
    // On timeout the count reached so far is still reported.
    waitFor(
        [&] {
            const int now = connectionsTo(bench.linkPort);
            if (now != linked) {
                linked = now;
                settle.restart();
            }
            return linked > links && settle.elapsed() > 2000;
        },
        60000, 50);
    std::printf("%d connections to the relay\n", linked);

    // Idle: what the service holds once its links are up and nothing is asked of it.
    waitFor([] { return false; }, 5000, 100);
    QList<double> idle;
    for (int i = 0; i < 5; ++i) {
        // Five samples 200 ms apart, after 5 s of quiet, with their median reported.
        idle << ProcessStats(bench.service.processId()).residentBytes() / (1024.0 * 1024);
        waitFor([] { return false; }, 200, 50);
    }
    const double idleMiB = median(idle);
    std::printf("idle service with %d relay connections: %.1f MiB resident\n", linked, idleMiB);

    // The gateway: sign in as a browser does and find the device's file.
    const QString remote = QStringLiteral("/%1/%2/data.bin").arg(QHostInfo::localHostName(), QFileInfo(bench.share).fileName());
    const QString upRemote = QStringLiteral("/%1/%2/uploaded.bin").arg(QHostInfo::localHostName(), QFileInfo(bench.share).fileName());
    const QString cookies = bench.work.filePath(QStringLiteral("cookies"));
    QByteArray cookie;
    QByteArray csrf;
    {
        QProcess curl;
        // -c saves the session cookie to a jar, and the two -d fields make a form POST; the JSON
        // answer carries the csrf token.
        curl.start(QStringLiteral("curl"), bench.curlBase() << QStringLiteral("-c") << cookies << QStringLiteral("-d")
                                                            << QStringLiteral("user=") + User << QStringLiteral("-d")
                                                            << QStringLiteral("password=") + Password
                                                            << bench.gatewayUrl(QStringLiteral("/api/signin")));
        curl.waitForFinished(60000);
        csrf = QJsonDocument::fromJson(curl.readAllStandardOutput()).object().value(QStringLiteral("csrf")).toString().toLatin1();
        QFile jar(cookies);
        if (jar.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : jar.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split('\t');
                // Cookie jar lines are tab-separated with the name in field 5 and the value in
                // field 6; the last matching line wins.
                if (fields.size() >= 7)
                    cookie = fields.at(5) + '=' + fields.at(6).trimmed();
            }
        }
    }
    if (csrf.isEmpty() || cookie.isEmpty())
        return fail(QStringLiteral("cannot sign in to the gateway")), 1;
    const QString fileUrl =
        bench.gatewayUrl(QStringLiteral("/api/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(remote)));
    const QStringList gatewayCurl = bench.curlBase() << QStringLiteral("-H") << QStringLiteral("Cookie: ") + QString::fromLatin1(cookie);
    if (!waitFor(
            [&] {
                QProcess probe;
                // -r 0-0 asks for a single byte. The probe repeats every 0.5 s for up to 60 s,
                // until the gateway reaches the file through the relay.
                probe.start(QStringLiteral("curl"), QStringList(gatewayCurl)
                                                        << QStringLiteral("-f") << QStringLiteral("-o") << QStringLiteral("/dev/null")
                                                        << QStringLiteral("-r") << QStringLiteral("0-0") << fileUrl);
                return probe.waitForFinished(30000) && probe.exitCode() == 0;
            },
            60000, 500))
        return fail(QStringLiteral("the gateway does not reach the shared file")), 1;

    // nginx serves the same folder straight, with a certificate of the same kind.
    const QString identity = bench.work.filePath(QStringLiteral("nginx-identity"));
    QDir().mkpath(identity);
    // nginx gets its own CA and a server certificate for localhost, and its curl trusts that CA's
    // file.
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Bench CA"));
    const CertificateAuthority::Issued server = authority.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")});
    for (const auto &file : {qMakePair(QStringLiteral("/server.crt"), server.certificate.toPem()),
                             qMakePair(QStringLiteral("/server.key"), server.key.toPem()),
                             qMakePair(QStringLiteral("/ca.crt"), authority.certificate().toPem())}) {
        QFile out(identity + file.first);
        // A short write counts as a failure as well.
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size())
            return fail(QStringLiteral("cannot write the nginx identity")), 1;
    }
    QDir().mkpath(bench.work.filePath(QStringLiteral("nginx")));
    NginxServer nginx(bench.work.filePath(QStringLiteral("nginx")), bench.share, identity + QStringLiteral("/server.crt"),
                      identity + QStringLiteral("/server.key"));
    QString error;
    if (!nginx.start(&error))
        return fail(error), 1;

    QNetworkAccessManager network;
    // The cloud's CA becomes the default trust, so the gateway's certificate is accepted on the
    // uploads made through network; this must happen before its first request.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(QSslCertificate::fromPath(bench.caFile));
    QSslConfiguration::setDefaultConfiguration(trusting);

    QList<Figures> direct, down, up;
    bool verified = false;
    for (int round = 0; round < roundCount; ++round) {
        // Each round runs direct, then gateway download, then upload, back to back, so the three
        // see similar machine load. Gateway transfers watch the cloud and count the service as the
        // other process.
        direct << measure(nginx.pid(), 0, [&] {
            return curlDownload({QStringLiteral("-sS"), QStringLiteral("--cacert"), identity + QStringLiteral("/ca.crt")},
                                QStringLiteral("https://localhost:%1/data.bin").arg(nginx.port()));
        });
        down << measure(bench.cloud.processId(), bench.service.processId(), [&] { return curlDownload(gatewayCurl, fileUrl); });
        up << measure(bench.cloud.processId(), bench.service.processId(),
                      [&] { return gatewayUpload(network, bench, cookie, csrf, upRemote, data); });
        // Only the first round's upload is compared, because every round writes the same content
        // to the same file.
        if (!verified) {
            // What arrived on disk, not what the gateway said.
            if (!sameContent(data, bench.share + QStringLiteral("/uploaded.bin")))
                return fail(QStringLiteral("the uploaded file differs from the one sent")), 1;
            verified = true;
        }
    }
    nginx.stop();

    // Start: the service signed in and sharing, started again and again.
    QList<double> starts;
    // These starts come after sign-in and sharing, each one preceded by a stop; the first start in
    // main is not among them.
    for (int i = 0; i < startRounds; ++i) {
        if (!bench.stopService())
            return fail(QStringLiteral("the service did not quit")), 1;
        const double ms = bench.startService();
        if (ms < 0)
            return fail(QStringLiteral("the service did not answer a status request after its start")), 1;
        starts << ms;
    }
    // The result of the final stop is ignored.
    bench.stopService();

    // A round counts only if it moved exactly size bytes, so a failed curl (-1) or a short
    // transfer makes that direction report as failed.
    const auto complete = [size](const QList<Figures> &all) {
        return std::all_of(all.begin(), all.end(), [size](const Figures &f) { return f.bytes == size; });
    };
    QList<double> directSpeed, downSpeed, upSpeed, downRatio, upRatio;
    qint64 gatewayGrowth = 0, nodeGrowth = 0, gatewayUpGrowth = 0;
    for (int i = 0; i < roundCount; ++i) {
        directSpeed << direct.at(i).megabytesPerSecond();
        downSpeed << down.at(i).megabytesPerSecond();
        upSpeed << up.at(i).megabytesPerSecond();
        // Ratios are taken within each round, then their median: 400 MB/s against 1000 gives 0.40.
        // The upload is compared with the same round's download.
        downRatio << down.at(i).megabytesPerSecond() / direct.at(i).megabytesPerSecond();
        upRatio << up.at(i).megabytesPerSecond() / down.at(i).megabytesPerSecond();
        // Memory growth keeps the largest value across rounds, not the median.
        gatewayGrowth = qMax(gatewayGrowth, down.at(i).growth);
        nodeGrowth = qMax(nodeGrowth, down.at(i).otherGrowth);
        gatewayUpGrowth = qMax(gatewayUpGrowth, up.at(i).growth);
    }
    std::printf("\n%lld MiB file, %d rounds, medians, MB = 10^6 bytes\n", sizeMiB, roundCount);
    std::printf("nginx HTTPS direct:         %8.0f MB/s\n", median(directSpeed));
    std::printf("gateway download:           %8.0f MB/s  %.2f x nginx  (cloud +%.1f MiB, service +%.1f MiB)\n",
                median(downSpeed), median(downRatio), gatewayGrowth / 1048576.0, nodeGrowth / 1048576.0);
    std::printf("gateway upload:             %8.0f MB/s  %.2f x the download  (cloud +%.1f MiB)\n", median(upSpeed),
                median(upRatio), gatewayUpGrowth / 1048576.0);
    std::printf("service start to status:    %8.1f ms (median of %d)\n", median(starts), startRounds);
    std::printf("idle service resident:      %8.1f MiB with %d relay connections\n", idleMiB, linked);

    std::printf("@ start.value %.2f\n@ idle.value %.2f\n@ idle.connections %d\n", median(starts), idleMiB, linked);
    // The download figures also need every direct round, since their anchor comes from nginx.
    if (complete(direct) && complete(down)) {
        std::printf("@ gwdown.value %.1f\n@ gwdown.anchor %.1f\n@ gwdown.ratio %.4f\n@ gwdown.mem %.2f\n"
                    "@ gwdown.nodemem %.2f\n",
                    median(downSpeed), median(directSpeed), median(downRatio), gatewayGrowth / 1048576.0,
                    nodeGrowth / 1048576.0);
    } else {
        std::printf("@ gwdown.failed 1\n");
    }
    if (complete(up) && complete(down)) {
        std::printf("@ gwup.value %.1f\n@ gwup.anchor %.1f\n@ gwup.ratio %.4f\n@ gwup.mem %.2f\n", median(upSpeed),
                    median(downSpeed), median(upRatio), gatewayUpGrowth / 1048576.0);
    } else {
        std::printf("@ gwup.failed 1\n");
    }
    std::fflush(stdout);
    // The exit status stays 0 even when a direction failed; the "@ ... failed 1" lines record that
    // case instead.
    return 0;
}
