/*
 * Drives public-link requests end to end and checks the replies, the stored link rows and the link
 * announcements. Each test builds a fresh temporary tree and wraps it in a host resource with one
 * share. It then starts a worker that the relay end talks to, and cleanup stops that worker before
 * the tree goes away. Requests go through request(), which hands a type and a parameter hash to
 * the relay and returns its reply; every test checks that reply for null before using it. Results
 * are checked three ways: the reply itself, rows() read straight from the links table over the
 * store's inspector connection, and the publicLinkAdded signal of the process-wide LocalDB.
 */
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "linkstorefixture.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "relayend.h"
#include "temptree.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

#include <time.h>

namespace {

const QString Host = QStringLiteral("linkhost");

// Builds the path the worker expects, with the host name as the first segment: for example
// remote("shared") gives "/linkhost/shared".
QString remote(const QString &relative)
{
    return QStringLiteral("/") + Host + QStringLiteral("/") + relative;
}

} // namespace

// Public links end to end: requests through the real worker, the real resource tree
// over temporary folders, the process-wide link store on a real share.db and the
// real link creator.
class tst_PublicLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void linkIsKeptWhenAskedAgain();
    void replacedShareDoesNotInheritLinks();
    void onlyItemsOfSharesAreLinked_data();
    void onlyItemsOfSharesAreLinked();
    void expiryMustBeADate_data();
    void expiryMustBeADate();
    void expiryReadsBackOverTheLink();

private:
    std::unique_ptr<LinkMessage> request(int type, const QVariantHash &params)
    {
        return m_relay->request(type, params);
    }
    // Asks for a public link to an item under the host; linkData carries options such as writable,
    // setExpires with expires, or setMeet with meet, and is empty by default.
    std::unique_ptr<LinkMessage> getLink(const QString &relative, const QVariantHash &linkData = {})
    {
        return request(LinkMessage::GetPublicLink,
                       {{QStringLiteral("filePath"), remote(relative)}, {QStringLiteral("linkData"), linkData}});
    }
    // item path -> (link, file path) of every row, read by a connection of the test's own.
    QHash<QString, QPair<QString, QString>> rows();
    // Child attributes of the folder of links, keyed by entry name. The result is empty when there
    // is no reply or the FileInfo request fails, so a failed request reads the same as an empty
    // folder.
    QHash<QString, QVariantHash> sharedEntries();

    // Opened once for the whole run and emptied of links before every test, so rows() only sees
    // rows written by the current test.
    LinkStoreFixture m_store;
    std::unique_ptr<RelayEnd> m_relay;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    // Filled in by startWorker() in init() and handed back to stopWorker() in cleanup().
    QThread *m_thread = nullptr;
    KestromFileWorker *m_worker = nullptr;
};

void tst_PublicLinks::initTestCase()
{
    QVERIFY(m_store.open());
    m_relay = std::make_unique<RelayEnd>();
    QVERIFY(m_relay->isReady());
}

void tst_PublicLinks::cleanupTestCase()
{
    m_store.close();
    m_relay.reset();
}

void tst_PublicLinks::init()
{
    // The store outlives each test, so links are cleared first; otherwise the size() and isEmpty()
    // checks on rows() would also count rows left by earlier tests.
    QVERIFY(m_store.clearLinks());

    m_tree = std::make_unique<TempTree>();
    // Both folders hold a holiday.jpg with different content, so a share moved from first to
    // second keeps the same item path but points at another file.
    m_tree->addFile(QStringLiteral("first/holiday.jpg"), "first folder's picture");
    m_tree->addFile(QStringLiteral("second/holiday.jpg"), "second folder's picture");
    m_tree->addFile(QStringLiteral("www/icon.png"), "icon");
    m_tree->addFile(QStringLiteral("theme/colors"), "colors");
    // Only first is shared, as Photos. The www and theme folders are given to the host as well,
    // providing the non-share items that onlyItemsOfSharesAreLinked expects to be refused.
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    m_host->addShare(QStringLiteral("Photos"), m_tree->filePath(QStringLiteral("first")));

    // The worker starts only after the share exists, and no test runs until the relay link is up.
    m_thread = m_relay->startWorker(m_host.get(), &m_worker);
    QVERIFY(m_relay->waitForLink());
}

void tst_PublicLinks::cleanup()
{
    // The worker is stopped before the host and tree it reads are reset, so it is not left using a
    // deleted resource.
    QVERIFY(RelayEnd::stopWorker(m_thread, m_worker));
    m_relay->dropLink();
    m_host.reset();
    m_tree.reset();
}

QHash<QString, QPair<QString, QString>> tst_PublicLinks::rows()
{
    QHash<QString, QPair<QString, QString>> result;
    QSqlQuery query(m_store.inspector());
    // Results are keyed by item path, so two rows with the same item path would collapse into one
    // entry.
    query.exec(QStringLiteral("SELECT itempath, link, filepath FROM links"));
    while (query.next())
        result.insert(query.value(0).toString(), {query.value(1).toString(), query.value(2).toString()});
    return result;
}

QHash<QString, QVariantHash> tst_PublicLinks::sharedEntries()
{
    const auto reply = request(LinkMessage::FileInfo,
                               {{QStringLiteral("fullpath"), remote(QStringLiteral("shared"))},
                                {QStringLiteral("children"), true}});
    if (!reply || int(reply->result()) != LinkMessage::OK)
        return {};
    return reply->attributes();
}

void tst_PublicLinks::linkIsKeptWhenAskedAgain()
{
    // Counts every announcement, and argument 1 of each carries the link. Asking twice announces
    // twice even though only one row exists.
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const auto first = getLink(QStringLiteral("Photos/holiday.jpg"));
    QVERIFY(first);
    QCOMPARE(int(first->result()), int(LinkMessage::OK));
    const QString link = first->params().value(QStringLiteral("link")).toString();
    QVERIFY(link.startsWith(QLatin1String("/shared/")));

    // The second request adds writable, yet it must get the existing link back rather than a new
    // one.
    const auto again = getLink(QStringLiteral("Photos/holiday.jpg"), {{QStringLiteral("writable"), true}});
    QVERIFY(again);
    QCOMPARE(int(again->result()), int(LinkMessage::OK));
    QCOMPARE(again->params().value(QStringLiteral("link")).toString(), link);
    QCOMPARE(rows().value(QStringLiteral("/Photos/holiday.jpg")).first, link);
    QCOMPARE(announced.count(), 2);
    QCOMPARE(announced.at(1).at(1).toString(), link);

    // The same item reached through the folder of links is the same item.
    const auto viaFolder = getLink(QStringLiteral("shared/holiday.jpg"));
    QVERIFY(viaFolder);
    QCOMPARE(int(viaFolder->result()), int(LinkMessage::OK));
    QCOMPARE(viaFolder->params().value(QStringLiteral("link")).toString(), link);
    // Three requests, one row: the path through the folder of links resolves to the share's item
    // path.
    QCOMPARE(rows().size(), 1);
}

void tst_PublicLinks::replacedShareDoesNotInheritLinks()
{
    const auto made = getLink(QStringLiteral("Photos/holiday.jpg"));
    QVERIFY(made);
    QCOMPARE(int(made->result()), int(LinkMessage::OK));
    const QString oldLink = made->params().value(QStringLiteral("link")).toString();
    // Before the swap, the folder of links lists the picture together with its link.
    QCOMPARE(sharedEntries().value(QStringLiteral("holiday.jpg")).value(QStringLiteral("link")).toString(), oldLink);

    // The user stops sharing the folder and shares another one under the same name.
    m_host->removeShare(QStringLiteral("Photos"));
    m_host->addShare(QStringLiteral("Photos"), m_tree->filePath(QStringLiteral("second")));

    // Neither the folder of links nor the new folder's file shows the old link.
    QVERIFY(!sharedEntries().contains(QStringLiteral("holiday.jpg")));
    auto info = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), remote(QStringLiteral("Photos/holiday.jpg"))}});
    QVERIFY(info);
    QCOMPARE(int(info->result()), int(LinkMessage::OK));
    QVERIFY(!info->params().contains(QStringLiteral("link")));
    info = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), remote(QStringLiteral("Photos"))},
                                           {QStringLiteral("children"), true}});
    QVERIFY(info);
    QVERIFY(info->attributes().contains(QStringLiteral("holiday.jpg")));
    QVERIFY(!info->attributes().value(QStringLiteral("holiday.jpg")).contains(QStringLiteral("link")));

    // Nor can the new file be read through the folder of links.
    const auto open = request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), remote(QStringLiteral("shared/holiday.jpg"))},
                                                      {QStringLiteral("ID"), QStringLiteral("r")},
                                                      {QStringLiteral("read"), true}});
    QVERIFY(open);
    // Any result other than OK passes; the test only requires that the read is refused.
    QVERIFY(int(open->result()) != LinkMessage::OK);

    // A link asked for the new file is a new one, made for that file.
    const auto fresh = getLink(QStringLiteral("Photos/holiday.jpg"));
    QVERIFY(fresh);
    QCOMPARE(int(fresh->result()), int(LinkMessage::OK));
    const QString newLink = fresh->params().value(QStringLiteral("link")).toString();
    QVERIFY(!newLink.isEmpty());
    QVERIFY(newLink != oldLink);
    // rows() keys by item path, so these checks show a single item path whose link and file path
    // are now those of the second folder.
    const auto stored = rows();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.value(QStringLiteral("/Photos/holiday.jpg")).first, newLink);
    QCOMPARE(stored.value(QStringLiteral("/Photos/holiday.jpg")).second,
             m_tree->filePath(QStringLiteral("second/holiday.jpg")));
    QCOMPARE(sharedEntries().value(QStringLiteral("holiday.jpg")).value(QStringLiteral("link")).toString(), newLink);
}

void tst_PublicLinks::onlyItemsOfSharesAreLinked_data()
{
    // Each row is a path that is not an item inside a share: a missing file or share, files
    // outside any share, the folder of links itself, and an unknown entry within it.
    QTest::addColumn<QString>("target");
    QTest::newRow("missing file") << QStringLiteral("Photos/nothing.jpg");
    QTest::newRow("missing share") << QStringLiteral("Nowhere/holiday.jpg");
    QTest::newRow("document root file") << QStringLiteral("icon.png");
    QTest::newRow("theme file") << QStringLiteral("customtheme/colors");
    QTest::newRow("folder of links") << QStringLiteral("shared");
    QTest::newRow("missing entry of the folder of links") << QStringLiteral("shared/nothing.jpg");
}

void tst_PublicLinks::onlyItemsOfSharesAreLinked()
{
    QFETCH(QString, target);
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const auto reply = getLink(target);
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::CantHandle));
    // The reply text ends with the full remote path, for example "/linkhost/shared" for the folder
    // row.
    QVERIFY(reply->text().endsWith(remote(target)));
    QVERIFY(rows().isEmpty());
    QCOMPARE(announced.count(), 0);
}

void tst_PublicLinks::expiryMustBeADate_data()
{
    // The expiry and the meeting date are both stored as date-times: anything else would be
    // stored as no date at all.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    // Both date fields get the same six cases, giving twelve rows named like "expires: text".
    for (const char *field : {"expires", "meet"}) {
        QTest::addRow("%s: text", field) << field << QVariant(QStringLiteral("next week"));
        QTest::addRow("%s: date-time as text", field) << field << QVariant(QStringLiteral("2031-01-01 12:00:00"));
        QTest::addRow("%s: number", field) << field << QVariant(1893456000);
        QTest::addRow("%s: map", field) << field << QVariant(QVariantHash{{QStringLiteral("at"), 1}});
        // For the absent row, the test leaves the field out of linkData entirely, so only the flag
        // is sent.
        QTest::addRow("%s: absent", field) << field << QVariant();
        QTest::addRow("%s: invalid date-time", field) << field << QVariant(QDateTime());
    }
}

void tst_PublicLinks::expiryMustBeADate()
{
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    // The flag that asks for the field to be set is sent even when the value is missing, so a
    // missing value must also be rejected as bad data.
    const QString flag = field == QLatin1String("meet") ? QStringLiteral("setMeet") : QStringLiteral("setExpires");
    QVariantHash linkData{{flag, true}};
    if (value.isValid())
        linkData.insert(field, value);
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const auto reply = getLink(QStringLiteral("Photos/holiday.jpg"), linkData);
    QVERIFY(reply);
    QCOMPARE(int(reply->result()), int(LinkMessage::BadData));
    // The message names the field, for example "Invalid 'meet' attribute".
    QCOMPARE(reply->text(), QStringLiteral("Invalid '%1' attribute").arg(field));
    QVERIFY(rows().isEmpty());
    QCOMPARE(announced.count(), 0);
}

// What the cloud reads back in an item's attributes is the instant it asked for,
// with the node in a zone away from UTC.
void tst_PublicLinks::expiryReadsBackOverTheLink()
{
    // Both the old value and whether TZ was set at all are kept, because an empty variable and an
    // unset one differ. The guard restores whichever applied and calls tzset() so the C library
    // rereads the zone.
    const QByteArray previous = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    });

    // Given in local time in a zone away from UTC; QCOMPARE on QDateTime compares instants, so any
    // shift in the stored or returned zone would read back as a different instant.
    const QDateTime expires(QDate(2031, 1, 1), QTime(12, 0), Qt::LocalTime);
    const auto made = getLink(QStringLiteral("Photos/holiday.jpg"),
                              {{QStringLiteral("setExpires"), true}, {QStringLiteral("expires"), expires}});
    QVERIFY(made);
    QCOMPARE(int(made->result()), int(LinkMessage::OK));
    const auto info = request(LinkMessage::FileInfo, {{QStringLiteral("fullpath"), remote(QStringLiteral("Photos"))},
                                                      {QStringLiteral("children"), true}});
    QVERIFY(info);
    const QVariantHash entry = info->attributes().value(QStringLiteral("holiday.jpg"));
    // The expiry comes back inside the linkData hash of the picture's entry in the Photos listing.
    QCOMPARE(entry.value(QStringLiteral("linkData")).toHash().value(QStringLiteral("expires")).toDateTime(), expires);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_PublicLinks)
#include "tst_publiclinks.moc"
