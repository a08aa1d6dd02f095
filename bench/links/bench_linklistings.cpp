// How a folder listing should ask the link store: once per entry (linkForItem) or
// once per folder (linksInFolder). Run by hand: bench_linklistings [entries].
#include "localdb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

namespace {

// Inserts rows straight into the links table through a separate connection named "filler", inside
// one transaction so that all inserts commit at once.
void fillTable(const QString &path, int entries)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("filler"));
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery query(db);
        query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, writable, discuss) "
                                     "VALUES (?, ?, ?, ?, 0, 0)"));
        for (int i = 0; i < entries; ++i) {
            // Every other entry of the listed folder has a link, plus as many elsewhere.
            const QString itemPath = i % 2 ? QStringLiteral("/share/big/file%1.txt").arg(i)
                                           : QStringLiteral("/share/other/file%1.txt").arg(i);
            // The columns writable and discuss are always 0, since only the path lookup is
            // measured.
            query.addBindValue(LocalDB::linkIdFor(itemPath));
            query.addBindValue(QStringLiteral("/shared/token%1").arg(i));
            query.addBindValue(itemPath);
            query.addBindValue(QStringLiteral("/srv/files/%1").arg(i));
            query.exec();
        }
        db.commit();
    }
    // The connection is removed only after the inner scope has destroyed its database and query
    // handles, because Qt refuses to remove a connection still in use.
    QSqlDatabase::removeDatabase(QStringLiteral("filler"));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The default is 10000 entries. A non-number gives 0, which inserts no rows and compares 0
    // with 0. With 10000, the odd i give 5000 rows under /share/big/ and the even i give 5000
    // elsewhere.
    const int entries = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QTemporaryDir dir;
    LocalDB store(QStringLiteral("bench"));
    store.openDatabase(dir.path());
    fillTable(store.databasePath(), entries);

    qint64 perEntryMs = 0, perFolderMs = 0;
    int foundPerEntry = 0, foundPerFolder = 0;
    // On a worker thread, as the file service runs listings.
    QThread *worker = QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < entries; ++i) {
            QVariantHash data;
            // All paths from file0 to file9999 are asked for, but only the odd ones exist, so with
            // 10000 entries 5000 lookups succeed.
            if (!store.linkForItem(QStringLiteral("/share/big/file%1.txt").arg(i), data).isEmpty())
                ++foundPerEntry;
        }
        // restart() returns the elapsed time and resets the timer, so the second figure covers
        // linksInFolder() alone.
        perEntryMs = timer.restart();
        foundPerFolder = store.linksInFolder(QStringLiteral("/share/big/")).size();
        perFolderMs = timer.elapsed();
    });
    worker->start();
    worker->wait();
    delete worker;

    QTextStream(stdout) << "listing of " << entries << " entries (" << foundPerEntry << " linked)\n"
                        << "  linkForItem per entry: " << perEntryMs << " ms\n"
                        << "  linksInFolder once:    " << perFolderMs << " ms (" << foundPerFolder << " rows)\n";
    // A nonzero exit means the two ways of asking found different numbers of links.
    return foundPerEntry == foundPerFolder ? 0 : 1;
}
