// Reading the stored links: one item's, a folder's, every live one; and dropping expired rows.
#include "localdb.h"

#include "linkslog.h"
#include "localdb_p.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>

#include <algorithm>

using namespace LinkStore;

namespace {

// The stored text names a UTC instant; read back unlabelled it would pass for
// local time and move by the zone's offset. Date and time are read apart, so
// that a stored time in a local clock change gap is not shifted either.
QVariant storedDate(const QVariant &value)
{
    // A NULL column, meaning no date was stored, becomes an invalid QVariant.
    if (value.isNull())
        return QVariant();
    const QString text = value.toString();
    // The text must be exactly 19 characters, 10 for the date, one separator that is not checked,
    // and 8 for the time. Any other text, such as one with fractional seconds, is returned
    // unchanged.
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss"));
    if (text.size() != 19 || !date.isValid() || !time.isValid())
        return value;
    return QDateTime(date, time, Qt::UTC);
}

QVariant columnValue(const QSqlQuery &query, int column)
{
    // A SQL NULL becomes a plain invalid QVariant instead of a typed null, so the data hash holds
    // the same kind of empty value for every column.
    const QVariant value = query.value(column);
    return value.isNull() ? QVariant() : value;
}

// firstColumn is 0 for linkForItem's SELECT and 1 for readLinks, whose rows start with itempath.
LinkRecord recordFrom(const QSqlQuery &query, int firstColumn)
{
    // Columns from firstColumn on: link, expires, discuss, writable, meet, filepath.
    LinkRecord record;
    // Trailing "=" is dropped, so stored links compare the same way as the creator's stripped
    // ones.
    record.link = withoutPadding(query.value(firstColumn).toString());
    record.data.insert(QStringLiteral("expires"), storedDate(columnValue(query, firstColumn + 1)));
    record.data.insert(QStringLiteral("discuss"), columnValue(query, firstColumn + 2));
    record.data.insert(QStringLiteral("writable"), columnValue(query, firstColumn + 3));
    record.data.insert(QStringLiteral("meet"), storedDate(columnValue(query, firstColumn + 4)));
    record.filePath = query.value(firstColumn + 5).toString();
    return record;
}

} // namespace

QString LocalDB::linkForItem(const QString &itemPath, QVariantHash &data)
{
    return linkForItem(itemPath, QString(), data);
}

QString LocalDB::linkForItem(const QString &itemPath, const QString &filePath, QVariantHash &data)
{
    // m_mutex is held for both the lookup and the query, so the read does not interleave with
    // answers being written on the store's thread.
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        qCCritical(lcLinks) << "Database error";
        return QString();
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "SELECT link, expires, discuss, writable, meet, filepath from  links where linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), linkIdFor(itemPath));
    if (!query.exec()) {
        qCDebug(lcLinks).noquote() << "Can't get link from db" << query.lastError().text();
        return QString();
    }
    if (!query.next())
        return QString();
    const LinkRecord record = recordFrom(query, 0);
    // An empty stored filepath never matches, so with filePath given, a row without a file yields
    // "".
    if (!filePath.isEmpty() && !sameFile(record.filePath, filePath))
        return QString();
    // Keys are inserted or overwritten; the caller's other keys stay. data is untouched when "" is
    // returned.
    for (auto it = record.data.constBegin(); it != record.data.constEnd(); ++it)
        data.insert(it.key(), it.value());
    return record.link;
}

QHash<QString, LinkRecord> LocalDB::linksInFolder(const QString &folderItemPath, const QString &folderFilePath)
{
    return readLinks(folderItemPath, folderFilePath, false);
}

QHash<QString, LinkRecord> LocalDB::allLinks()
{
    return readLinks(QString(), QString(), true);
}

QHash<QString, LinkRecord> LocalDB::readLinks(const QString &folderItemPath, const QString &folderFilePath,
                                              bool wholeTable)
{
    QHash<QString, LinkRecord> records;
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        qCCritical(lcLinks) << "Database error";
        return records;
    }
    QSqlQuery query(db);
    // The rows are read once in order, so no result cache is needed.
    query.setForwardOnly(true);
    // substr rather than LIKE: LIKE ignores letter case and treats "%" and "_" in
    // names as wildcards.
    query.prepare(wholeTable
                      ? QStringLiteral("SELECT itempath, link, expires, discuss, writable, meet, filepath from links")
                      : QStringLiteral("SELECT itempath, link, expires, discuss, writable, meet, filepath from links "
                                       "where substr(itempath, 1, length(:prefix)) = :prefix"));
    if (!wholeTable)
        query.bindValue(QStringLiteral(":prefix"), folderItemPath);
    if (!query.exec()) {
        qCDebug(lcLinks).noquote() << "Can't get links from db" << query.lastError().text();
        return records;
    }
    while (query.next()) {
        const QString itemPath = query.value(0).toString();
        if (!wholeTable) {
            // With prefix "/a/": "/a/b/" gives "b" and is kept, "/a/b/c" gives "b/c" and is
            // skipped, and "/a/" itself gives "" and is skipped.
            QStringRef name = itemPath.midRef(folderItemPath.size());
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            if (name.isEmpty() || name.contains(QLatin1Char('/')))
                continue;
            LinkRecord record = recordFrom(query, 1);
            // With a local folder given, the row's file must equal folderFilePath + "/" + name
            // after cleanPath.
            if (!folderFilePath.isEmpty() &&
                !sameFile(record.filePath, folderFilePath + QLatin1Char('/') + name.toString()))
                continue;
            records.insert(itemPath, record);
            continue;
        }
        records.insert(itemPath, recordFrom(query, 1));
    }
    return records;
}

QMap<QString, QString> LocalDB::sharedLinks()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    // Expired rows are deleted first; liveRows then also drops rows whose file is gone.
    purgeExpired(db);
    return liveLinks(db, true);
}

QList<QPair<QString, QString>> LocalDB::sharedLinkFiles()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    purgeExpired(db);
    QList<QPair<QString, QString>> files;
    for (const LiveRow &row : liveRows(db))
        files.append({row.itemPath, row.filePath});
    return files;
}

QMap<QString, QString> LocalDB::existingLinks()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    // No purge here, so expired rows whose file exists are still listed.
    return liveLinks(db, false);
}

QMap<QString, QString> LocalDB::liveLinks(QSqlDatabase &db, bool itemPaths)
{
    QMap<QString, QString> links;
    for (const LiveRow &row : liveRows(db))
        links.insert(row.link, itemPaths ? row.itemPath : row.filePath);
    return links;
}

QVector<LocalDB::LiveRow> LocalDB::liveRows(QSqlDatabase &db)
{
    QVector<LiveRow> rows;
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // When the read fails, nothing is deleted and the result is empty.
        if (!query.exec(QStringLiteral("SELECT link, itempath, filepath from links"))) {
            qCDebug(lcLinks) << "Can't get links from db";
            return {};
        }
        while (query.next())
            rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    }
    // The reading statement is finished before any row is deleted: a connection
    // that holds a read lock while it asks for a write lock can fail at once
    // instead of waiting when another connection writes too.
    QVector<LiveRow> live;
    for (const LiveRow &row : qAsConst(rows)) {
        // An empty filepath does not exist as a file, so such a row is deleted too.
        if (QFileInfo::exists(row.filePath)) {
            live.append(row);
            continue;
        }
        // The key is computed again from the item path, the same way each row was keyed when
        // written.
        const qint64 id = linkIdFor(row.itemPath);
        qCDebug(lcLinks).noquote() << "Removing link for non-existing" << row.filePath << id;
        // A failed delete is logged by deleteRow; the row is still left out of the result.
        deleteRow(db, id);
    }
    // In link order, as the maps made from them.
    std::sort(live.begin(), live.end(), [](const LiveRow &a, const LiveRow &b) { return a.link < b.link; });
    // QString's operator< compares UTF-16 code units, the same order QMap uses for its keys.
    return live;
}

void LocalDB::purgeExpired()
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    purgeExpired(db);
}

void LocalDB::purgeExpired(QSqlDatabase &db)
{
    QSqlQuery query(db);
    // expires is stored as "yyyy-MM-dd hh:mm:ss" in UTC, the format of datetime('now'), so text
    // comparison orders them correctly. A link expiring at exactly now goes, and a NULL expiry
    // never does.
    if (!query.exec(QStringLiteral("DELETE from links where (expires IS NOT NULL) AND expires <= datetime('now')")))
        qCWarning(lcLinks).noquote() << query.lastError().text();
}
