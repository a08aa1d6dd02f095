// Reads a large file through one data link and writes one back, next to an
// HTTPS download of the same file from nginx, and prints throughput, the
// serving process's CPU time per GiB and its peak memory growth.
//
// The baseline is nginx's single-connection download with curl; a download by a
// plain QSslSocket client shows what the Qt TLS stack costs the receiving side.
//
// Needs nginx and curl (Debian: apt-get install nginx-light curl). Usage:
//   bench_fileio [--size-mib N] [--chunk-kib N] [--dir FOLDER] [--only read|write]
//                [--rounds N] [--floor] [--links N] [--lean]
// --links N (default 5) adds N data links reading N files at once next to nginx serving
// N connections at once; 0 leaves that out. --lean leaves out the QSslSocket download.
// Besides the human table, lines starting with "@ " give the figures bench/run collects.
// The data file goes to a temporary folder under FOLDER (default: the system's
// temporary folder) and is removed afterwards.

#include "benchdata.h"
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
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>
#include <cstdio>
#include <functional>

namespace {

// One contestant's figures for one round; bytes holds what the work returned, which is -1 on
// failure.
struct Figures
{
    QString name;
    qint64 bytes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    qint64 memoryGrowth = 0;

    // Decimal megabytes: 1073741824 bytes in 1.5 s is about 715.8 MB/s.
    double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
    // The serving process's CPU seconds per GiB moved: 0.8 s for 2 GiB gives 0.4.
    double cpuPerGiB() const { return cpuSeconds / (double(bytes) / (1024.0 * 1024 * 1024)); }
};

// True only when the file opened and every byte was written; the callers ignore the result.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs `work` and measures it against the serving process `pid`.
Figures measure(const QString &name, qint64 pid, const std::function<qint64()> &work)
{
    // resetPeak() is called before the resident size is sampled. The growth is the peak read after
    // the work minus that sample, floored at zero.
    const ProcessStats stats(pid);
    stats.resetPeak();
    const qint64 residentBefore = stats.residentBytes();
    const double cpuBefore = stats.cpuSeconds();
    QElapsedTimer timer;
    // The clock starts after the before-samples are taken, so sampling time stays out of seconds.
    timer.start();
    Figures figures;
    figures.name = name;
    figures.bytes = work();
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.cpuSeconds = stats.cpuSeconds() - cpuBefore;
    figures.memoryGrowth = qMax<qint64>(0, stats.peakResidentBytes() - residentBefore);
    return figures;
}

// Sorts a copy. An odd count takes the middle value and an even one the mean of the two middle
// values: {3,1,2} gives 2 and {4,1,3,2} gives 2.5. Callers pass one value per round, and there is
// at least one round.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Callers write "return fail(...), 1;" to report and exit with 1 in one statement.
void fail(const QString &what)
{
    std::fprintf(stderr, "bench_fileio: %s\n", qPrintable(what));
}

// A relay end on a thread of its own, so that several links are received side by side
// as nginx's clients are, rather than one thread decrypting all of them.
class ThreadedDriver
{
public:
    // The driver is built, and starts listening, on the calling thread, and is moved to the worker
    // thread before that thread starts, so its socket events are handled there.
    explicit ThreadedDriver(const QSslConfiguration &configuration) : m_driver(new LinkDriver(configuration))
    {
        m_driver->moveToThread(&m_thread);
        m_thread.start();
    }
    ~ThreadedDriver()
    {
        // The driver is deleted on its own thread, which needs that thread's event loop still
        // running; only then is the thread stopped and joined.
        LinkDriver *driver = m_driver;
        QMetaObject::invokeMethod(driver, [driver] { delete driver; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Listening began in the LinkDriver constructor, so the port is known at once.
    quint16 port() const { return m_driver->serverPort(); }
    // Runs `work` with the driver on the driver's thread and waits for it.
    template<typename Work> void call(Work work)
    {
        // BlockingQueuedConnection returns only after work has run, so work may be captured by
        // reference; calling this from the driver's own thread would deadlock.
        LinkDriver *driver = m_driver;
        QMetaObject::invokeMethod(driver, [driver, &work] { work(*driver); }, Qt::BlockingQueuedConnection);
    }
    // Runs `work` on the driver's thread and returns at once; `done` is released after it.
    template<typename Work> void post(Work work, QSemaphore *done)
    {
        // work is copied into the queued call because it runs after post() returns. done is
        // released once per call, so a caller waits for N posts with acquire(N).
        LinkDriver *driver = m_driver;
        QMetaObject::invokeMethod(driver, [driver, work, done] {
            work(*driver);
            done->release();
        }, Qt::QueuedConnection);
    }

private:
    QThread m_thread;
    LinkDriver *m_driver;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // The benchmark launches its own binary again with --serve or --serve-direct to act as the
    // serving process, passing the remaining arguments.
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

    // Flags without values are removed first so the option/value pairs below stay at odd
    // positions: "--floor --size-mib 64" leaves "--size-mib" at index 1.
    floor = arguments.contains(QStringLiteral("--floor"));
    arguments.removeAll(QStringLiteral("--floor"));
    const bool lean = arguments.contains(QStringLiteral("--lean"));
    arguments.removeAll(QStringLiteral("--lean"));
    int linkCount = 5;
    // An unknown option also skips the word after it, and a final option without a value is
    // ignored.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--size-mib"))
            sizeMiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--chunk-kib"))
            chunkKiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--dir"))
            parent = arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--only"))
            only = arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--links"))
            linkCount = qMax(0, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--rounds"))
            roundCount = qMax(1, arguments.at(i + 1).toInt());
    }
    // The defaults give a 1 GiB file (1073741824 bytes) read in 1 MiB chunks.
    const qint64 size = sizeMiB * 1024 * 1024;
    const qint64 chunk = chunkKiB * 1024;

    // The folder and everything in it are removed when work goes out of scope, early returns
    // included.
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
    // The files read at once are names of the same data: one copy in the page cache.
    for (int i = 0; i < linkCount; ++i) {
        // Names data0.bin up to data<N-1>.bin, one for each parallel link and each parallel curl.
        if (::link(QFile::encodeName(share + QStringLiteral("/data.bin")).constData(),
                   QFile::encodeName(share + QStringLiteral("/data%1.bin").arg(i)).constData())
            != 0)
            return fail(QStringLiteral("cannot link the data file")), 1;
    }

    // A CA made for this run issues the localhost certificate used by the relay and nginx, and the
    // device certificate the serving processes present.
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Bench CA"));
    const CertificateAuthority::Issued server = authority.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")});
    const CertificateAuthority::Issued device = authority.issue(QStringLiteral("device"));
    writeFile(identity + QStringLiteral("/server.crt"), server.certificate.toPem());
    writeFile(identity + QStringLiteral("/server.key"), server.key.toPem());
    writeFile(identity + QStringLiteral("/device.crt"), device.certificate.toPem());
    writeFile(identity + QStringLiteral("/device.key"), device.key.toPem());
    // ca.crt lets curl trust nginx through --cacert.
    writeFile(identity + QStringLiteral("/ca.crt"), authority.certificate().toPem());

    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the trusted set, so both configurations trust only the bench CA.
    client.setCaCertificates({authority.certificate()});
    QSslConfiguration relay = client;
    relay.setLocalCertificate(server.certificate);
    relay.setPrivateKey(server.key);
    // The relay requires a certificate from the serving process, and that certificate must chain
    // to the bench CA.
    relay.setPeerVerifyMode(QSslSocket::VerifyPeer);

    NginxServer nginx(work.filePath(QStringLiteral("nginx")), share, identity + QStringLiteral("/server.crt"),
                      identity + QStringLiteral("/server.key"));
    QString error;
    if (!nginx.start(&error))
        return fail(error), 1;

    LinkDriver driver(relay);
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedChannels);
    // The arguments come in the order port, identity folder, share folder, the same order
    // runDirectNode reads.
    node.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--serve"), QString::number(driver.serverPort()), identity, share});
    // waitForLink() turns this thread's event loop until the link is encrypted or 15 s have
    // passed.
    if (!node.waitForStarted(5000) || !driver.waitForLink(15000))
        return fail(QStringLiteral("the serving process did not link")), 1;

    // ID "r" names this open file in every later read and in the final close; the reported size
    // must equal the file written above.
    auto reply = driver.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/data.bin")},
                                                        {QStringLiteral("ID"), QStringLiteral("r")},
                                                        {QStringLiteral("read"), true}});
    if (!reply || reply->result() != LinkMessage::OK || reply->params().value(QStringLiteral("size")).toLongLong() != size)
        return fail(QStringLiteral("cannot open the data file through the link")), 1;
    // ID "w" is the file the write phase fills, truncated when it is opened.
    reply = driver.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/written.bin")},
                                                   {QStringLiteral("ID"), QStringLiteral("w")},
                                                   {QStringLiteral("write"), true},
                                                   {QStringLiteral("truncate"), true}});
    if (!reply || reply->result() != LinkMessage::OK)
        return fail(QStringLiteral("cannot create a file through the link")), 1;
    // One chunk of the same pattern, reused for every write.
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
        // Only filePath and ID are sent, since runDirectNode reads nothing else.
        reply = floorDriver.request(LinkMessage::FileOpen,
                                    {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/data.bin")},
                                     {QStringLiteral("ID"), QStringLiteral("r")}});
        if (!reply || reply->params().value(QStringLiteral("size")).toLongLong() != size)
            return fail(QStringLiteral("the OpenSSL serving process cannot open the data file")), 1;
    }

    // N links of one serving process, each reading its own file, as the service's data
    // links serve a browser that fetches several files.
    std::vector<std::unique_ptr<ThreadedDriver>> parallel;
    QProcess parallelNode;
    if (linkCount > 0) {
        QStringList ports;
        for (int i = 0; i < linkCount; ++i) {
            // Each ThreadedDriver listens on its own port, and the single serving process gets all
            // the ports as one comma-separated argument.
            parallel.push_back(std::make_unique<ThreadedDriver>(relay));
            ports << QString::number(parallel.back()->port());
        }
        parallelNode.setProcessChannelMode(QProcess::ForwardedChannels);
        parallelNode.start(QCoreApplication::applicationFilePath(),
                           {QStringLiteral("--serve"), ports.join(QLatin1Char(',')), identity, share});
        if (!parallelNode.waitForStarted(5000))
            return fail(QStringLiteral("the serving process of the parallel links did not start")), 1;
        for (int i = 0; i < linkCount; ++i) {
            bool linked = false;
            qint64 opened = -1;
            // call() blocks, so linked and opened are filled in before they are checked; every
            // link uses ID "p" on its own connection.
            parallel[size_t(i)]->call([&](LinkDriver &driver) {
                linked = driver.waitForLink(15000);
                if (!linked)
                    return;
                const auto answer = driver.request(
                    LinkMessage::FileOpen, {{QStringLiteral("filePath"), QStringLiteral("/benchhost/bench/data%1.bin").arg(i)},
                                            {QStringLiteral("ID"), QStringLiteral("p")},
                                            {QStringLiteral("read"), true}});
                opened = answer ? answer->params().value(QStringLiteral("size")).toLongLong() : -1;
            });
            if (!linked)
                return fail(QStringLiteral("the parallel links did not come up")), 1;
            if (opened != size)
                return fail(QStringLiteral("cannot open a file through a parallel link")), 1;
        }
    }
    // The parallel rows move linkCount copies of the file; every other row is checked against size
    // through the lookup default.
    QMap<QString, qint64> expectedBytes;
    const QString nginxParallel = QStringLiteral("nginx, %1 connections").arg(linkCount);
    // Both %1 take linkCount, so 5 gives "5 links, 5 files".
    const QString linksParallel = QStringLiteral("%1 links, %1 files").arg(linkCount);
    expectedBytes[nginxParallel] = size * linkCount;
    expectedBytes[linksParallel] = size * linkCount;

    // The machines this runs on are shared: the rounds interleave the contestants, and
    // each figure is the median of its rounds.
    QMap<QString, QList<Figures>> rounds;
    // Names are kept in the order first recorded; the curl row is recorded first in each round and
    // becomes the base for the table's ratios.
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
            // A curl failure or a ten-minute timeout gives -1, which marks the row failed;
            // otherwise the count is curl's printed size_download.
            if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
                fail(QStringLiteral("curl failed: ") + curl.errorString());
                return qint64(-1);
            }
            return curl.readAllStandardOutput().trimmed().toLongLong();
        }));
        if (!lean) {
            record(measure(QStringLiteral("nginx download, QSslSocket"), nginx.pid(), [&] {
                const qint64 bytes = httpsDownload(nginx.port(), QStringLiteral("/data.bin"), client, &error);
                if (bytes < 0)
                    fail(error);
                return bytes;
            }));
        }
        if (linkCount > 0) {
            // All the curls start before any is awaited, so the downloads overlap; bytes is their
            // sum, or -1 if any one failed.
            record(measure(nginxParallel, nginx.pid(), [&] {
                std::vector<std::unique_ptr<QProcess>> curls;
                for (int i = 0; i < linkCount; ++i) {
                    curls.push_back(std::make_unique<QProcess>());
                    curls.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
                    curls.back()->start(QStringLiteral("curl"),
                                        {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                         QStringLiteral("-w"), QStringLiteral("%{size_download}"),
                                         QStringLiteral("--cacert"), identity + QStringLiteral("/ca.crt"),
                                         QStringLiteral("https://localhost:%1/data%2.bin").arg(nginx.port()).arg(i)});
                }
                qint64 bytes = 0;
                for (auto &curl : curls) {
                    if (!curl->waitForFinished(600000) || curl->exitCode() != 0) {
                        fail(QStringLiteral("curl failed: ") + curl->errorString());
                        return qint64(-1);
                    }
                    bytes += curl->readAllStandardOutput().trimmed().toLongLong();
                }
                return bytes;
            }));
            // Each read runs on its driver's thread with 16 requests in flight, and acquire waits
            // until every post has finished. A result stays -1 when startRead() fails, and any -1
            // fails the whole measurement.
            record(measure(linksParallel, parallelNode.processId(), [&] {
                std::vector<qint64> results(parallel.size(), -1);
                QSemaphore done;
                for (size_t i = 0; i < parallel.size(); ++i) {
                    qint64 *result = &results[i];
                    parallel[i]->post(
                        [result, size, chunk](LinkDriver &driver) {
                            if (!driver.startRead(QStringLiteral("p"), size, chunk, 16))
                                return;
                            while (!driver.readDone())
                                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                            *result = driver.readResult();
                        },
                        &done);
                }
                done.acquire(int(parallel.size()));
                qint64 bytes = 0;
                for (const qint64 result : results) {
                    if (result < 0)
                        return qint64(-1);
                    bytes += result;
                }
                return bytes;
            }));
        }
        for (int inFlight : {1, 16}) {
            // --only write skips the reads; the downloads above still run because the curl row is
            // the ratio base.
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

    // The replies are not checked here.
    driver.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("r")}});
    driver.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("w")}});
    driver.closeLink();
    floorDriver.closeLink();
    // closeLink() runs on each driver's own thread.
    for (auto &link : parallel)
        link->call([](LinkDriver &driver) { driver.closeLink(); });
    // The close has to reach the node through this event loop before it can exit.
    QElapsedTimer closing;
    closing.start();
    // One 15 s budget covers both waits, first for the main serving process and then for the
    // parallel one.
    while (node.state() != QProcess::NotRunning && closing.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!node.waitForFinished(1000))
        node.kill();
    while (linkCount > 0 && parallelNode.state() != QProcess::NotRunning && closing.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (linkCount > 0 && !parallelNode.waitForFinished(1000))
        parallelNode.kill();
    // Destroys each ThreadedDriver, deleting its driver on its own thread before that thread
    // stops.
    parallel.clear();
    if (floor && !floorNode.waitForFinished(1000))
        floorNode.kill();

    // Each round's ratios compare runs made side by side; the table gives their medians,
    // the medians of the absolute figures, and the largest memory growth of any round.
    std::printf("\n%lld MiB file, link chunk %lld KiB, %d rounds, medians, MB = 10^6 bytes\n", sizeMiB, chunkKiB,
                roundCount);
    std::printf("%-28s %10s %8s %12s %8s %12s\n", "", "MB/s", "ratio", "CPU s/GiB", "ratio", "mem MiB");
    // Round i of every row is divided by round i of the base, so each ratio compares runs made
    // side by side. Example: 900 MB/s against curl's 1200 MB/s in one round gives 0.75.
    const QList<Figures> &base = rounds[order.first()];
    for (const QString &name : qAsConst(order)) {
        const QList<Figures> &all = rounds[name];
        const qint64 expected = expectedBytes.value(name, size);
        // A single round with an unexpected byte count, -1 included, marks the whole row as
        // failed.
        if (std::any_of(all.begin(), all.end(), [expected](const Figures &f) { return f.bytes != expected; })) {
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
            // The memory column is the largest growth of any round, not a median.
            memory = qMax(memory, all.at(i).memoryGrowth);
        }
        std::printf("%-28s %10.0f %8.2f %12.3f %8.2f %12.1f\n", qPrintable(name), median(speed), median(speedRatio),
                    median(cpu), median(cpuRatio), memory / (1024.0 * 1024));
    }

    // For bench/run: each figure next to its anchor, with the medians of the per-round ratios.
    const auto emitPair = [&](const QString &figure, const QString &anchor, const char *key) {
        // value() gives an empty list for a row that was never recorded, and complete() rejects an
        // empty list.
        const QList<Figures> f = rounds.value(figure);
        const QList<Figures> a = rounds.value(anchor);
        const auto complete = [&](const QList<Figures> &all, const QString &name) {
            const qint64 expected = expectedBytes.value(name, size);
            // A pair counts only if both rows have all roundCount rounds with the expected bytes;
            // otherwise only "@ key.failed 1" is printed.
            return all.size() == roundCount
                   && std::all_of(all.begin(), all.end(), [expected](const Figures &x) { return x.bytes == expected; });
        };
        if (!complete(f, figure) || !complete(a, anchor)) {
            std::printf("@ %s.failed 1\n", key);
            return;
        }
        QList<double> speed, anchorSpeed, ratio, cpuRatio;
        qint64 memory = 0;
        for (int i = 0; i < roundCount; ++i) {
            speed << f.at(i).megabytesPerSecond();
            anchorSpeed << a.at(i).megabytesPerSecond();
            ratio << f.at(i).megabytesPerSecond() / a.at(i).megabytesPerSecond();
            cpuRatio << f.at(i).cpuPerGiB() / a.at(i).cpuPerGiB();
            memory = qMax(memory, f.at(i).memoryGrowth);
        }
        // For key read16 this prints "@ read16.value 950.0" and so on: the figure, then the
        // anchor, ratio, cpuratio and mem lines.
        std::printf("@ %s.value %.1f\n@ %s.anchor %.1f\n@ %s.ratio %.4f\n@ %s.cpuratio %.4f\n@ %s.mem %.2f\n", key,
                    median(speed), key, median(anchorSpeed), key, median(ratio), key, median(cpuRatio), key,
                    memory / (1024.0 * 1024));
    };
    // The link's 16-in-flight read is compared with curl's download; with --floor, the
    // single-request read is compared with the OpenSSL floor.
    emitPair(QStringLiteral("link read, 16 in flight"), QStringLiteral("nginx download, curl"), "read16");
    if (floor)
        emitPair(QStringLiteral("link read, 1 in flight"), QStringLiteral("OpenSSL floor, 1 in flight"), "read1");
    // Parallel links are compared with parallel curls and, when both phases ran, the write with
    // the 16-in-flight read.
    if (linkCount > 0)
        emitPair(linksParallel, nginxParallel, "parallel");
    if (only.isEmpty())
        emitPair(QStringLiteral("link write, 16 in flight"), QStringLiteral("link read, 16 in flight"), "write");
    std::fflush(stdout);
    return 0;
}
