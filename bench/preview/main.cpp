// Renders getIcon=256 of a 6000 x 4000 JPEG through a resource made with that query and, in
// the same run, with vipsthumbnail to the same size; then lists a folder of 1,000 audio files
// and counts how often their tags were read.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_preview [rounds]
//        QT_QPA_PLATFORM=offscreen bench_preview --grid [--folder DIR] [--ours-only] [files] [rounds] [links]
//                                                [width height]
// --grid asks getIcon=256 for a folder of camera-sized JPEGs from several threads at once, as
// the data links do when a grid view fills, next to two vipsthumbnail processes sharing the
// same files; lines starting with "@ " give the figures bench/run collects.
// --folder keeps the pictures in DIR (made there when missing), so a profiler can watch only the
// rendering on later runs; --ours-only leaves vipsthumbnail out.
// vipsthumbnail comes with Debian's libvips-tools (apt-get install libvips-tools); without it
// only our own figures are printed.

#include "customattributes.h"
#include "localresource.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include "hostresource.h"

#include <QDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Linux keeps a high-water mark of resident memory (VmHWM) that writing 5 to clear_refs
// resets, so each path is measured on its own.
void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

double peakMiB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Seconds of CPU used by this process (all threads) or by its finished children.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A photo-like picture: gradients and shapes, so the encoder has real work and size.
void writeLargeJpeg(const QString &path, int width = 6000, int height = 4000, quint32 seed = 12345)
{
    QImage image(width, height, QImage::Format_RGB32);
    const quint32 shift = seed - 12345u; // the default picture stays the one earlier runs measured
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Sensor-like noise keeps the file as costly to decode as a camera's.
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27) - 16;
            line[x] = qRgb(qBound(0, (x * 255) / width + noise, 255), qBound(0, (y * 255) / height - noise, 255),
                           qBound(0, (((x ^ y) >> 3) & 0xff) + noise, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv((i * 37) % 360, 200, 220));
        painter.drawEllipse(QPoint(int((quint32(i) * 733u + shift) % quint32(width)), (i * 411) % height), width / 20, height / 20);
    }
    painter.end();
    if (!image.save(path, "jpeg", 90))
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray silentMp3()
{
    QByteArray frame(417, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(0xFB);
    frame[2] = char(0x90);
    return frame.repeated(10);
}

// The grid view's load: every file of a folder asked for getIcon=256, by `links` threads at
// once sharing one host, as the service's data links share theirs.
int runGrid(QStringList args)
{
    QString folder;
    bool oursOnly = false;
    while (args.value(0).startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--folder"))
            folder = args.isEmpty() ? QString() : args.takeFirst();
        else if (option == QLatin1String("--ours-only"))
            oursOnly = true;
        else
            qFatal("unknown option %s", qPrintable(option));
    }
    const int files = qMax(1, args.value(0, QStringLiteral("100")).toInt());
    const int rounds = qMax(1, args.value(1, QStringLiteral("3")).toInt());
    const int links = qMax(1, args.value(2, QStringLiteral("5")).toInt());
    const int width = args.value(3, QStringLiteral("6000")).toInt();
    const int height = args.value(4, QStringLiteral("4000")).toInt();
    QTextStream out(stdout);

    QTemporaryDir temporary;
    QDir share(folder.isEmpty() ? temporary.path() : folder);
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        qFatal("cannot make %s", qPrintable(folder));
    // A few distinct pictures, copied to fill the folder: decoding costs the same for a copy.
    constexpr int Distinct = 4;
    QStringList names;
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        names << name;
        const QString path = share.filePath(name);
        if (!folder.isEmpty() && QImageReader(path).size() == QSize(width, height))
            continue; // made by an earlier run
        QFile::remove(path);
        if (i < Distinct)
            writeLargeJpeg(path, width, height, 12345u + quint32(i) * 7919u);
        else if (!QFile::copy(share.filePath(names.at(i % Distinct)), path))
            qFatal("cannot copy a picture");
    }
    out << files << " JPEGs of " << width << " x " << height << ", " << QFile(share.filePath(names.first())).size() / 1024
        << " KiB each; " << links << " threads ask getIcon=256\n";
    out.flush();

    HostResource host(QStringLiteral("bench"), QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"));
    host.addShare(QStringLiteral("photos"), share.absolutePath());

    const auto ours = [&] {
        std::atomic<int> next{0};
        std::atomic<int> good{0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < links; ++t) {
            threads.emplace_back(QThread::create([&] {
                for (int i = next++; i < files; i = next++) {
                    std::unique_ptr<CloudResource> item(
                        host.openInstance({QStringLiteral("photos"), names.at(i)}, QStringLiteral("getIcon=256"), false));
                    const QByteArray png =
                        item ? item->attributes().value(QStringLiteral("bytesToCache")).toByteArray() : QByteArray();
                    const QSize size = QImage::fromData(png, "PNG").size();
                    if (qMax(size.width(), size.height()) == 256)
                        ++good;
                }
            }));
            threads.back()->start();
        }
        for (auto &thread : threads)
            thread->wait();
        return good.load();
    };

    const QString vips = oursOnly ? QString() : QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    QDir().mkpath(share.filePath(QStringLiteral("vips")));
    const auto theirs = [&] {
        // Two processes, each over half of the files, one picture at a time each.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VIPS_CONCURRENCY"), QStringLiteral("1"));
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int half = 0; half < 2; ++half) {
            QStringList arguments{QStringLiteral("-s"), QStringLiteral("256"), QStringLiteral("-o"),
                                  share.filePath(QStringLiteral("vips/%s.png"))};
            for (int i = half; i < files; i += 2)
                arguments << share.filePath(names.at(i));
            processes.push_back(std::make_unique<QProcess>());
            processes.back()->setProcessEnvironment(environment);
            processes.back()->start(vips, arguments);
        }
        bool ok = true;
        for (auto &process : processes)
            ok = process->waitForFinished(600000) && process->exitCode() == 0 && ok;
        return ok;
    };

    // Wall time depends on how loaded the machine is; CPU time much less so.
    QVector<double> ourTimes;
    QVector<double> theirTimes;
    QVector<double> ratios;
    QVector<double> ourCpu;
    QVector<double> theirCpu;
    QVector<double> cpuRatios;
    int made = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        double cpu = cpuSeconds(RUSAGE_SELF);
        made = ours();
        ourTimes << timer.nsecsElapsed() / 1e6;
        ourCpu << (cpuSeconds(RUSAGE_SELF) - cpu) * 1e3;
        if (vips.isEmpty())
            continue;
        timer.restart();
        cpu = cpuSeconds(RUSAGE_CHILDREN);
        if (!theirs())
            qFatal("vipsthumbnail failed");
        theirTimes << timer.nsecsElapsed() / 1e6;
        theirCpu << (cpuSeconds(RUSAGE_CHILDREN) - cpu) * 1e3;
        ratios << ourTimes.last() / theirTimes.last();
        cpuRatios << ourCpu.last() / theirCpu.last();
    }
    out << "getIcon=256, " << links << " threads: median " << median(ourTimes) << " ms for " << files << " files ("
        << made << " icons of 256 px), CPU " << median(ourCpu) << " ms\n";
    out << "@ grid.cpu " << median(ourCpu) << "\n";
    out << "@ grid.value " << median(ourTimes) << "\n";
    out << "@ grid.icons " << made << "\n@ grid.files " << files << "\n";
    if (vips.isEmpty()) {
        if (!oursOnly)
            out << "vipsthumbnail not found (apt-get install libvips-tools)\n";
    } else {
        out << "vipsthumbnail -s 256, two processes: median " << median(theirTimes) << " ms, CPU " << median(theirCpu)
            << " ms; ratio (median of rounds) " << median(ratios) << ", CPU " << median(cpuRatios) << "\n";
        out << "@ grid.anchor " << median(theirTimes) << "\n@ grid.ratio " << median(ratios) << "\n";
        out << "@ grid.anchorcpu " << median(theirCpu) << "\n@ grid.cpuratio " << median(cpuRatios) << "\n";
    }
    return made == files ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    if (app.arguments().value(1) == QLatin1String("--grid"))
        return runGrid(app.arguments().mid(2));
    const int rounds = argc > 1 ? atoi(argv[1]) : 7;
    QTextStream out(stdout);

    QTemporaryDir share;
    const QString photo = share.filePath(QStringLiteral("large.jpg"));
    writeLargeJpeg(photo);
    out << "large.jpg: 6000 x 4000, " << QFile(photo).size() / 1024 << " KiB\n";
    LocalResource root(share.path(), QStringLiteral("share"), QString(), true, nullptr);

    resetPeak();
    const double peakBefore = peakMiB();
    QVector<double> ours;
    QSize iconSize;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<CloudResource> item(root.openInstance({QStringLiteral("large.jpg")}, "getIcon=256", false));
        const QByteArray png =
            item ? item->attributes().value(QStringLiteral("bytesToCache")).toByteArray() : QByteArray();
        ours.append(timer.nsecsElapsed() / 1e6);
        iconSize = QImage::fromData(png).size();
    }
    out << "getIcon=256 through the resource: median " << median(ours) << " ms, icon " << iconSize.width() << " x "
        << iconSize.height() << ", peak RSS " << peakMiB() << " MiB (was " << peakBefore << " before)\n";

    resetPeak();
    const double wholeBefore = peakMiB();
    QVector<double> whole;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QImage image = QImage(photo).scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        whole.append(timer.nsecsElapsed() / 1e6);
    }
    out << "for comparison, whole decode then scale: median " << median(whole) << " ms, peak RSS " << peakMiB()
        << " MiB (was " << wholeBefore << " before)\n";

    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    if (vips.isEmpty()) {
        out << "vipsthumbnail not found (apt-get install libvips-tools)\n";
    } else {
        QVector<double> theirs;
        const QString output = share.filePath(QStringLiteral("vips.png"));
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer timer;
            timer.start();
            const int code = QProcess::execute(
                vips, {photo, QStringLiteral("-s"), QStringLiteral("256"), QStringLiteral("-o"), output});
            theirs.append(timer.nsecsElapsed() / 1e6);
            if (code != 0)
                qFatal("vipsthumbnail failed");
        }
        const double ratio = median(ours) / median(theirs);
        out << "vipsthumbnail -s 256: median " << median(theirs) << " ms, icon " << QImageReader(output).size().width()
            << " x " << QImageReader(output).size().height() << "\n";
        out << "ratio ours / vipsthumbnail: " << ratio
            << (ratio <= 0.8 ? " (goal met: <= 0.8)\n" : " (goal: <= 0.8)\n");
    }

    QTemporaryDir music;
    const QByteArray mp3 = silentMp3();
    constexpr int Files = 1000;
    for (int i = 0; i < Files; ++i) {
        QFile file(music.filePath(QStringLiteral("track%1.mp3").arg(i, 4, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(mp3) < 0)
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
    const int readsBefore = CustomAttributes::tagReadCount();
    QElapsedTimer timer;
    timer.start();
    LocalResource folder(music.path(), QStringLiteral("music"), QString(), true, nullptr);
    folder.refresh();
    const double first = timer.nsecsElapsed() / 1e6;
    timer.restart();
    const int listed = folder.childrenAttributes().size();
    const double second = timer.nsecsElapsed() / 1e6;
    out << "1,000 audio files: first listing " << first << " ms, second " << second << " ms, " << listed
        << " entries, tag reads " << CustomAttributes::tagReadCount() - readsBefore << "\n";
    return 0;
}
