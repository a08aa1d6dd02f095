#pragma once

#include "exifvaluehandle.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QSysInfo>

class QIODevice;

// The EXIF header of a JPEG file: the tag values of the image directory, of its Exif and GPS
// sub-directories, and the embedded thumbnail. Files come from shares anyone may write to, so
// every offset and count is checked against the data: what does not fit is "no value".
class ExifHeaderReader
{
public:
    using ValueMap = QMap<quint16, ExifValueHandle>;

    enum Tag : quint16
    {
        Orientation = 274,
        XResolution = 282,
        YResolution = 283,
        ResolutionUnit = 296,
        ThumbnailOffset = 513,
        ThumbnailLength = 514,
        ExifDirectory = 34665,
        GpsDirectory = 34853,
        InteroperabilityDirectory = 40965,
    };

    ExifHeaderReader();
    // A file that cannot be opened or carries no EXIF header gives a reader without values.
    explicit ExifHeaderReader(const QString &fileName);

    // Finds the EXIF segment in a JPEG stream read from the device's current position.
    bool loadFromJpeg(QIODevice *device);
    // Parses TIFF data starting at the device's current position; offsets count from there.
    bool read(QIODevice *device);

    // From the image directory (IFD0); a null handle when the tag is absent.
    ExifValueHandle value(quint16 tag) const;

    QSysInfo::Endian byteOrder() const { return m_byteOrder; }
    ValueMap imageValues() const { return m_imageValues; }
    ValueMap exifValues() const { return m_exifValues; }
    ValueMap gpsValues() const { return m_gpsValues; }

    QByteArray thumbnail() const { return m_thumbnail; }
    ExifValueHandle thumbnailXResolution() const { return m_thumbnailXResolution; }
    ExifValueHandle thumbnailYResolution() const { return m_thumbnailYResolution; }
    ExifValueHandle thumbnailResolutionUnit() const { return m_thumbnailResolutionUnit; }
    ExifValueHandle thumbnailOrientation() const { return m_thumbnailOrientation; }

    // TIFF data past this many bytes is not read. EXIF data in a JPEG segment is below 64 KiB.
    static constexpr qint64 MaxTiffSize = 1 << 20;

private:
    void clear();
    bool parse(const QByteArray &tiff);

    QSysInfo::Endian m_byteOrder = QSysInfo::BigEndian;
    ValueMap m_imageValues;
    ValueMap m_exifValues;
    ValueMap m_gpsValues;
    QByteArray m_thumbnail;
    ExifValueHandle m_thumbnailXResolution;
    ExifValueHandle m_thumbnailYResolution;
    ExifValueHandle m_thumbnailResolutionUnit;
    ExifValueHandle m_thumbnailOrientation;
};
