// Reads a large file through one data link and writes one back, next to an
// HTTPS download of the same file from nginx, and prints throughput, the
// serving process's CPU time per GiB and its peak memory growth.
//
// The baseline is nginx's single-connection download with curl; a download by a
// plain QSslSocket client shows what the Qt TLS stack costs the receiving side.
//
// Needs nginx and curl (Debian: apt-get install nginx-light curl). Usage:
//   bench_fileio [--size-mib N] [--chunk-kib N] [--dir FOLDER] [--only read|write]
//                [--rounds N] [--floor]
// The data file goes to a temporary folder under FOLDER (default: the system's
// temporary folder) and is removed afterwards.

#include "certificateauthority.h"
#include "httpsdownload.h"
#include "linkdriver.h"
#include "nginxserver.h"
#include "processstats.h"
#include "directnode.h"
#include "servenode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSslKey>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

struct Figures
{
    QString name;
    qint64 bytes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    qint64 memoryGrowth = 0;

    double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
    double cpuPerGiB() const { return cpuSeconds / (double(bytes) / (1024.0 * 1024 * 1024)); }
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray patternChunk(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

bool makeDataFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray chunk = patternChunk(8 * 1024 * 1024 + 7);
    for (qint64 written = 0; written < size;) {
        const qint64 length = qMin<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), length) != length)
            return false;
        written += length;
    }
    return true;
}

// Runs `work` and measures it against the serving process `pid`.
Figures measure(const QString &name, qint64 pid, const std::function<qint64()> &work)
{
    const ProcessStats stats(pid);
    stats.resetPeak();
    const qint64 residentBefore = stats.residentBytes();
    const double cpuBefore = stats.cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    Figures figures;
    figures.name = name;
    figures.bytes = work();
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.cpuSeconds = stats.cpuSeconds() - cpuBefore;
    figures.memoryGrowth = qMax<qint64>(0, stats.peakResidentBytes() - residentBefore);
    return figures;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

void fail(const QString &what)
{
    std::fprintf(stderr, "bench_fileio: %s\n", qPrintable(what));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    if (arguments.value(1) == QLatin1String("--serve"))
        return runServeNode(arguments.mid(2));
    if (arguments.value(1) == QLatin1String("--serve-direct"))
        return runDirectNode(arguments.mid(2));

    qint64 sizeMiB = 1024;
    qint64 chunkKiB = 1024;
    QString parent = QDir::tempPath();
    QString only; // a single phase, for profiling the serving process
    int roundCount = 3;
    bool floor = false;

    floor = arguments.contains(QStringLiteral("--floor"));
    arguments.removeAll(QStringLiteral("--floor"));
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--size-mib"))
            sizeMiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--chunk-kib"))
            chunkKiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--dir"))
            parent = arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--only"))
            only = arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--rounds"))
            roundCount = qMax(1, arguments.at(i + 1).toInt());
    }
    const qint64 size = sizeMiB * 1024 * 1024;
    const qint64 chunk = chunkKiB * 1024;

    QTemporaryDir work(parent + QStringLiteral("/bench_fileio-XXXXXX"));
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder")), 1;
    const QString share = work.filePath(QStringLiteral("share"));
    const QString identity = work.filePath(QStringLiteral("identity"));
    QDir().mkpath(share);
    QDir().mkpath(identity);
    QDir().mkpath(work.filePath(QStringLiteral("nginx")));
    std::printf("Writing a %lld MiB file...\n", sizeMiB);
    std::fflush(stdout);
    if (!makeDataFile(share + QStringLiteral("/data.bin"), size))
        return fail(QStringLiteral("cannot write the data file")), 1;

    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Bench CA"));
    const CertificateAuthority::Issued server = authority.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")});
    const CertificateAuthority::Issued device = authority.issue(QStringLiteral("device"));
    writeFile(identity + QStringLiteral("/server.crt"), server.certificate.toPem());
    writeFile(identity + QStringLiteral("/server.key"), server.key.toPem());
    writeFile(identity + QStringLiteral("/device.crt"), device.certificate.toPem());
    writeFile(identity + QStringLiteral("/device.key"), device.key.toPem());
    writeFile(identity + QStringLiteral("/ca.crt"), authority.certificate().toPem());

    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    client.setCaCertificates({authority.certificate()});
    QSslConfiguration relay = client;
    relay.setLocalCertificate(server.certificate);
    relay.setPrivateKey(server.key);
    relay.setPeerVerifyMode(QSslSocket::VerifyPeer);

    NginxServer nginx(work.filePath(QStringLiteral("nginx")), share, identity + QStringLiteral("/server.crt"),
                      identity + QStringLiteral("/server.key"));
    QString error;
    if (!nginx.start(&error))
        return fail(error), 1;

    LinkDriver driver(relay);
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedChannels);
    node.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--serve"), QString::number(driver.serverPort()), identity, share});
    if (!node.waitForStarted(5000) || !driver.waitForLink(15000))
        return fail(QStringLiteral("the serving process did not link")), 1;

    auto reply = driver.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/data.bin")},
                                                        {QStringLiteral("ID"), QStringLiteral("r")},
                                                        {QStringLiteral("read"), true}});
    if (!reply || reply->result() != LinkMessage::OK || reply->params().value(QStringLiteral("size")).toLongLong() != size)
        return fail(QStringLiteral("cannot open the data file through the link")), 1;
    reply = driver.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/written.bin")},
                                                   {QStringLiteral("ID"), QStringLiteral("w")},
                                                   {QStringLiteral("write"), true},
                                                   {QStringLiteral("truncate"), true}});
    if (!reply || reply->result() != LinkMessage::OK)
        return fail(QStringLiteral("cannot create a file through the link")), 1;
    const QByteArray writeChunk = patternChunk(chunk);

    // With --floor, the same reads also go to a process that writes the frames with
    // OpenSSL straight to its socket: what the link could reach without Qt's TLS socket.
    LinkDriver floorDriver(relay);
    QProcess floorNode;
    if (floor) {
        floorNode.setProcessChannelMode(QProcess::ForwardedChannels);
        floorNode.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--serve-direct"), QString::number(floorDriver.serverPort()), identity, share});
        if (!floorNode.waitForStarted(5000) || !floorDriver.waitForLink(15000))
            return fail(QStringLiteral("the OpenSSL serving process did not link")), 1;
        reply = floorDriver.request(LinkMessage::FileOpen,
                                    {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/data.bin")},
                                     {QStringLiteral("ID"), QStringLiteral("r")}});
        if (!reply || reply->params().value(QStringLiteral("size")).toLongLong() != size)
            return fail(QStringLiteral("the OpenSSL serving process cannot open the data file")), 1;
    }

    // The machines this runs on are shared: the rounds interleave the contestants, and
    // each figure is the median of its rounds.
    QMap<QString, QList<Figures>> rounds;
    QStringList order;
    auto record = [&](const Figures &figures) {
        if (!order.contains(figures.name))
            order << figures.name;
        rounds[figures.name] << figures;
    };
    for (int round = 0; round < roundCount; ++round) {
        record(measure(QStringLiteral("nginx download, curl"), nginx.pid(), [&] {
            QProcess curl;
            curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                QStringLiteral("-w"), QStringLiteral("%{size_download}"),
                                                QStringLiteral("--cacert"), identity + QStringLiteral("/ca.crt"),
                                                QStringLiteral("https://localhost:%1/data.bin").arg(nginx.port())});
            if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
                fail(QStringLiteral("curl failed: ") + curl.errorString());
                return qint64(-1);
            }
            return curl.readAllStandardOutput().trimmed().toLongLong();
        }));
        record(measure(QStringLiteral("nginx download, QSslSocket"), nginx.pid(), [&] {
            const qint64 bytes = httpsDownload(nginx.port(), QStringLiteral("/data.bin"), client, &error);
            if (bytes < 0)
                fail(error);
            return bytes;
        }));
        for (int inFlight : {1, 16}) {
            if (only == QLatin1String("write"))
                break;
            record(measure(QStringLiteral("link read, %1 in flight").arg(inFlight), node.processId(),
                           [&] { return driver.readAll(QStringLiteral("r"), size, chunk, inFlight); }));
            if (floor) {
                record(measure(QStringLiteral("OpenSSL floor, %1 in flight").arg(inFlight), floorNode.processId(),
                               [&] { return floorDriver.readAll(QStringLiteral("r"), size, chunk, inFlight); }));
            }
        }
        if (only != QLatin1String("read")) {
            record(measure(QStringLiteral("link write, 16 in flight"), node.processId(),
                           [&] { return driver.writeAll(QStringLiteral("w"), size, writeChunk, 16); }));
        }
    }
    nginx.stop();

    driver.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("r")}});
    driver.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    driver.closeLink();
    floorDriver.closeLink();
    // The close has to reach the node through this event loop before it can exit.
    QElapsedTimer closing;
    closing.start();
    while (node.state() != QProcess::NotRunning && closing.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!node.waitForFinished(1000))
        node.kill();
    if (floor && !floorNode.waitForFinished(1000))
        floorNode.kill();

    // Each round's ratios compare runs made side by side; the table gives their medians,
    // the medians of the absolute figures, and the largest memory growth of any round.
    std::printf("\n%lld MiB file, link chunk %lld KiB, %d rounds, medians, MB = 10^6 bytes\n", sizeMiB, chunkKiB,
                roundCount);
    std::printf("%-28s %10s %8s %12s %8s %12s\n", "", "MB/s", "ratio", "CPU s/GiB", "ratio", "mem MiB");
    const QList<Figures> &base = rounds[order.first()];
    for (const QString &name : qAsConst(order)) {
        const QList<Figures> &all = rounds[name];
        if (std::any_of(all.begin(), all.end(), [size](const Figures &f) { return f.bytes != size; })) {
            std::printf("%-28s failed\n", qPrintable(name));
            continue;
        }
        QList<double> speed, speedRatio, cpu, cpuRatio;
        qint64 memory = 0;
        for (int i = 0; i < all.size(); ++i) {
            speed << all.at(i).megabytesPerSecond();
            speedRatio << all.at(i).megabytesPerSecond() / base.at(i).megabytesPerSecond();
            cpu << all.at(i).cpuPerGiB();
            cpuRatio << all.at(i).cpuPerGiB() / base.at(i).cpuPerGiB();
            memory = qMax(memory, all.at(i).memoryGrowth);
        }
        std::printf("%-28s %10.0f %8.2f %12.3f %8.2f %12.1f\n", qPrintable(name), median(speed), median(speedRatio),
                    median(cpu), median(cpuRatio), memory / (1024.0 * 1024));
    }
    return 0;
}
