/*
 * Builds JPEG and TIFF bytes by hand and feeds them to ExifHeaderReader, checking what it finds.
 * The helpers write 16- and 32-bit numbers in either byte order, JPEG segments and TIFF
 * directories. Data reaches the reader in three ways: through a file path, through loadFromJpeg on
 * a QBuffer, or through read() on raw TIFF data. The tests cover finding the orientation in many
 * segment layouts, each value type as text, the Exif, GPS and thumbnail directories, and reset
 * between loads. They also check that offsets, counts and directory links that point outside the
 * data give no value and read nothing, ending with a seeded loop of random damage.
 */
#include "exifheaderreader.h"
#include "temptree.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

namespace {

QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits); // blanks between the digits are skipped
}

// char() keeps the low 8 bits of each int, so callers may pass values such as value >> 8 directly.
QByteArray twoBytes(int first, int second)
{
    QByteArray bytes;
    bytes.append(char(first)).append(char(second));
    return bytes;
}

// High byte first: 0x1234 gives 12 34.
QByteArray be16(quint16 value)
{
    return twoBytes(value >> 8, value & 0xFF);
}

// Low byte first: 0x1234 gives 34 12.
QByteArray le16(quint16 value)
{
    return twoBytes(value & 0xFF, value >> 8);
}

QByteArray le32(quint32 value)
{
    // Low half first, each half low byte first: 0x12345678 gives 78 56 34 12.
    return le16(quint16(value & 0xFFFF)) + le16(quint16(value >> 16));
}

QByteArray segment(quint8 marker, const QByteArray &payload)
{
    // The length field counts its own 2 bytes and the payload but not the marker: a 4-byte payload
    // gives length 6.
    return twoBytes(0xFF, marker) + be16(quint16(payload.size() + 2)) + payload;
}

const QByteArray soi = hex("ffd8");
const QByteArray app0 = segment(0xE0, hex("4a46494600 0101 00 0048 0048 0000")); // "JFIF"
const QByteArray scan = hex("ffda 0008 01 0100 003f00 1234 ffd9");               // start of scan, data, end

// APP0 and the caller's segments come before a 0xDB segment and the scan, so anything passed here
// lies before the start of scan.
QByteArray jpegWith(const QByteArray &segments)
{
    return soi + app0 + segments + segment(0xDB, hex("00 01")) + scan;
}

QByteArray exifSegment(const QByteArray &tiff)
{
    // The TIFF data start 6 bytes into the payload, after "Exif" and two zero bytes;
    // randomlyDamagedHeaders finds them the same way.
    return segment(0xE1, QByteArray("Exif", 4) + QByteArray(2, '\0') + tiff);
}

QByteArray jpeg(const QByteArray &tiff)
{
    return jpegWith(exifSegment(tiff));
}

// Written by hand: orientation 6 (tag 0x0112) as one short, in both byte orders.
const QByteArray orientationII = hex("4949 2a00 08000000  0100  1201 0300 01000000 0600 0000  00000000");
// Same directory in the other byte order.
const QByteArray orientationMM = hex("4d4d 002a 00000008  0001  0112 0003 00000001 0006 0000  00000000");

// One 12-byte directory entry. value is written as 4 little-endian bytes and holds either the data
// itself or an offset counted from the start of the TIFF data.
struct Entry
{
    quint16 tag;
    quint16 type;
    quint32 count;
    quint32 value;
};

} // namespace

// Lets Entry be a column type of QTest data tables in hostileValues.
Q_DECLARE_METATYPE(Entry)

namespace {

// A little-endian directory: the entry count, the entries and the link to the next directory.
QByteArray directoryLE(const QVector<Entry> &entries, quint32 next = 0)
{
    // The count is 16 bits, followed by 12 bytes per entry and 4 for the link, so a directory
    // takes 6 + 12 * entries bytes.
    QByteArray bytes = le16(quint16(entries.size()));
    for (const Entry &entry : entries)
        bytes += le16(entry.tag) + le16(entry.type) + le32(entry.count) + le32(entry.value);
    return bytes + le32(next);
}

// Little-endian TIFF data with IFD0 at offset 8; what follows IFD0 starts at 14 + 12 * entries.
QByteArray tiffLE(const QVector<Entry> &imageEntries, quint32 next = 0, const QByteArray &tail = QByteArray())
{
    // The 8-byte header ends where IFD0 starts, so a directory of n entries ends at 14 + 12 * n.
    return hex("4949 2a00 08000000") + directoryLE(imageEntries, next) + tail;
}

// Type 3 with count 1 and value 6: in little-endian order the short fills the first two bytes of
// the value field.
const Entry orientation6{274, 3, 1, 6};

// IFD0 (orientation 6, Exif and GPS pointers) at 8, the Exif directory at 50, the GPS directory at
// 80, the thumbnail directory at 98, then a date at 176, two rationals at 196 and 204 and the
// thumbnail at 212.
QByteArray fullTiff()
{
    // Offsets add up as the comment above says: IFD0 of 3 entries ends at 50, the Exif directory
    // of 2 at 80, GPS of 1 at 98, the 6 thumbnail entries at 176. The date then takes 20 bytes and
    // each rational 8, so the 4-byte thumbnail ends at 216. The GPS entry holds 4 bytes inline, 02
    // 02 00 00, which render as "2,2,0,0".
    return hex("4949 2a00 08000000") + directoryLE({orientation6, {34665, 4, 1, 50}, {34853, 4, 1, 80}}, 98) +
           directoryLE({{36867, 2, 20, 176}, {40965, 4, 1, 0}}) + directoryLE({{0, 1, 4, 0x00000202}}) +
           directoryLE(
               {{282, 5, 1, 196}, {283, 5, 1, 204}, {296, 3, 1, 2}, {274, 3, 1, 3}, {513, 4, 1, 212}, {514, 4, 1, 4}}) +
           QByteArray("2024:01:02 03:04:05", 20) + le32(72) + le32(1) + le32(300) + le32(1) + hex("ffd8 ffd9");
}

// Any value as text, so that tables can name what they expect.
QString render(const ExifValueHandle &value)
{
    QStringList parts;
    // Numbers are joined with commas ("1,2,3"), rationals as "numerator/denominator", ASCII in
    // quotes and undefined bytes as hex in file order; any other type renders as "null".
    switch (value.type()) {
    case ExifValueHandle::Byte:
        for (quint8 byte : value.toByteVector())
            parts << QString::number(byte);
        break;
    case ExifValueHandle::Ascii:
        return '"' + value.toString() + '"';
    case ExifValueHandle::Short:
        for (quint16 number : value.toShortVector())
            parts << QString::number(number);
        break;
    case ExifValueHandle::Long:
        for (quint32 number : value.toLongVector())
            parts << QString::number(number);
        break;
    case ExifValueHandle::Rational:
        for (const auto &pair : value.toRationalVector())
            parts << QStringLiteral("%1/%2").arg(pair.first).arg(pair.second);
        break;
    case ExifValueHandle::Undefined:
        return QString::fromLatin1(value.toByteArray().toHex());
    case ExifValueHandle::SignedLong:
        for (qint32 number : value.toSignedLongVector())
            parts << QString::number(number);
        break;
    case ExifValueHandle::SignedRational:
        for (const auto &pair : value.toSignedRationalVector())
            parts << QStringLiteral("%1/%2").arg(pair.first).arg(pair.second);
        break;
    default:
        return QStringLiteral("null");
    }
    return parts.join(',');
}

// The value returned by loadFromJpeg is ignored here; callers judge by the values the reader
// holds.
ExifHeaderReader readJpeg(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    ExifHeaderReader reader;
    reader.loadFromJpeg(&buffer);
    return reader;
}

// Passes read()'s result out through ok, so hostileDirectories can compare it with the expected
// outcome.
ExifHeaderReader readTiff(const QByteArray &bytes, bool *ok)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    ExifHeaderReader reader;
    *ok = reader.read(&buffer);
    return reader;
}

} // namespace

class TestExifHeaderReader : public QObject
{
    Q_OBJECT

private slots:
    // present is separate from the value: an orientation tag that exists but is not one number
    // still counts as present and reads 0.
    void orientationFromFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<quint32>("orientation");
        QTest::addColumn<bool>("present");

        QTest::newRow("little-endian short") << jpeg(orientationII) << 6u << true;
        QTest::newRow("big-endian short") << jpeg(orientationMM) << 6u << true;
        QTest::newRow("big-endian long") << jpeg(hex("4d4d 002a 00000008  0001  0112 0004 00000001 00000008  00000000"))
                                         << 8u << true;
        QTest::newRow("byte") << jpeg(hex("4949 2a00 08000000  0100  1201 0100 01000000 03000000  00000000")) << 3u
                              << true;
        QTest::newRow("two shorts are no single value")
            << jpeg(hex("4949 2a00 08000000  0100  1201 0300 02000000 0600 0100  00000000")) << 0u << true;
        QTest::newRow("rational is no single value")
            << jpeg(tiffLE({{274, 5, 1, 26}}, 0, le32(6) + le32(1))) << 0u << true;
        QTest::newRow("EXIF right after the start") << soi + exifSegment(orientationII) + scan << 6u << true;
        QTest::newRow("stand-alone markers and fill bytes before EXIF")
            << soi + hex("ffd0 ffff ffd7") + exifSegment(orientationII) + scan << 6u << true;
        QTest::newRow("XMP segment before EXIF")
            << jpegWith(segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>") + exifSegment(orientationMM)) << 6u << true;
        QTest::newRow("no EXIF segment") << jpegWith(QByteArray()) << 0u << false;
        QTest::newRow("APP1 without Exif")
            << jpegWith(segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x/>", 33))) << 0u << false;
        // The search ends at the start of scan, so an EXIF segment placed after it is never read.
        QTest::newRow("EXIF after start of scan") << soi + scan + exifSegment(orientationII) << 0u << false;
        QTest::newRow("PNG") << hex("89504e470d0a1a0a 0000000d 49484452 00000001 00000001 0806000000 1f15c489") << 0u
                             << false;
        QTest::newRow("empty file") << QByteArray() << 0u << false;
        QTest::newRow("start marker only") << soi << 0u << false;
        // Lengths 0 and 1 cannot even cover the length field itself; parsing stops there and the
        // EXIF segment behind it is not reached.
        QTest::newRow("segment length 0") << soi + hex("ffe0 0000") + exifSegment(orientationII) << 0u << false;
        QTest::newRow("segment length 1") << soi + hex("ffe0 0001") + exifSegment(orientationII) << 0u << false;
        QTest::newRow("segment longer than the file") << soi + hex("ffe0 ffff 0000") << 0u << false;
        QTest::newRow("APP1 shorter than its header") << soi + hex("ffe1 0004 4578") << 0u << false;
        // The length 0x100 claims more bytes than the file holds, yet the TIFF data that are
        // present still give orientation 6.
        QTest::newRow("APP1 cut short") << soi + hex("ffe1 0100") + QByteArray("Exif\0\0", 6) + orientationII << 6u
                                        << true;
        QTest::newRow("APP1 cut inside the directory")
            << soi + hex("ffe1 0100") + QByteArray("Exif\0\0", 6) + orientationII.left(16) << 0u << false;
        QTest::newRow("garbage instead of a marker") << soi + hex("0000") + exifSegment(orientationII) << 0u << false;
        // 4096 fill bytes without any marker must end the search, not loop forever or find a
        // value.
        QTest::newRow("fill bytes to the end") << soi + QByteArray(4096, char(0xFF)) << 0u << false;
    }

    void orientationFromFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(quint32, orientation);
        QFETCH(bool, present);
        TempTree tree;
        const ExifHeaderReader reader(tree.addFile("photo.jpg", file));
        // The value is read back through the file path rather than a buffer.
        QCOMPARE(reader.value(ExifHeaderReader::Orientation).toLong(), orientation);
        QCOMPARE(!reader.value(ExifHeaderReader::Orientation).isNull(), present);
    }

    void missingFileHasNoValues()
    {
        TempTree tree;
        const ExifHeaderReader reader(tree.filePath("absent.jpg"));
        QVERIFY(reader.imageValues().isEmpty());
        // A missing file is not an error here; it just gives no values and orientation 0.
        QCOMPARE(reader.value(ExifHeaderReader::Orientation).toLong(), 0u);
    }

    // The buffer is positioned past 4 junk bytes, so the IFD0 offset of 8 only finds the directory
    // if it is counted from where the TIFF data start.
    void offsetsCountFromTheDevicePosition()
    {
        QBuffer buffer;
        buffer.setData("junk" + orientationMM);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(4);
        ExifHeaderReader reader;
        QVERIFY(reader.read(&buffer));
        QCOMPARE(reader.byteOrder(), QSysInfo::BigEndian);
        QCOMPARE(reader.value(ExifHeaderReader::Orientation).toLong(), 6u);
    }

    void valueTypes_data()
    {
        // asLong is what toLong gives: nonzero only for the single long and the single signed
        // long, which reads as its unsigned bit pattern, 4294967291 for -5.
        QTest::addColumn<quint16>("tag");
        QTest::addColumn<quint16>("type");
        QTest::addColumn<quint32>("count");
        QTest::addColumn<QString>("value");
        QTest::addColumn<quint32>("asLong");

        QTest::newRow("bytes inline") << quint16(1) << quint16(1) << 3u << "1,2,3" << 0u;
        QTest::newRow("ascii of 4 bytes inline") << quint16(2) << quint16(2) << 4u << "\"abc\"" << 0u;
        QTest::newRow("ascii at an offset") << quint16(3) << quint16(2) << 10u << "\"Canon EOS\"" << 0u;
        // The shorts are stored as 0201 0403 ffff in little-endian order, which gives 0x0102 =
        // 258, 0x0304 = 772 and 65535.
        QTest::newRow("shorts at an offset") << quint16(4) << quint16(3) << 3u << "258,772,65535" << 0u;
        QTest::newRow("longs at an offset") << quint16(5) << quint16(4) << 2u << "1,4294967294" << 0u;
        QTest::newRow("rational") << quint16(6) << quint16(5) << 1u << "72/1" << 0u;
        // The undefined bytes are rendered in the order they stand in the file, not swapped for
        // byte order.
        QTest::newRow("undefined inline in file order") << quint16(7) << quint16(7) << 4u << "30323330" << 0u;
        QTest::newRow("signed long inline") << quint16(8) << quint16(9) << 1u << "-5" << 4294967291u;
        QTest::newRow("signed rational") << quint16(9) << quint16(10) << 1u << "-1/3" << 0u;
        QTest::newRow("two shorts inline") << quint16(11) << quint16(3) << 2u << "7,8" << 0u;
        QTest::newRow("one long inline") << quint16(12) << quint16(4) << 1u << "305419896" << 305419896u;
        QTest::newRow("empty ascii") << quint16(13) << quint16(2) << 0u << "\"\"" << 0u;
        // Type 11 is unknown here: the entry is dropped, so tag 10 reads as null, just like an
        // absent tag.
        QTest::newRow("unknown type") << quint16(10) << quint16(0) << 0u << "null" << 0u;
        QTest::newRow("absent tag") << quint16(99) << quint16(0) << 0u << "null" << 0u;
    }

    void valueTypes()
    {
        QFETCH(quint16, tag);
        QFETCH(quint16, type);
        QFETCH(quint32, count);
        QFETCH(QString, value);
        QFETCH(quint32, asLong);

        // 13 entries: the data after IFD0 start at 14 + 156 = 170.
        const QByteArray tiff = tiffLE({{1, 1, 3, 0x00030201},
                                        {2, 2, 4, 0x00636261},
                                        {3, 2, 10, 170},
                                        {4, 3, 3, 180},
                                        {5, 4, 2, 186},
                                        {6, 5, 1, 194},
                                        {7, 7, 4, 0x30333230},
                                        {8, 9, 1, 0xFFFFFFFB},
                                        {9, 10, 1, 202},
                                        {10, 11, 1, 0},
                                        {11, 3, 2, 0x00080007},
                                        {12, 4, 1, 0x12345678},
                                        {13, 2, 0, 0}},
                                       0,
                                       QByteArray("Canon EOS", 10) + hex("0201 0403 ffff") + le32(1) +
                                           le32(0xFFFFFFFE) + le32(72) + le32(1) + le32(quint32(-1)) + le32(3));
        // 170 plus 40 bytes of tail: 10 of text, 6 of shorts, 8 of longs and 8 for each of the two
        // rationals, matching the offsets 180, 186, 194 and 202 used above.
        QCOMPARE(tiff.size(), 210);
        // The unknown-type entry logs this warning once; the test fails if it does not appear.
        QTest::ignoreMessage(QtWarningMsg, "Invalid Ifd Type");
        const ExifHeaderReader reader = readJpeg(jpeg(tiff));
        const ExifValueHandle handle = reader.value(tag);
        QCOMPARE(handle.type(), type);
        QCOMPARE(handle.count(), count);
        QCOMPARE(render(handle), value);
        QCOMPARE(handle.toLong(), asLong);
        // 12 of the 13 entries survive; only the unknown type is dropped.
        QCOMPARE(reader.imageValues().size(), 12);
    }

    void directoriesAndThumbnail()
    {
        const QByteArray tiff = fullTiff();
        QCOMPARE(tiff.size(), 216);
        const ExifHeaderReader reader = readJpeg(jpeg(tiff));

        QCOMPARE(reader.byteOrder(), QSysInfo::LittleEndian);
        QCOMPARE(reader.value(ExifHeaderReader::Orientation).toLong(), 6u);
        // Only IFD0's tags are image values; the two pointers are kept beside the orientation.
        QCOMPARE(reader.imageValues().keys(), (QList<quint16>{274, 34665, 34853}));
        // A tag of the Exif directory only is not an image value.
        QVERIFY(reader.value(36867).isNull());
        // The Exif directory's second entry is not kept among its values; only 36867 is.
        QCOMPARE(reader.exifValues().keys(), QList<quint16>{36867});
        QCOMPARE(reader.exifValues().value(36867).toString(), QStringLiteral("2024:01:02 03:04:05"));
        QCOMPARE(reader.gpsValues().keys(), QList<quint16>{0});
        QCOMPARE(render(reader.gpsValues().value(0)), QStringLiteral("2,2,0,0"));

        QCOMPARE(reader.thumbnail(), hex("ffd8 ffd9"));
        QCOMPARE(render(reader.thumbnailXResolution()), QStringLiteral("72/1"));
        QCOMPARE(render(reader.thumbnailYResolution()), QStringLiteral("300/1"));
        QCOMPARE(reader.thumbnailResolutionUnit().toLong(), 2u);
        // The thumbnail's orientation 3 comes from its own directory and differs from the image's
        // 6.
        QCOMPARE(reader.thumbnailOrientation().toLong(), 3u);
    }

    // The second load has no Exif directory or thumbnail, so values from the first load must not
    // remain.
    void readingAgainStartsAfresh()
    {
        QBuffer full;
        full.setData(jpeg(fullTiff()));
        full.open(QIODevice::ReadOnly);
        ExifHeaderReader reader;
        QVERIFY(reader.loadFromJpeg(&full));
        QBuffer other;
        other.setData(jpeg(orientationMM));
        other.open(QIODevice::ReadOnly);
        QVERIFY(reader.loadFromJpeg(&other));
        QCOMPARE(reader.byteOrder(), QSysInfo::BigEndian);
        QVERIFY(reader.exifValues().isEmpty());
        QVERIFY(reader.thumbnail().isEmpty());
        QVERIFY(reader.thumbnailOrientation().isNull());
    }

    // One hostile entry beside a sound one: the hostile one has no value, the sound one still reads.
    void hostileValues_data()
    {
        QTest::addColumn<Entry>("entry");
        // 38 = 14 + 12 * 2: the 8-byte header and a directory of two entries with its count and
        // link.
        const quint32 size = 38; // the TIFF data: header and a directory of two entries
        QTest::newRow("offset past the data") << Entry{0x1234, 3, 10, 0xFFFFFF00};
        // 5 bytes from 34 would end at 39, one past the 38 bytes of data.
        QTest::newRow("one byte past the end") << Entry{0x1234, 1, 5, size - 4};
        QTest::newRow("count near 2^32") << Entry{0x1234, 4, 0xFFFFFFFF, 8};
        QTest::newRow("ascii count near 2^32") << Entry{0x1234, 2, 0xFFFFFFFF, 8};
        // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look inside the data if the sum were
        // taken unchecked.
        QTest::newRow("offset plus size wraps") << Entry{0x1234, 1, 0x20, 0xFFFFFFF0};
        // 8 bytes each times 0x20000000 is 2^32, which wraps to 0 in 32 bits.
        QTest::newRow("rational size wraps to 0") << Entry{0x1234, 5, 0x20000000, 8};
        QTest::newRow("signed rational size wraps to 0") << Entry{0x1234, 10, 0x20000000, 8};
        // 2 * 0x80000001 wraps to 2 and 4 * 0x40000001 to 4, sizes that would fit if the product
        // were not checked.
        QTest::newRow("short size wraps to 2") << Entry{0x1234, 3, 0x80000001, 8};
        QTest::newRow("long size wraps to 4") << Entry{0x1234, 4, 0x40000001, 8};
        // Offset 38 is exactly the end, so not one byte of the rational is there.
        QTest::newRow("rational at the very end") << Entry{0x1234, 5, 1, size};
    }

    void hostileValues()
    {
        QFETCH(Entry, entry);
        const QByteArray tiff = tiffLE({orientation6, entry});
        // Guards the arithmetic the rows rely on: any other size would shift the row offsets that
        // point at the end.
        QCOMPARE(tiff.size(), 38);
        const ExifHeaderReader reader = readJpeg(jpeg(tiff));
        QVERIFY(reader.value(0x1234).isNull());
        QCOMPARE(reader.value(ExifHeaderReader::Orientation).toLong(), 6u);
    }

    void hostileDirectories_data()
    {
        QTest::addColumn<QByteArray>("tiff");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("imageValues");
        QTest::addColumn<int>("exifValues");
        QTest::addColumn<int>("gpsValues");
        QTest::addColumn<int>("thumbnailSize");

        const QByteArray exifDirectory = directoryLE({{36867, 2, 1, 0}});
        // The Exif and GPS pointers both name 50; the Exif directory is read once and GPS stays
        // empty, the same case as the row named for it below.
        QTest::newRow("sound") << tiffLE({orientation6, {34665, 4, 1, 50}, {34853, 4, 1, 50}}, 0, exifDirectory) << true
                               << 3 << 1 << 0 << 0;
        QTest::newRow("unknown byte order") << hex("5858 2a00 08000000 0000 00000000") << false << 0 << 0 << 0 << 0;
        QTest::newRow("identifier not 42") << hex("4949 2b00 08000000 0000 00000000") << false << 0 << 0 << 0 << 0;
        QTest::newRow("header cut short") << hex("4949 2a00 0800") << false << 0 << 0 << 0 << 0;
        QTest::newRow("IFD0 past the data") << hex("4949 2a00 ffffff7f") << false << 0 << 0 << 0 << 0;
        QTest::newRow("IFD0 offset wraps") << hex("4949 2a00 ffffffff") << false << 0 << 0 << 0 << 0;
        // The count claims 0xffff entries where only one follows, so the whole read fails.
        QTest::newRow("entry count past the data")
            << hex("4949 2a00 08000000 ffff 1201 0300 01000000 0600 0000") << false << 0 << 0 << 0 << 0;
        // The 4-byte link after IFD0 is missing, yet the read succeeds and keeps the one entry.
        QTest::newRow("IFD0 without its next link")
            << hex("4949 2a00 08000000 0100 1201 0300 01000000 0600 0000") << true << 1 << 0 << 0 << 0;
        // A pointer back to IFD0 is not read again as the Exif directory; the pointer still counts
        // as an image value.
        QTest::newRow("Exif directory is IFD0") << tiffLE({orientation6, {34665, 4, 1, 8}}) << true << 2 << 0 << 0 << 0;
        QTest::newRow("GPS directory is the Exif directory")
            << tiffLE({orientation6, {34665, 4, 1, 50}, {34853, 4, 1, 50}}, 0, exifDirectory) << true << 3 << 1 << 0
            << 0;
        QTest::newRow("Exif directory past the data")
            << tiffLE({orientation6, {34665, 4, 1, 0xFFFFFFF0}}) << true << 2 << 0 << 0 << 0;
        // A pointer stored as a short is not followed, though a directory does lie at 38.
        QTest::newRow("Exif pointer as a short")
            << tiffLE({orientation6, {34665, 3, 1, 38}}, 0, exifDirectory) << true << 2 << 0 << 0 << 0;
        QTest::newRow("thumbnail directory is IFD0") << tiffLE({orientation6}, 8) << true << 1 << 0 << 0 << 0;
        QTest::newRow("thumbnail directory past the data")
            << tiffLE({orientation6}, 0xFFFFFFFC) << true << 1 << 0 << 0 << 0;

        // IFD0 at 8, the thumbnail directory at 26, the thumbnail's 4 bytes at 56.
        auto withThumbnail = [](quint32 offset, quint32 length) {
            return tiffLE({orientation6}, 26, directoryLE({{513, 4, 1, offset}, {514, 4, 1, length}})) +
                   hex("ffd8 ffd9");
        };
        QTest::newRow("thumbnail") << withThumbnail(56, 4) << true << 1 << 0 << 0 << 4;
        QTest::newRow("thumbnail past the data") << withThumbnail(0xFFFFFF00, 4) << true << 1 << 0 << 0 << 0;
        // 56 + 5 = 61, one past the 60 bytes of data.
        QTest::newRow("thumbnail one byte too long") << withThumbnail(56, 5) << true << 1 << 0 << 0 << 0;
        QTest::newRow("thumbnail length near 2^32") << withThumbnail(8, 0xFFFFFFFF) << true << 1 << 0 << 0 << 0;
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        QTest::newRow("thumbnail offset plus length wraps")
            << withThumbnail(0xFFFFFFF0, 0x20) << true << 1 << 0 << 0 << 0;
    }

    void hostileDirectories()
    {
        QFETCH(QByteArray, tiff);
        QFETCH(bool, ok);
        QFETCH(int, imageValues);
        QFETCH(int, exifValues);
        QFETCH(int, gpsValues);
        QFETCH(int, thumbnailSize);

        bool read = false;
        const ExifHeaderReader reader = readTiff(tiff, &read);
        QCOMPARE(read, ok);
        QCOMPARE(reader.imageValues().size(), imageValues);
        QCOMPARE(reader.exifValues().size(), exifValues);
        QCOMPARE(reader.gpsValues().size(), gpsValues);
        QCOMPARE(reader.thumbnail().size(), thumbnailSize);
        // The same data inside a JPEG give the same.
        QCOMPARE(readJpeg(jpeg(tiff)).imageValues().size(), imageValues);
    }

    // Many entries that all point at the same large block must not multiply the memory taken.
    void valueBytesAreBounded()
    {
        const int entries = 2000;
        // 14 + 12 * 2000 = 24014, the first byte after IFD0, where the one shared block starts.
        const quint32 blockOffset = 14 + 12 * entries;
        const quint32 blockSize = 60000;
        QVector<Entry> directory;
        for (int i = 0; i < entries; ++i)
            directory.append(Entry{quint16(1000 + i), 7, blockSize, blockOffset});
        QBuffer buffer;
        buffer.setData(tiffLE(directory, 0, QByteArray(int(blockSize), 'x')));
        buffer.open(QIODevice::ReadOnly);
        ExifHeaderReader reader;
        QVERIFY(reader.read(&buffer));
        qint64 total = 0;
        for (const ExifValueHandle &value : reader.imageValues())
            total += value.toByteArray().size();
        QVERIFY(total > 0);
        // 2000 entries of 60000 bytes would be 120,000,000 bytes if each took its own copy; the
        // limit is 4 << 20 = 4,194,304.
        QVERIFY(total <= 4 << 20);
    }

    // Random damage to a sound header: whatever comes out, reading ends and nothing breaks.
    void randomlyDamagedHeaders()
    {
        // Turns off the reader's warnings for the loop, which would otherwise print thousands of
        // lines; the rules are reset at the end.
        QLoggingCategory::setFilterRules(QStringLiteral("kestrom.resources.warning=false"));
        const QByteArray sound = jpeg(fullTiff());
        // "Exif" plus its two zero bytes: damage falls only on the TIFF data, never on the JPEG
        // markers before them.
        const int tiffStart = sound.indexOf("Exif") + 6;
        // A fixed seed makes every run damage the same bytes, so a failing round can be
        // reproduced.
        QRandomGenerator random(20261212);
        for (int round = 0; round < 5000; ++round) {
            QByteArray damaged = sound;
            // Between 1 and 6 changes per round, since bounded(6) gives 0 to 5.
            const int changes = 1 + int(random.bounded(6));
            for (int i = 0; i < changes; ++i) {
                const int position = tiffStart + int(random.bounded(quint32(damaged.size() - tiffStart)));
                switch (random.bounded(3)) {
                case 0:
                    damaged[position] = char(random.bounded(256));
                    break;
                case 1: // a count or an offset near the top of the range
                    damaged.replace(position, 4, le32(0xFFFFFFFF - random.bounded(64)));
                    break;
                default: // an offset that points back into the data
                    // An offset below 216, the size of the sound TIFF data, so it points back into
                    // what the reader has.
                    damaged.replace(position, 4, le32(random.bounded(quint32(fullTiff().size()))));
                    break;
                }
            }
            // About one round in eight also cuts the data to a random shorter length.
            if (random.bounded(8) == 0)
                damaged.truncate(int(random.bounded(quint32(damaged.size()))));
            const ExifHeaderReader reader = readJpeg(damaged);
            // Rendering each value makes the reader's data be read in full, not just counted.
            for (const auto &map : {reader.imageValues(), reader.exifValues(), reader.gpsValues()}) {
                for (const ExifValueHandle &value : map)
                    render(value);
            }
            // A thumbnail can only be cut from the data, so it can never be longer than them.
            QVERIFY(reader.thumbnail().size() <= damaged.size());
        }
        QLoggingCategory::setFilterRules(QString());
    }
};

QTEST_GUILESS_MAIN(TestExifHeaderReader)
#include "tst_exifheaderreader.moc"
