// Walks a generated share of 200,000 files in 20,000 folders through a real data link, three
// times: every folder is listed and every file asked for its attributes, the way a browser
// going through the whole share would. Prints the serving process's resident memory after
// start-up and after each walk, and the time of each walk.
//
// Usage: bench_treewalk [--dir <folder>] [--budget-mib <n>] [--folders <n>] [--files <n>] [--calibrate]
// --calibrate only compares what a cached node costs in resident memory with what the cache
// counts for it, in one process and without a link.
// The tree is generated under --dir (default /tmp/kestrom-treewalk) once and reused.
// Heavy: run it alone, under nice, and not more often than needed.

#include "certificateauthority.h"
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkdriver.h"
#include "nodecache.h"
#include "processstats.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The host name is the first part of every path the walk asks for, so serve, walk, calibrate and
// main must all use this same value.
const QString hostName = QStringLiteral("benchhost");
// Folders are spread evenly over this many top folders. With 20,000 folders each top holds 200;
// with 150 folders perTop rounds up to 2, and only tops t000 to t074 are used.
const int topFolders = 100;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Zero-padded to three digits, so top 7 becomes "t007" and name order matches number order up to
// 999.
QString topName(int top)
{
    return QStringLiteral("t%1").arg(top, 3, 10, QLatin1Char('0'));
}

QString folderName(int folder)
{
    return QStringLiteral("folder%1").arg(folder, 4, 10, QLatin1Char('0'));
}

QString fileName(int file)
{
    return QStringLiteral("item%1.txt").arg(file, 3, 10, QLatin1Char('0'));
}

// The share: `folders` folders spread over 100 top folders, `files` small text files in each.
bool generate(const QString &share, int folders, int files)
{
    // The marker holds "folders files", for example "20000 10". It is written only after every
    // file, so a tree whose generation was interrupted is generated again on the next run. A
    // matching marker skips all checks of the tree itself.
    const QString marker = share + QStringLiteral("/.generated");
    const QByteArray shape = QByteArray::number(folders) + ' ' + QByteArray::number(files);
    if (readFile(marker) == shape)
        return true;
    std::printf("Generating %d files in %d folders under %s...\n", folders * files, folders, qPrintable(share));
    std::fflush(stdout);
    // Rounded-up division: 20,000 folders over 100 tops gives perTop 200, so folder 4567 lands in
    // t022.
    const int perTop = (folders + topFolders - 1) / topFolders;
    for (int f = 0; f < folders; ++f) {
        const QString folder = share + QLatin1Char('/') + topName(f / perTop) + QLatin1Char('/') + folderName(f);
        if (!QDir().mkpath(folder))
            return false;
        for (int i = 0; i < files; ++i) {
            const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + fileName(i));
            // Each file is opened, written and closed at once. The descriptor is closed before the
            // write result is checked, so a failed write still releases it.
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            // For example "Item 3 of folder 12\n". The content is small, so the tree costs little
            // disk.
            const QByteArray content = "Item " + QByteArray::number(i) + " of folder " + QByteArray::number(f) + "\n";
            const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
            ::close(fd);
            if (!written)
                return false;
        }
    }
    return writeFile(marker, shape);
}

// The serving process: a host sharing the tree, one worker linked to the driver.
int serve(const QStringList &arguments)
{
    // The arguments come in the order main passes them: port, identity folder, share path, budget
    // in MiB. A missing one gives 0 or an empty string.
    const quint16 port = quint16(arguments.value(0).toUInt());
    const QString identity = arguments.value(1);
    const QString share = arguments.value(2);
    // The budget arrives in MiB and is set in bytes before the host or worker exist, so every node
    // is cached under it.
    NodeCache::setBudget(arguments.value(3).toLongLong() * 1024 * 1024);

    // The device certificate, its RSA key and the bench CA are read from the files main wrote into
    // the temporary identity folder.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readFile(identity + QStringLiteral("/device.crt"))));
    configuration.setPrivateKey(QSslKey(readFile(identity + QStringLiteral("/device.key")), QSsl::Rsa));
    configuration.setCaCertificates(QSslCertificate::fromData(readFile(identity + QStringLiteral("/ca.crt"))));

    HostResource host(hostName, share + QStringLiteral("/.www"), share + QStringLiteral("/.theme"));
    host.addShare(QStringLiteral("bench"), share);
    // The worker has no parent and deletes itself when the link drops. Its destruction quits the
    // thread, and the thread's end quits the event loop, so exec returns once the driver closes
    // the link.
    auto *worker = new KestromFileWorker(&host);
    worker->setLinkAddress(QStringLiteral("127.0.0.1"), port);
    worker->setSslConfiguration(configuration);
    QThread thread;
    worker->moveToThread(&thread);
    // Queued, so threadStarted runs in the worker's own thread after the move.
    QObject::connect(&thread, &QThread::started, worker, &KestromFileWorker::threadStarted, Qt::QueuedConnection);
    QObject::connect(worker, &KestromFileWorker::linkDisconnected, worker, &QObject::deleteLater);
    // Direct, because destroyed is emitted in the worker thread during deletion. QThread::quit may
    // be called from any thread.
    QObject::connect(worker, &QObject::destroyed, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, qApp, &QCoreApplication::quit);
    thread.start();
    const int code = QCoreApplication::exec();
    // Waiting for the thread keeps it alive until it has finished, and lets the cache figures
    // below include everything the worker did.
    thread.wait();
    // Written to stderr, which reaches the parent's console because main forwards the child's
    // channels.
    std::fprintf(stderr, "serve: %d cached nodes, %.1f MiB estimated, %lld dropped\n", NodeCache::count(),
                 double(NodeCache::usage()) / 1048576.0, NodeCache::dropped());
    return code;
}

// When ok is false, the walk stopped at the first failed request, and the counts show how far it
// got.
struct WalkCount
{
    qint64 folders = 0;
    qint64 files = 0;
    bool ok = true;
};

// Lists every folder from the share's top down and asks every file for its attributes.
WalkCount walk(LinkDriver &driver)
{
    WalkCount count;
    // The root is "/benchhost/bench": the host name, then the share name registered in serve.
    QStringList pending{QStringLiteral("/") + hostName + QStringLiteral("/bench")};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        auto reply = driver.request(LinkMessage::FileInfo,
                                    {{QStringLiteral("fullpath"), folder}, {QStringLiteral("children"), true}});
        if (!reply || reply->result() != LinkMessage::OK) {
            std::fprintf(stderr, "listing %s failed\n", qPrintable(folder));
            count.ok = false;
            return count;
        }
        ++count.folders;
        const LinkAttributes children = reply->attributes();
        for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
            // Children are keyed by name, so the child path is the folder path plus that name.
            const QString path = folder + QLatin1Char('/') + it.key();
            if (it.value().value(QStringLiteral("isDir")).toBool()) {
                pending.append(path);
                continue;
            }
            auto info = driver.request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), path}});
            if (!info || info->result() != LinkMessage::OK) {
                std::fprintf(stderr, "info on %s failed\n", qPrintable(path));
                count.ok = false;
                return count;
            }
            ++count.files;
        }
    }
    return count;
}

// For example, 3,145,728 bytes gives 3.0 MiB.
double mib(qint64 bytes)
{
    return double(bytes) / 1048576.0;
}

// In this process, without a link: a node for every folder of the share with no budget to
// speak of, then what a node really costs in resident memory next to what the cache counts.
int calibrate(const QString &share)
{
    // 2^40 bytes (1 TiB) is far above what this tree can cost, so the cache should drop nothing
    // and its count covers every node made here.
    NodeCache::setBudget(qint64(1) << 40);
    HostResource host(hostName, share + QStringLiteral("/.www"), share + QStringLiteral("/.theme"));
    host.addShare(QStringLiteral("bench"), share);
    const ProcessStats stats(QCoreApplication::applicationPid());
    // What the first file's attributes cost once for the whole process (MIME database, ...).
    const qint64 cold = stats.residentBytes();
    // Uses the first top and its first folder in name order, for example t000/folder0000, and
    // opens item000.txt there. Costs paid once per process then fall before the "before" figure
    // rather than into the per-node figure.
    const QStringList firstTop = QDir(share).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (!firstTop.isEmpty()) {
        const QString top = firstTop.first();
        const QString folder =
            QDir(share + QLatin1Char('/') + top).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name).value(0);
        std::unique_ptr<CloudResource> item(host.openInstance({QStringLiteral("bench"), top, folder, fileName(0)}, QString(), false));
        if (item)
            item->attributes();
    }
    const qint64 before = stats.residentBytes();
    std::printf("first file's attributes: resident %.1f -> %.1f MiB\n", mib(cold), mib(before));
    const qint64 countedBefore = NodeCache::usage();
    // Visits every folder under every top. Each findChild call should leave one cached node per
    // folder.
    const QStringList tops = QDir(share).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &top : tops) {
        const QStringList folders = QDir(share + QLatin1Char('/') + top).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &folder : folders)
            host.findChild({QStringLiteral("bench"), top, folder}, true);
    }
    // The resident growth and the cache's own count are both taken against the same starting
    // point. The per-node figures divide by the cache's total node count, with qMax keeping an
    // empty share from dividing by zero.
    const qint64 grown = stats.residentBytes() - before;
    const qint64 counted = NodeCache::usage() - countedBefore;
    std::printf("%d nodes: resident grew %.1f MiB (%lld bytes a node), the cache counted %.1f MiB (%lld a node)\n",
                NodeCache::count(), mib(grown), grown / qMax(1, NodeCache::count()), mib(counted),
                counted / qMax(1, NodeCache::count()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // The same binary runs again as the serving process; main starts it below with these
    // arguments.
    if (arguments.value(1) == QLatin1String("--serve"))
        return serve(arguments.mid(2));

    QString parent = QStringLiteral("/tmp/kestrom-treewalk");
    // The default budget is turned into whole MiB, because that is the unit passed to the child
    // and used in the goal below.
    qint64 budgetMiB = NodeCache::DefaultBudget / (1024 * 1024);
    int folders = 20000;
    int files = 10;
    // --calibrate takes no value, so it is removed first and the remaining options pair up as
    // option and value from index 1.
    const bool calibrating = arguments.removeAll(QStringLiteral("--calibrate")) > 0;
    // Unknown options are skipped along with the word after them, and an option with no value is
    // ignored. --folders 0 becomes 1, while --files 0 stays 0 and gives empty folders.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--dir"))
            parent = arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--budget-mib"))
            budgetMiB = arguments.at(i + 1).toLongLong();
        else if (arguments.at(i) == QLatin1String("--folders"))
            folders = qMax(1, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--files"))
            files = qMax(0, arguments.at(i + 1).toInt());
    }
    const QString share = parent + QStringLiteral("/share");
    if (!QDir().mkpath(share) || !generate(share, folders, files)) {
        std::fprintf(stderr, "cannot generate the tree under %s\n", qPrintable(share));
        return 1;
    }
    if (calibrating)
        return calibrate(share);

    // The identity files live only as long as main; the child reads them once at start-up.
    QTemporaryDir work;
    const QString identity = work.filePath(QStringLiteral("identity"));
    QDir().mkpath(identity);
    // A fresh CA is made for each run. The driver presents the "localhost" certificate, and the
    // child presents the device certificate. Both are issued by the same CA, which VerifyPeer on
    // the driver side requires.
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Bench CA"));
    const CertificateAuthority::Issued server = authority.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")});
    const CertificateAuthority::Issued device = authority.issue(QStringLiteral("device"));
    writeFile(identity + QStringLiteral("/device.crt"), device.certificate.toPem());
    writeFile(identity + QStringLiteral("/device.key"), device.key.toPem());
    writeFile(identity + QStringLiteral("/ca.crt"), authority.certificate().toPem());
    QSslConfiguration relay = QSslConfiguration::defaultConfiguration();
    relay.setCaCertificates({authority.certificate()});
    relay.setLocalCertificate(server.certificate);
    relay.setPrivateKey(server.key);
    relay.setPeerVerifyMode(QSslSocket::VerifyPeer);

    LinkDriver driver(relay);
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedChannels);
    node.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(driver.serverPort()),
                                                         identity, share, QString::number(budgetMiB)});
    // Allows 5 s for the process to start and 15 s for its worker to link.
    if (!node.waitForStarted(5000) || !driver.waitForLink(15000)) {
        std::fprintf(stderr, "the serving process did not link\n");
        return 1;
    }
    const ProcessStats stats(node.processId());
    // One request so that the worker has answered once before the start-up figure.
    driver.request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), QStringLiteral("/") + hostName + QStringLiteral("/bench")}});
    const qint64 startup = stats.residentBytes();
    std::printf("budget %lld MiB; resident after start-up: %.1f MiB\n", budgetMiB, mib(startup));
    std::fflush(stdout);

    QList<double> seconds;
    qint64 last = startup;
    // Three identical walks. The first fills the cache, and the later ones show whether memory
    // stays bounded and time stays close.
    for (int round = 1; round <= 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        const WalkCount count = walk(driver);
        const double took = double(timer.nsecsElapsed()) / 1e9;
        if (!count.ok)
            return 1;
        last = stats.residentBytes();
        seconds.append(took);
        std::printf("walk %d: %lld folders, %lld files, %.1f s, resident %.1f MiB\n", round, count.folders,
                    count.files, took, mib(last));
        std::fflush(stdout);
    }
    // The goal allows 25% over start-up plus budget. For example, 40 MiB at start-up with a 64 MiB
    // budget gives a limit of 130 MiB.
    const double limit = 1.25 * (mib(startup) + double(budgetMiB));
    std::printf("memory after walk 3: %.1f MiB, goal <= %.1f MiB: %s\n", mib(last), limit,
                mib(last) <= limit ? "met" : "NOT met");
    for (int round = 2; round <= 3; ++round) {
        // seconds is indexed from 0, so round 2 compares seconds[1] with seconds[0]. For example,
        // 12 s against 10 s gives 1.20, which still counts as met.
        const double ratio = seconds.at(round - 1) / seconds.first();
        std::printf("walk %d / walk 1: %.2f, goal <= 1.20: %s\n", round, ratio, ratio <= 1.2 ? "met" : "NOT met");
    }
    // Closing the link ends the child through the chain set up in serve. If the child has not
    // exited within 15 s, it is killed.
    driver.closeLink();
    if (!node.waitForFinished(15000)) {
        node.kill();
        node.waitForFinished(5000);
    }
    return 0;
}
