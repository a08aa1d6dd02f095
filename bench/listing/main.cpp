// Lists a folder of 10,000 files through childrenAttributes and, in the same run, with ls -l,
// and reports both times and what holding the listing costs in memory. With a third
// argument it also lists a larger folder, interleaved with the first, to show whether the
// cost grows linearly.
//
// Usage: bench_listing [files] [rounds] [large files]
// Besides the human lines, lines starting with "@ " give the figures bench/run collects.

#include "hostresource.h"
#include "localdb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <memory>

namespace {

// The ten entries are picked by i % 10, so the names cycle through them evenly; file 13, for
// example, gets the fourth entry.
const char *const suffixes[] = {".txt", ".jpg", ".mp3", ".pdf", ".md", ".png", ".flac", ".docx", ".cpp", ""};

// Bytes the heap has handed out and not taken back.
qint64 heapInUse()
{
    // glibc's mallinfo2 reports uordblks as the bytes in chunks still allocated, so the difference
    // between two readings taken around one call is what that call left allocated.
    return qint64(mallinfo2().uordblks);
}

// The vector is taken by value so the sort leaves the caller's samples alone; with an even count
// this returns the upper middle value (4 samples give index 2), and with no samples it returns 0.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Names are zero-padded to six digits, so they sort in creation order: i = 42 gives file_000042
// with the third suffix. A failed open or write stops the run, so a partly filled folder is never
// timed.
void fillFolder(const QString &path, int files)
{
    QDir().mkpath(path);
    for (int i = 0; i < files; ++i) {
        QFile file(path + QStringLiteral("/file_%1%2").arg(i, 6, 10, QLatin1Char('0')).arg(QLatin1String(suffixes[i % 10])));
        if (!file.open(QIODevice::WriteOnly) || file.write("small content\n") < 0)
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

// Per-round milliseconds for one folder; entries is overwritten each round with the size of the
// latest listing.
struct Times
{
    QVector<double> ls;
    QVector<double> listing;
    int entries = 0;
};

// ls runs first and with no time limit, and its output goes to the null device so terminal writing
// is not timed; the share is opened afresh each round before the timer restarts, so only
// childrenAttributes is measured.
void measureOnce(HostResource &host, const QString &share, const QString &path, Times *times)
{
    QElapsedTimer timer;
    QProcess ls;
    ls.setStandardOutputFile(QProcess::nullDevice());
    timer.start();
    ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), path});
    ls.waitForFinished(-1);
    times->ls.append(timer.nsecsElapsed() / 1e6);

    std::unique_ptr<CloudResource> folder(host.openInstance({share}, QString(), false));
    timer.start();
    const ChildAttributes listing = folder->childrenAttributes();
    times->listing.append(timer.nsecsElapsed() / 1e6);
    times->entries = listing.size();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Test mode points QStandardPaths at test locations, so the run stays out of the user's own
    // folders.
    QStandardPaths::setTestModeEnabled(true);
    // atoi gives 0 for text that is not a number; zero rounds leaves every sample list empty, and
    // each median is then 0.
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    const int largeFiles = argc > 3 ? atoi(argv[3]) : 0;
    QTextStream out(stdout);

    QTemporaryDir data;
    QTemporaryDir shares;
    LocalDB::instance()->openDatabase(data.path()); // links are looked up as in the service
    const QString small = shares.filePath(QStringLiteral("small"));
    const QString large = shares.filePath(QStringLiteral("large"));
    fillFolder(small, files);
    if (largeFiles > 0)
        fillFolder(large, largeFiles);

    HostResource host(QStringLiteral("bench"), QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"));
    host.addShare(QStringLiteral("small"), small);
    if (largeFiles > 0)
        host.addShare(QStringLiteral("large"), large);

    Times smallTimes;
    Times largeTimes;
    for (int round = 0; round < rounds; ++round) {
        measureOnce(host, QStringLiteral("small"), small, &smallTimes);
        if (largeFiles > 0)
            measureOnce(host, QStringLiteral("large"), large, &largeTimes);
    }

    // Memory: what one listing holds once it is built.
    std::unique_ptr<CloudResource> folder(host.openInstance({QStringLiteral("small")}, QString(), false));
    // The listing is built after the timed rounds and is kept in held until the end, so the second
    // heap reading still includes it.
    const qint64 before = heapInUse();
    ChildAttributes held = folder->childrenAttributes();
    const qint64 after = heapInUse();
    const int entries = smallTimes.entries;
    // Integer division, guarded for zero: 2,000,000 bytes over 10,000 entries gives 200 bytes per
    // entry.
    const qint64 perEntry = entries ? (after - before) / entries : 0;
    qint64 attributes = 0;
    // Adds up the attribute count of each entry, so the figure printed below is the mean number of
    // attributes per entry.
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        attributes += it.value().size();

    const double lsMs = median(smallTimes.ls);
    const double listingMs = median(smallTimes.listing);
    out << "entries listed:           " << entries << "\n"
        << "ls -l (median of " << rounds << "):      " << QString::number(lsMs, 'f', 1) << " ms\n"
        << "childrenAttributes:       " << QString::number(listingMs, 'f', 1) << " ms\n"
        << "ratio to ls -l:           " << QString::number(listingMs / lsMs, 'f', 2) << "\n"
        << "heap held by the listing: " << (after - before) / 1024 << " KiB (" << perEntry << " bytes per entry, "
        << QString::number(held.isEmpty() ? 0.0 : double(attributes) / held.size(), 'f', 1) << " attributes each)\n";
    out << "@ listing.entries " << entries << "\n"
        << "@ listing.value " << listingMs << "\n"
        << "@ listing.anchor " << lsMs << "\n"
        << "@ listing.ratio " << listingMs / lsMs << "\n"
        << "@ heap.value " << perEntry << "\n";
    if (largeFiles > 0) {
        const double largeMs = median(largeTimes.listing);
        // This is the smaller listing's time scaled by the entry ratio, which is what a linear
        // cost predicts: 50 ms for 10,000 entries becomes 200 ms for 40,000, and a measured 260 ms
        // then prints 1.30.
        const double scaled = listingMs * double(largeTimes.entries) / double(entries);
        out << largeTimes.entries << " entries: childrenAttributes " << QString::number(largeMs, 'f', 1)
            << " ms, ls -l " << QString::number(median(largeTimes.ls), 'f', 1) << " ms, "
            << QString::number(largeMs / scaled, 'f', 2) << " x the smaller listing scaled up\n";
        out << "@ large.entries " << largeTimes.entries << "\n"
            << "@ large.value " << largeMs << "\n"
            << "@ large.anchor " << scaled << "\n"
            << "@ large.ratio " << largeMs / scaled << "\n"
            << "@ large.ls " << median(largeTimes.ls) << "\n";
    }
    out.flush();
    held.clear();
    return 0;
}
