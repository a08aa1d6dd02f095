#pragma once

#include "exifvaluehandle.h"

#include <QByteArray>
#include <QMap>
#include <QSysInfo>
#include <QVector>

// TIFF data held in memory, read in its own byte order. Every read is checked against the data
// with 64-bit arithmetic, so that no offset, count or sum of the two can point outside it, and the
// bytes taken by values are limited in total so that a few entries cannot multiply the memory
// a header takes.
class ExifTiffData
{
public:
    struct Entry
    {
        quint16 tag = 0;
        quint16 type = 0;
        quint32 count = 0;
        // Where the entry's 4-byte value or offset field lies.
        quint32 field = 0;
    };

    struct Directory
    {
        QVector<Entry> entries;
        quint32 next = 0;
    };

    // Bytes that values and the thumbnail may take together.
    static constexpr quint64 ValueBudget = 4 << 20;

    ExifTiffData(const QByteArray &data, QSysInfo::Endian byteOrder);

    bool readShort(quint64 offset, quint16 *value) const;
    bool readLong(quint64 offset, quint32 *value) const;
    // False when the directory's entries do not lie within the data.
    bool readDirectory(quint64 offset, Directory *directory) const;

    QMap<quint16, ExifValueHandle> readValues(const Directory &directory);
    // The value of the last entry with the tag; a null handle when there is none.
    ExifValueHandle readValue(const Directory &directory, quint16 tag);
    // A null handle for an unknown type or data that do not fit.
    ExifValueHandle readValue(const Entry &entry);
    // Empty when the range does not fit.
    QByteArray bytes(quint64 offset, quint64 size);

private:
    bool fits(quint64 offset, quint64 size) const;
    bool takeFromBudget(quint64 size);
    const uchar *at(quint64 offset) const;
    quint16 shortAt(quint64 offset) const;
    quint32 longAt(quint64 offset) const;

    const QByteArray m_data;
    const QSysInfo::Endian m_byteOrder;
    quint64 m_budget = ValueBudget;
    bool m_warnedAboutType = false;
};
