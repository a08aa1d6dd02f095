/*
 * Extracts EXIF data from a JPEG, or from a raw TIFF block, into per-directory value maps and a
 * thumbnail. loadFromJpeg walks the JPEG markers until it reaches an APP1 segment marked "Exif",
 * then passes the TIFF data behind it to parse. parse sets the byte order, reads the main
 * directory, follows the Exif and GPS pointers, and takes the thumbnail from the next directory.
 * Each load starts with clear(), so values from an earlier file never mix with new ones.
 */
#include "exifheaderreader.h"

#include "beneathopener.h"
#include "exiftiffdata.h"

#include <QFile>
#include <QSet>

namespace {

// A JPEG's EXIF segment comes among the first few; this bounds the walk through a hostile file.
const int MaxJpegMarkers = 1024;
// Bounds a run of 0xFF fill bytes before a marker code.
const int MaxFillBytes = 1024;

bool readByte(QIODevice *device, quint8 *byte)
{
    char c;
    if (!device->getChar(&c))
        return false;
    *byte = quint8(c);
    return true;
}

bool readBigEndian16(QIODevice *device, quint16 *value)
{
    quint8 high;
    quint8 low;
    if (!readByte(device, &high) || !readByte(device, &low))
        return false;
    *value = quint16(high << 8 | low);
    return true;
}

} // namespace

ExifHeaderReader::ExifHeaderReader() = default;

ExifHeaderReader::ExifHeaderReader(const QString &fileName)
{
    // Regular files only: a FIFO would hold the reader up for ever.
    QFile file;
    // When the file cannot be opened, the reader stays empty.
    if (BeneathOpener().openFile(file, fileName, QIODevice::ReadOnly))
        loadFromJpeg(&file);
}

bool ExifHeaderReader::loadFromJpeg(QIODevice *device)
{
    clear();
    quint8 first;
    quint8 second;
    // A JPEG must begin with the start-of-image bytes FF D8.
    if (!readByte(device, &first) || !readByte(device, &second) || first != 0xFF || second != 0xD8)
        return false;

    for (int markers = 0; markers < MaxJpegMarkers; ++markers) {
        quint8 byte;
        if (!readByte(device, &byte) || byte != 0xFF)
            return false;
        int fill = 0;
        while (byte == 0xFF) {
            if (++fill > MaxFillBytes || !readByte(device, &byte))
                return false;
        }
        const quint8 marker = byte;
        // Start of scan and end of image: no EXIF segment comes after them.
        if (marker == 0xDA || marker == 0xD9)
            return false;
        // Markers that stand alone, without a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;

        quint16 length;
        if (!readBigEndian16(device, &length) || length < 2)
            return false;
        // The length field counts its own two bytes, so a length below 2 cannot be valid.
        const qint64 payloadSize = length - 2;
        if (marker == 0xE1) {
            const QByteArray payload = device->read(payloadSize);
            // Other APP1 segments (XMP, say) may come before the EXIF one.
            if (payload.startsWith("Exif"))
                return parse(payload.mid(6));
            // A short non-EXIF segment means the file ended, so the walk stops instead of reading
            // on.
            if (payload.size() < payloadSize)
                return false;
        } else if (device->skip(payloadSize) != payloadSize) {
            return false;
        }
    }
    return false;
}

bool ExifHeaderReader::read(QIODevice *device)
{
    clear();
    // Expects bare TIFF data with no JPEG wrapper, and reads at most MaxTiffSize bytes of it.
    return parse(device->read(MaxTiffSize));
}

ExifValueHandle ExifHeaderReader::value(quint16 tag) const
{
    return m_imageValues.value(tag);
}

void ExifHeaderReader::clear()
{
    *this = ExifHeaderReader();
}

bool ExifHeaderReader::parse(const QByteArray &tiff)
{
    if (tiff.startsWith("II"))
        m_byteOrder = QSysInfo::LittleEndian;
    else if (tiff.startsWith("MM"))
        m_byteOrder = QSysInfo::BigEndian;
    else
        return false;

    ExifTiffData data(tiff, m_byteOrder);
    quint16 identifier;
    quint32 imageDirectoryOffset;
    // After the byte-order mark, offset 2 must hold 42 and offset 4 holds the main directory's
    // offset.
    if (!data.readShort(2, &identifier) || identifier != 42 || !data.readLong(4, &imageDirectoryOffset))
        return false;

    // Each directory is read once: an offset that leads back to one already read gives nothing.
    QSet<quint32> seen{imageDirectoryOffset};
    ExifTiffData::Directory image;
    if (!data.readDirectory(imageDirectoryOffset, &image))
        return false;
    m_imageValues = data.readValues(image);

    // A pointer counts only when it is a single Long. An absent or malformed pointer, or one
    // already followed, gives an empty map.
    auto subDirectory = [&](quint16 tag) {
        const ExifValueHandle pointer = m_imageValues.value(tag);
        ExifTiffData::Directory directory;
        if (pointer.type() != ExifValueHandle::Long || pointer.count() != 1)
            return ValueMap();
        const quint32 offset = pointer.toLong();
        if (seen.contains(offset))
            return ValueMap();
        seen.insert(offset);
        if (!data.readDirectory(offset, &directory))
            return ValueMap();
        return data.readValues(directory);
    };
    m_exifValues = subDirectory(ExifDirectory);
    m_gpsValues = subDirectory(GpsDirectory);
    // The interoperability pointer is an offset inside the file, not a value for callers, so it is
    // dropped.
    m_exifValues.remove(InteroperabilityDirectory);

    ExifTiffData::Directory thumbnailDirectory;
    // A missing or looping thumbnail directory still returns true, because the main values are
    // already read.
    if (image.next == 0 || seen.contains(image.next) || !data.readDirectory(image.next, &thumbnailDirectory))
        return true;
    const ExifValueHandle offset = data.readValue(thumbnailDirectory, ThumbnailOffset);
    const ExifValueHandle length = data.readValue(thumbnailDirectory, ThumbnailLength);
    // The thumbnail and its resolution and orientation values are taken only when both the offset
    // and the length are single Longs.
    if (offset.type() == ExifValueHandle::Long && offset.count() == 1 && length.type() == ExifValueHandle::Long &&
        length.count() == 1) {
        m_thumbnail = data.bytes(offset.toLong(), length.toLong());
        m_thumbnailXResolution = data.readValue(thumbnailDirectory, XResolution);
        m_thumbnailYResolution = data.readValue(thumbnailDirectory, YResolution);
        m_thumbnailResolutionUnit = data.readValue(thumbnailDirectory, ResolutionUnit);
        m_thumbnailOrientation = data.readValue(thumbnailDirectory, Orientation);
    }
    return true;
}
