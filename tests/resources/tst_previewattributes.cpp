/*
 * Checks the custom attributes worked out for a file or folder: title and description from a
 * Readme.md (the folder's own, or name.Readme.md beside a file), tags read from audio files, and a
 * name.cover.jpg sidecar that turns on cover and preview. attributesOf() calls
 * ResourcePreview::customAttributes on a path with 0 as its second argument. Each test builds its
 * own TempTree, so no file carries over between tests. Description and cover versions are compared
 * with CustomAttributes::versionNumber of the source file's modification time, and one test counts
 * tag reads while a large folder is listed.
 */
#include "customattributes.h"
#include "localresource.h"
#include "previewfixtures.h"
#include "resourcepreview.h"
#include "temptree.h"

#include <QtTest>

using namespace PreviewFixtures;

// The "customAttributes" of items: readme titles and descriptions, audio tags, cover sidecars.
class TestPreviewAttributes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void readmeRules_data();
    void readmeRules();
    void withoutReadme();
    void audioTags();
    void brokenAudioHasNoTags();
    void coverSidecar();
    void versionNumber();
    void listingReadsEachAudioFileOnce();
};

namespace {

QVariantHash attributesOf(const QString &path)
{
    return ResourcePreview::customAttributes(QFileInfo(path), 0);
}

} // namespace

void TestPreviewAttributes::readmeRules_data()
{
    QTest::addColumn<QByteArray>("readme");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("description");
    // In the rows below, longdescr is true exactly where text remains after the description.
    QTest::addColumn<bool>("longDescription");

    QTest::newRow("title and paragraph") << QByteArray("Trip\nSea and sand.\n") << "Trip"
                                         << "Sea and sand." << false;
    // A line of = under the title belongs to the title, not the description.
    QTest::newRow("underlined title") << QByteArray("Trip\n====\nSea and sand.\n") << "Trip"
                                      << "Sea and sand." << false;
    // A dash line under the title, even indented, gives no description.
    QTest::newRow("dashes under title") << QByteArray("Trip\n  ----\n") << "Trip"
                                        << "" << false;
    // The blank line is skipped and the heading ends the description.
    QTest::newRow("stops at heading") << QByteArray("Trip\nOne.\n\nTwo.\n# Days\nmore\n") << "Trip"
                                      << "One.\nTwo." << true;
    QTest::newRow("rule drops the heading above it") << QByteArray("Trip\nOne.\nDays\n----\nmore\n") << "Trip"
                                                     << "One." << true;
    // Five lines after the title: four are kept and the fifth is left.
    QTest::newRow("at most four lines") << QByteArray("T\n1\n2\n3\n4\n5\n") << "T"
                                        << "1\n2\n3\n4" << true;
    QTest::newRow("title only") << QByteArray("Trip\n") << "Trip"
                                << "" << false;
    // An empty readme gives empty title and description, so customtitle and customdescr are false.
    QTest::newRow("empty") << QByteArray() << ""
                           << "" << false;
    // Surrounding spaces and the \r of a CRLF ending are trimmed, and the bytes are read as UTF-8.
    QTest::newRow("utf-8 trimmed") << QByteArray("  R\xc3\xa9sum\xc3\xa9  \r\nx\n")
                                   << QString::fromUtf8("R\xc3\xa9sum\xc3\xa9") << "x" << false;
}

void TestPreviewAttributes::readmeRules()
{
    QFETCH(QByteArray, readme);
    QFETCH(QString, title);
    QFETCH(QString, description);
    QFETCH(bool, longDescription);
    TempTree tree;
    tree.addFile(QStringLiteral("album/Readme.md"), readme);
    const QVariantHash attributes = attributesOf(tree.filePath(QStringLiteral("album")));
    QCOMPARE(attributes.value("title").toString(), title);
    QCOMPARE(attributes.value("customtitle").toBool(), !title.isEmpty());
    QCOMPARE(attributes.value("description").toString(), description);
    QCOMPARE(attributes.value("customdescr").toBool(), !description.isEmpty());
    QCOMPARE(attributes.value("longdescr").toBool(), longDescription);
    const QDateTime modified = QFileInfo(tree.filePath(QStringLiteral("album/Readme.md"))).lastModified();
    // descrVersion follows the Readme's modification time, not the folder's.
    QCOMPARE(attributes.value("descrVersion").toULongLong(), CustomAttributes::versionNumber(modified));
    // Only the value types the link carries (bool, text, 64-bit integer here).
    for (const QVariant &value : attributes)
        QVERIFY(value.userType() == QMetaType::Bool || value.userType() == QMetaType::QString ||
                value.userType() == QMetaType::LongLong);
}

void TestPreviewAttributes::withoutReadme()
{
    TempTree tree;
    tree.addDir(QStringLiteral("album"));
    const QVariantHash folder = attributesOf(tree.filePath(QStringLiteral("album")));
    // With no readme a folder's title is its name and its description the word folder; for a file
    // the description is its MIME type.
    QCOMPARE(folder.value("title").toString(), QStringLiteral("album"));
    QCOMPARE(folder.value("description").toString(), QStringLiteral("folder"));
    QCOMPARE(folder.value("customtitle").toBool(), false);
    QCOMPARE(folder.value("cover").toBool(), false);
    QCOMPARE(folder.value("preview").toBool(), false);

    const QVariantHash image =
        attributesOf(tree.addFile(QStringLiteral("a.png"), encoded(QImage(4, 4, QImage::Format_RGB32), "png")));
    QCOMPARE(image.value("title").toString(), QStringLiteral("a.png"));
    QCOMPARE(image.value("description").toString(), QStringLiteral("image/png"));
    QCOMPARE(image.value("preview").toBool(), true);
}

void TestPreviewAttributes::audioTags()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("song.mp3"), silentMp3());
    QVERIFY(tagMp3(path, QByteArray()));
    QVariantHash attributes = attributesOf(path);
    // These values are the ones tagMp3 writes into the file.
    QCOMPARE(attributes.value("title").toString(), QStringLiteral("Tag Title"));
    QCOMPARE(attributes.value("customtitle").toBool(), true);
    QCOMPARE(attributes.value("artist").toString(), QStringLiteral("Tag Artist"));
    QCOMPARE(attributes.value("album").toString(), QStringLiteral("Tag Album"));
    QCOMPARE(attributes.value("cover").toBool(), true);

    // A readme's title wins over the tag's.
    tree.addFile(QStringLiteral("song.Readme.md"), "Live version\n");
    attributes = attributesOf(path);
    QCOMPARE(attributes.value("title").toString(), QStringLiteral("Live version"));
    QCOMPARE(attributes.value("artist").toString(), QStringLiteral("Tag Artist"));
}

void TestPreviewAttributes::brokenAudioHasNoTags()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("broken.m4a"), QByteArray(3000, 'Z'));
    const QVariantHash attributes = attributesOf(path);
    // 3000 bytes that are no m4a: the title falls back to the file name and no album key is set.
    QCOMPARE(attributes.value("title").toString(), QStringLiteral("broken.m4a"));
    QVERIFY(!attributes.contains("album"));
    QVERIFY(!attributes.value("cover").toBool());
}

void TestPreviewAttributes::coverSidecar()
{
    TempTree tree;
    const QString doc = tree.addFile(QStringLiteral("paper.pdf"), "%PDF-1.4");
    QVariantHash attributes = attributesOf(doc);
    QCOMPARE(attributes.value("cover").toBool(), false);
    QCOMPARE(attributes.value("preview").toBool(), false);
    QVERIFY(!attributes.contains("coverImage"));

    // The sidecar's bytes are not an image; only its name beside paper.pdf counts.
    const QString cover = tree.addFile(QStringLiteral("paper.cover.jpg"), "jpeg bytes");
    attributes = attributesOf(doc);
    QCOMPARE(attributes.value("cover").toBool(), true);
    QCOMPARE(attributes.value("preview").toBool(), true);
    QCOMPARE(attributes.value("coverImage").toString(), QStringLiteral("paper.cover.jpg"));
    QCOMPARE(attributes.value("coverVersion").toULongLong(),
             CustomAttributes::versionNumber(QFileInfo(cover).lastModified()));
}

void TestPreviewAttributes::versionNumber()
{
    // "Tue Jan 2 03:04:05 2024" as UTF-16LE, MD5, halves big-endian, exclusive or.
    const QDateTime date(QDate(2024, 1, 2), QTime(3, 4, 5));
    // Checking the text first pins exactly what is hashed, so a change in date formatting shows
    // here rather than as a different number.
    QCOMPARE(date.toString(), QStringLiteral("Tue Jan 2 03:04:05 2024"));
    QCOMPARE(CustomAttributes::versionNumber(date), Q_UINT64_C(11089568095710982912));
}

void TestPreviewAttributes::listingReadsEachAudioFileOnce()
{
    TempTree tree;
    const QByteArray mp3 = silentMp3();
    constexpr int Files = 1000;
    for (int i = 0; i < Files; ++i)
        tree.addFile(QStringLiteral("music/track%1.mp3").arg(i), i % 10 ? mp3 : QByteArray("not audio"));
    const int before = CustomAttributes::tagReadCount();
    LocalResource music(tree.filePath(QStringLiteral("music")), QStringLiteral("music"), QString(), true, nullptr);
    music.refresh();
    QCOMPARE(music.childNames().size(), Files);
    const ChildAttributes listing = music.childrenAttributes();
    QCOMPARE(listing.size(), Files);
    // One tag read per file, the 100 non-audio files included, and neither childNames nor
    // childrenAttributes reads any file a second time.
    QCOMPARE(CustomAttributes::tagReadCount() - before, Files);
}

QTEST_MAIN(TestPreviewAttributes)
#include "tst_previewattributes.moc"
