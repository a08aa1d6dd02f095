/*
 * Checks the previews an item answers with when opened with a query: icons (getIcon=N), resize,
 * cover, poster and preview crops, sidecar and embedded audio covers, a colors file turned into
 * CSS, and readme text. request() opens an instance of a name in one shared folder with the query
 * and reads back its whole content, its content type and whether the answer was rendered into
 * memory, marked by the bytesToCache attribute. requestImage() decodes that content only when it
 * came from memory with the expected type. Pictures are built from colour regions, so size, crop
 * centre, turning and mirroring show as which colour sits where. Input that cannot be rendered
 * must come back as the file's own bytes.
 */
#include "imageloader.h"
#include "localresource.h"
#include "previewfixtures.h"
#include "resourcesinit.h"
#include "temptree.h"

#include <QImageReader>
#include <QtTest>

#include <memory>

using namespace PreviewFixtures;

// Previews rendered by a query on an item: what the file worker would serve.
class TestPreview : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void orientationTurnsUpright_data();
    void orientationTurnsUpright();
    void posterOfTurnedPicture_data();
    void posterOfTurnedPicture();
    void iconOfImageFitsSize();
    void smallImageServedUnscaled();
    void resizeGivesJpeg();
    void crops_data();
    void crops();
    void sidecarCover_data();
    void sidecarCover();
    void audioCover_data();
    void audioCover();
    void audioWithoutPictureGivesMimeIcon();
    void colorsFileToCss();
    void textRequests_data();
    void textRequests();
    void brokenInputServedAsIs_data();
    void brokenInputServedAsIs();
    void unknownQueryLeavesItem();

private:
    // What a request returned; a default Served, with no bytes and an empty type, means the item
    // could not be opened.
    struct Served
    {
        QByteArray bytes;
        QString contentType;
        // True when the item carries bytesToCache, that is, when the answer was rendered rather
        // than read from the file.
        bool fromMemory = false;
    };
    Served request(const QString &name, const QString &query);
    QImage requestImage(const QString &name, const QString &query, const char *contentType);

    std::unique_ptr<TempTree> m_tree;
    // One share for the whole run: files from every test pile up in it, so each test adds names of
    // its own.
    std::unique_ptr<LocalResource> m_share;
};

namespace {

// The four colours differ by well over 60 in at least one channel, so near() tells any two apart
// after JPEG loss.
const QColor Red(220, 30, 30);
const QColor Green(30, 200, 30);
const QColor Blue(30, 30, 220);
const QColor Yellow(230, 220, 30);

// A different colour in each quarter: any turn or mirror shows.
QImage uprightPattern(int width = 64, int height = 32)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            // Top quarters are red then green, bottom ones blue then yellow; the checks below
            // sample one point in each.
            image.setPixelColor(x, y, bottom ? (right ? Yellow : Blue) : (right ? Green : Red));
        }
    }
    return image;
}

// How a camera stores the upright picture for each orientation value: stored(x, y) is
// upright(f(x, y)), written out per value from the meaning of its 0th row and column.
QImage storedFor(const QImage &upright, int orientation)
{
    const int w = upright.width();
    const int h = upright.height();
    // Values 5 to 8 swap the axes, so a 64×32 upright is stored 32×64.
    const bool quarter = orientation >= 5;
    QImage stored(quarter ? h : w, quarter ? w : h, QImage::Format_RGB32);
    for (int y = 0; y < stored.height(); ++y) {
        for (int x = 0; x < stored.width(); ++x) {
            QPoint from(x, y);
            switch (orientation) {
            case 2:
                from = QPoint(w - 1 - x, y);
                break;
            case 3:
                from = QPoint(w - 1 - x, h - 1 - y);
                break;
            case 4:
                from = QPoint(x, h - 1 - y);
                break;
            case 5:
                from = QPoint(y, x);
                break;
            case 6:
                // For a 64×32 upright, stored (0,0) takes upright (63,0): the upright's right
                // column becomes the stored top row.
                from = QPoint(w - 1 - y, x);
                break;
            case 7:
                from = QPoint(w - 1 - y, h - 1 - x);
                break;
            case 8:
                from = QPoint(y, h - 1 - x);
                break;
            // Value 1, and any value outside 2 to 8, stores the picture as it is.
            default:
                break;
            }
            stored.setPixelColor(x, y, upright.pixelColor(from));
        }
    }
    return stored;
}

bool near(const QColor &a, const QColor &b)
{
    // Each channel within 60 of the other, loose enough for JPEG and scaling blur at the sampled
    // points.
    return qAbs(a.red() - b.red()) < 60 && qAbs(a.green() - b.green()) < 60 && qAbs(a.blue() - b.blue()) < 60;
}

QImage solid(int width, int height, const QColor &color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

} // namespace

void TestPreview::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    initKestromResources();
    m_tree.reset(new TempTree);
    m_tree->addDir(QStringLiteral("share"));
    m_share.reset(new LocalResource(m_tree->filePath(QStringLiteral("share")), QStringLiteral("share"), QString(), true,
                                    nullptr));
}

TestPreview::Served TestPreview::request(const QString &name, const QString &query)
{
    // The query goes straight to openInstance, which picks the rendering.
    std::unique_ptr<CloudResource> item(m_share->openInstance({name}, query, false));
    Served served;
    if (!item)
        return served;
    const AttributeMap attributes = item->attributes();
    served.fromMemory = attributes.contains(QStringLiteral("bytesToCache"));
    served.contentType = item->contentType();
    // The memory backend's handle is 0, a file's positive; failure is -1.
    if (item->open(QIODevice::ReadOnly) >= 0) {
        // readAt from 0 with the full size takes the whole answer in one read.
        served.bytes = item->readAt(0, item->size());
        item->close();
    }
    return served;
}

QImage TestPreview::requestImage(const QString &name, const QString &query, const char *contentType)
{
    const Served served = request(name, query);
    // A file served as is, or one with the wrong type, yields a null image, so the test fails on
    // its size check.
    if (!served.fromMemory || served.contentType != QLatin1String(contentType))
        return QImage();
    return QImage::fromData(served.bytes);
}

void TestPreview::orientationTurnsUpright_data()
{
    QTest::addColumn<int>("orientation");
    for (int o = 1; o <= 8; ++o)
        QTest::addRow("orientation %d", o) << o;
}

void TestPreview::orientationTurnsUpright()
{
    QFETCH(int, orientation);
    const QString name = QStringLiteral("turned%1.jpg").arg(orientation);
    m_tree->addFile(QStringLiteral("share/") + name,
                    jpegWithOrientation(storedFor(uprightPattern(), orientation), orientation));
    // getIcon=32 on a 64×32 upright gives 32×16 however it was stored, which shows the orientation
    // was applied before scaling.
    const QImage icon = requestImage(name, QStringLiteral("getIcon=32"), "image/png");
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.size(), QSize(32, 16));
    // The sampled points are the centres of the four 16×8 quarters.
    QVERIFY(near(icon.pixelColor(8, 4), Red));
    QVERIFY(near(icon.pixelColor(24, 4), Green));
    QVERIFY(near(icon.pixelColor(8, 12), Blue));
    QVERIFY(near(icon.pixelColor(24, 12), Yellow));
}

void TestPreview::posterOfTurnedPicture_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("upright");
    // The poster's own shape, so the crop is the whole picture: larger than the poster is
    // decoded at a reduced size, smaller is decoded whole and enlarged.
    for (int o = 1; o <= 8; ++o) {
        // 1300/680 and 400/209 are both about 1.91, the ratio of 1200 to 628.
        QTest::addRow("orientation %d, reduced", o) << o << QSize(1300, 680);
        QTest::addRow("orientation %d, enlarged", o) << o << QSize(400, 209);
    }
}

void TestPreview::posterOfTurnedPicture()
{
    QFETCH(int, orientation);
    QFETCH(QSize, upright);
    const QString name = QStringLiteral("poster%1x%2-%3.jpg").arg(upright.width()).arg(upright.height()).arg(orientation);
    m_tree->addFile(QStringLiteral("share/") + name,
                    jpegWithOrientation(storedFor(uprightPattern(upright.width(), upright.height()), orientation),
                                        orientation));
    const QImage poster = requestImage(name, QStringLiteral("poster"), "image/jpeg");
    // The samples sit at the quarter centres: 1200 / 4 = 300 and 628 / 4 = 157.
    QCOMPARE(poster.size(), QSize(1200, 628));
    QVERIFY(near(poster.pixelColor(300, 157), Red));
    QVERIFY(near(poster.pixelColor(900, 157), Green));
    QVERIFY(near(poster.pixelColor(300, 471), Blue));
    QVERIFY(near(poster.pixelColor(900, 471), Yellow));
}

void TestPreview::iconOfImageFitsSize()
{
    m_tree->addFile(QStringLiteral("share/tall.png"), encoded(solid(100, 400, Blue), "png"));
    const QImage icon = requestImage(QStringLiteral("tall.png"), QStringLiteral("getIcon=64"), "image/png");
    // 100×400 fitted into 64: the long side becomes 64 and the short one 100 × 64 / 400 = 16.
    QCOMPARE(icon.size(), QSize(16, 64));
}

void TestPreview::smallImageServedUnscaled()
{
    const QByteArray png = encoded(solid(40, 300, Green), "png");
    m_tree->addFile(QStringLiteral("share/narrow.png"), png);
    const Served served = request(QStringLiteral("narrow.png"), QStringLiteral("getIcon=64"));
    // Although taller than 64, this picture comes back byte for byte as the original PNG, not
    // rendered.
    QVERIFY(!served.fromMemory);
    QCOMPARE(served.contentType, QStringLiteral("image/png"));
    QCOMPARE(served.bytes, png);
}

void TestPreview::resizeGivesJpeg()
{
    m_tree->addFile(QStringLiteral("share/wide.jpg"), encoded(solid(400, 200, Red), "jpeg"));
    const QImage image =
        requestImage(QStringLiteral("wide.jpg"), QStringLiteral("resize&width=100&height=100"), "image/jpg");
    // 400×200 fitted into a 100×100 box keeps its shape: 100×50.
    QCOMPARE(image.size(), QSize(100, 50));
    // Without a number nothing is scaled.
    QVERIFY(!request(QStringLiteral("wide.jpg"), QStringLiteral("resize&width=x&height=100")).fromMemory);
    // getIcon without a size is not rendered either.
    QVERIFY(!request(QStringLiteral("wide.jpg"), QStringLiteral("getIcon")).fromMemory);
}

void TestPreview::crops_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QSize>("expected");
    // Only size and centre are checked: the middle of each crop must lie on the picture's vertical
    // middle line.
    QTest::newRow("cover of a large photo") << QSize(3000, 2000) << "cover" << QSize(1200, 1200);
    QTest::newRow("cover between target and twice it") << QSize(2000, 1300) << "cover" << QSize(1200, 1200);
    // 800×600 is smaller than the poster yet still gives 1200×628, so small pictures are enlarged
    // to the target.
    QTest::newRow("poster of a small picture") << QSize(800, 600) << "poster" << QSize(1200, 628);
    // A portrait preview takes the poster's 1200×628 shape too.
    QTest::newRow("preview of a portrait") << QSize(1000, 3000) << "preview" << QSize(1200, 628);
}

void TestPreview::crops()
{
    QFETCH(QSize, source);
    QFETCH(QString, query);
    QFETCH(QSize, expected);
    // Left half red, right half blue: the middle of the crop must be where the halves meet.
    QImage picture(source, QImage::Format_RGB32);
    picture.fill(Red);
    for (int y = 0; y < source.height(); ++y)
        for (int x = source.width() / 2; x < source.width(); ++x)
            picture.setPixelColor(x, y, Blue);
    const QString name = QStringLiteral("crop%1x%2.jpg").arg(source.width()).arg(source.height());
    m_tree->addFile(QStringLiteral("share/") + name, encoded(picture, "jpeg"));
    const QImage crop = requestImage(name, query, "image/jpeg");
    QCOMPARE(crop.size(), expected);
    // Points 20 pixels either side of the centre: the red and blue edge must fall between them.
    QVERIFY(near(crop.pixelColor(expected.width() / 2 - 20, expected.height() / 2), Red));
    QVERIFY(near(crop.pixelColor(expected.width() / 2 + 20, expected.height() / 2), Blue));
}

void TestPreview::sidecarCover_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("sidecar");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("document cover") << "paper.pdf"
                                    << "paper.cover.jpg"
                                    << "cover" << QSize(1200, 1200);
    QTest::newRow("folder poster") << "album"
                                   << "album/folder.jpg"
                                   << "poster" << QSize(1200, 628);
}

void TestPreview::sidecarCover()
{
    QFETCH(QString, item);
    QFETCH(QString, sidecar);
    QFETCH(QString, query);
    QFETCH(QSize, expected);
    // A name with a dot becomes a file holding PDF bytes; album exists only as the folder its
    // folder.jpg is added to.
    if (item.contains(QLatin1Char('.')))
        m_tree->addFile(QStringLiteral("share/") + item, "%PDF-1.4");
    // A 1600×1600 sidecar is larger than either target, and its yellow shows the crop came from
    // it.
    m_tree->addFile(QStringLiteral("share/") + sidecar, encoded(solid(1600, 1600, Yellow), "jpeg"));
    const QImage crop = requestImage(item, query, "image/jpeg");
    QCOMPARE(crop.size(), expected);
    QVERIFY(near(crop.pixelColor(expected.width() / 2, expected.height() / 2), Yellow));
}

void TestPreview::audioCover_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("ID3v2 APIC") << "song.mp3";
    QTest::newRow("MP4 covr") << "song.m4a";
}

void TestPreview::audioCover()
{
    QFETCH(QString, name);
    const QByteArray cover = encoded(solid(80, 40, Green), "png");
    // The m4a is written with its cover inside; the mp3 starts silent and is tagged with the cover
    // afterwards.
    const QString path = m_tree->addFile(QStringLiteral("share/") + name,
                                         name.endsWith(QLatin1String("mp3")) ? silentMp3() : mp4WithCover(cover));
    if (name.endsWith(QLatin1String("mp3")))
        QVERIFY(tagMp3(path, cover));

    // An 80×40 cover at getIcon=20 becomes 20×10.
    const QImage icon = requestImage(name, QStringLiteral("getIcon=20"), "image/png");
    QCOMPARE(icon.size(), QSize(20, 10));
    QVERIFY(near(icon.pixelColor(10, 5), Green));

    const QImage crop = requestImage(name, QStringLiteral("cover"), "image/jpeg");
    QCOMPARE(crop.size(), QSize(1200, 1200));
    QVERIFY(near(crop.pixelColor(600, 600), Green));
}

void TestPreview::audioWithoutPictureGivesMimeIcon()
{
    const QString path = m_tree->addFile(QStringLiteral("share/plain.mp3"), silentMp3());
    QVERIFY(tagMp3(path, QByteArray()));
    // With no picture in the tag, a cover request falls back to a 240×240 PNG icon for the type:
    // clear at the corners, drawn in the middle.
    const QImage icon = requestImage(QStringLiteral("plain.mp3"), QStringLiteral("cover"), "image/png");
    QCOMPARE(icon.size(), QSize(240, 240));
    QVERIFY(icon.hasAlphaChannel());
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(icon.pixel(239, 239)), 0);
    QVERIFY(qAlpha(icon.pixel(120, 120)) > 0);

    std::unique_ptr<CloudResource> item(m_share->openInstance({QStringLiteral("plain.mp3")}, "cover", false));
    // The item's custom attributes report cover as false as well.
    QCOMPARE(item->customAttributes().value(QStringLiteral("cover")), QVariant(false));
}

void TestPreview::colorsFileToCss()
{
    m_tree->addFile(QStringLiteral("share/colors"), "primary = #123456\nno equals sign here\n");
    const Served served = request(QStringLiteral("colors"), QStringLiteral("css"));
    QVERIFY(served.fromMemory);
    QCOMPARE(served.contentType, QStringLiteral("text/css"));
    // The "key = value" line becomes a tab-indented declaration inside :root; the line without "="
    // is left out.
    QCOMPARE(served.bytes, QByteArray(":root {\n\tprimary: #123456;\n}"));
}

void TestPreview::textRequests_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray readme = "Holiday\nPhotos from the coast.\n\n# Days\nmore\n";
    QTest::newRow("readme") << "readme" << readme;
    QTest::newRow("title") << "title" << QByteArray("Holiday");
    QTest::newRow("description") << "description" << QByteArray("Photos from the coast.");
}

void TestPreview::textRequests()
{
    QFETCH(QString, query);
    QFETCH(QByteArray, expected);
    m_tree->addFile(QStringLiteral("share/trip/Readme.md"), "Holiday\nPhotos from the coast.\n\n# Days\nmore\n");
    // trip is a folder whose Readme.md supplies the text: readme gives the whole file, title its
    // first line, description the line after it.
    const Served served = request(QStringLiteral("trip"), query);
    QVERIFY(served.fromMemory);
    QCOMPARE(served.contentType, QStringLiteral("text/plain; charset=UTF-8"));
    QCOMPARE(served.bytes, expected);
}

void TestPreview::brokenInputServedAsIs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // A PNG whose header declares 12000 x 12000 pixels (576 MB decoded) and holds no data.
    QByteArray huge("\x89PNG\r\n\x1a\n"
                    "\x00\x00\x00\x0dIHDR\x00\x00\x2e\xe0\x00\x00\x2e\xe0\x08\x06\x00\x00\x00\x51\x45\x8c\xf1"
                    "\x00\x00\x00\x00IDAT\x35\xaf\x06\x1e"
                    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                    57);
    QTest::newRow("huge declared png") << "huge.png" << huge;
    // The first 300 bytes of a 300×300 JPEG: a header with most of the picture missing.
    QTest::newRow("truncated jpeg") << "cut.jpg" << encoded(solid(300, 300, Red), "jpeg").left(300);
    // 5000 copies of a single byte, with no audio structure.
    QTest::newRow("garbage mp3") << "noise.mp3" << QByteArray(5000, '\x5a');
    QTest::newRow("garbage m4a") << "noise.m4a" << atom("moov", QByteArray("\xff\xff\xff\xffudta", 8));
}

void TestPreview::brokenInputServedAsIs()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    m_tree->addFile(QStringLiteral("share/") + name, content);
    const Served icon = request(name, QStringLiteral("getIcon=64"));
    // Neither rendered nor refused: the original bytes are served.
    QVERIFY(!icon.fromMemory);
    QCOMPARE(icon.bytes, content);
    // A cover request still answers with a picture: the icon of the type.
    QCOMPARE(requestImage(name, QStringLiteral("cover"), "image/png").size(), QSize(240, 240));

    if (name == QLatin1String("huge.png")) {
        QBuffer buffer(&content);
        QImageReader reader(&buffer);
        QCOMPARE(reader.size(), QSize(12000, 12000));
        // The reader reports the declared size from the header, and decodeFits rejects it for a
        // 64×64 target.
        QVERIFY(!ImageLoader::decodeFits(reader, QSize(64, 64)));
    }
}

void TestPreview::unknownQueryLeavesItem()
{
    m_tree->addFile(QStringLiteral("share/data.bin"), "payload");
    // Unknown keys and an empty part between && leave the item alone: its own bytes, not rendered.
    const Served served = request(QStringLiteral("data.bin"), QStringLiteral("foo=bar&&baz"));
    QVERIFY(!served.fromMemory);
    QCOMPARE(served.bytes, QByteArray("payload"));
}

QTEST_MAIN(TestPreview)
#include "tst_preview.moc"
