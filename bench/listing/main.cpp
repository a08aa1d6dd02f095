// Lists a folder of 10,000 files through childrenAttributes and, in the same run, with ls -l,
// and reports both times and what holding the listing costs in memory.
//
// Usage: bench_listing [files] [rounds]

#include "hostresource.h"
#include "localdb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <malloc.h>

namespace {

const char *const suffixes[] = {".txt", ".jpg", ".mp3", ".pdf", ".md", ".png", ".flac", ".docx", ".cpp", ""};

// Bytes the heap has handed out and not taken back.
qint64 heapInUse()
{
    return qint64(mallinfo2().uordblks);
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    QTextStream out(stdout);

    QTemporaryDir data;
    QTemporaryDir share;
    LocalDB::instance()->openDatabase(data.path()); // links are looked up as in the service
    for (int i = 0; i < files; ++i) {
        QFile file(share.filePath(QStringLiteral("file_%1%2").arg(i, 5, 10, QLatin1Char('0')).arg(QLatin1String(suffixes[i % 10]))));
        if (!file.open(QIODevice::WriteOnly) || file.write("small content\n") < 0)
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }

    HostResource host(QStringLiteral("bench"), QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"));
    host.addShare(QStringLiteral("share"), share.path());

    QVector<double> lsTimes;
    QVector<double> listingTimes;
    int entries = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        QProcess ls;
        ls.setStandardOutputFile(QProcess::nullDevice());
        timer.start();
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), share.path()});
        ls.waitForFinished(-1);
        lsTimes.append(timer.nsecsElapsed() / 1e6);

        std::unique_ptr<CloudResource> folder(host.openInstance({QStringLiteral("share")}, QString(), false));
        timer.start();
        const ChildAttributes listing = folder->childrenAttributes();
        listingTimes.append(timer.nsecsElapsed() / 1e6);
        entries = listing.size();
    }

    // Memory: what one listing holds once it is built, and what was in use at its peak.
    std::unique_ptr<CloudResource> folder(host.openInstance({QStringLiteral("share")}, QString(), false));
    const qint64 before = heapInUse();
    ChildAttributes held = folder->childrenAttributes();
    const qint64 after = heapInUse();

    const double lsMs = median(lsTimes);
    const double listingMs = median(listingTimes);
    out << "entries listed:           " << entries << "\n"
        << "ls -l (median of " << rounds << "):      " << QString::number(lsMs, 'f', 1) << " ms\n"
        << "childrenAttributes:       " << QString::number(listingMs, 'f', 1) << " ms\n"
        << "ratio to ls -l:           " << QString::number(listingMs / lsMs, 'f', 2) << "\n"
        << "heap held by the listing: " << (after - before) / 1024 << " KiB ("
        << (entries ? (after - before) / entries : 0) << " bytes per entry)\n";
    held.clear();
    return 0;
}
