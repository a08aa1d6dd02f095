/*
 * Reads TIFF directories and tag values out of an in-memory copy of EXIF data, decoding each
 * integer in the byte order given at construction. readDirectory turns a directory's 12-byte
 * entries into Entry records that remember where their value field lies. readValue then decides
 * whether that field holds the value itself or an offset to it, checks the range, and charges the
 * size to a per-object budget before building a typed value. Every readValue and bytes call on one
 * ExifTiffData draws on that same budget, and the unknown-type warning is logged at most once per
 * object.
 */
#include "exiftiffdata.h"

#include "exifvalueprivate_p.h"

#include <QLoggingCategory>
#include <QtEndian>

namespace {

const QLoggingCategory &exifLog()
{
    static const QLoggingCategory category("kestrom.resources");
    return category;
}

// Bytes per element for each TIFF type the reader understands; 0 marks any other type number,
// which readValue treats as unreadable.
int typeSize(quint16 type)
{
    switch (type) {
    case ExifValueHandle::Byte:
    case ExifValueHandle::Ascii:
    case ExifValueHandle::Undefined:
        return 1;
    case ExifValueHandle::Short:
        return 2;
    case ExifValueHandle::Long:
    case ExifValueHandle::SignedLong:
        return 4;
    case ExifValueHandle::Rational:
    case ExifValueHandle::SignedRational:
        return 8;
    }
    return 0;
}

// Tag (2 bytes), type (2), count (4) and the value-or-offset field (4).
const int EntrySize = 12;

} // namespace

ExifTiffData::ExifTiffData(const QByteArray &data, QSysInfo::Endian byteOrder) : m_data(data), m_byteOrder(byteOrder)
{
}

// Written as size <= available - offset so no sum can wrap. With 100 bytes of data, offset
// 0xFFFFFFFFFFFFFFF0 fails the first test, and offset 96 with size 8 fails because 8 > 4.
bool ExifTiffData::fits(quint64 offset, quint64 size) const
{
    const quint64 available = quint64(m_data.size());
    return offset <= available && size <= available - offset;
}

// A refused request charges nothing, so a failed read leaves the budget for later ones.
bool ExifTiffData::takeFromBudget(quint64 size)
{
    if (size > m_budget)
        return false;
    m_budget -= size;
    return true;
}

// Unchecked: callers test fits first, or read within an entry that readDirectory has already
// checked as a whole.
const uchar *ExifTiffData::at(quint64 offset) const
{
    return reinterpret_cast<const uchar *>(m_data.constData()) + offset;
}

quint16 ExifTiffData::shortAt(quint64 offset) const
{
    return m_byteOrder == QSysInfo::LittleEndian ? qFromLittleEndian<quint16>(at(offset))
                                                 : qFromBigEndian<quint16>(at(offset));
}

quint32 ExifTiffData::longAt(quint64 offset) const
{
    return m_byteOrder == QSysInfo::LittleEndian ? qFromLittleEndian<quint32>(at(offset))
                                                 : qFromBigEndian<quint32>(at(offset));
}

bool ExifTiffData::readShort(quint64 offset, quint16 *value) const
{
    if (!fits(offset, 2))
        return false;
    *value = shortAt(offset);
    return true;
}

bool ExifTiffData::readLong(quint64 offset, quint32 *value) const
{
    if (!fits(offset, 4))
        return false;
    *value = longAt(offset);
    return true;
}

// Nothing is read, and the directory is left untouched, unless the count and every entry lie
// inside the data. The count is widened before multiplying, so 65535 entries ask for 786420 bytes
// instead of overflowing.
bool ExifTiffData::readDirectory(quint64 offset, Directory *directory) const
{
    quint16 count;
    if (!readShort(offset, &count) || !fits(offset + 2, quint64(count) * EntrySize))
        return false;
    directory->entries.clear();
    directory->entries.reserve(count);
    for (quint64 position = offset + 2, end = position + quint64(count) * EntrySize; position < end;
         position += EntrySize) {
        Entry entry;
        entry.tag = shortAt(position);
        entry.type = shortAt(position + 2);
        entry.count = longAt(position + 4);
        // Fits in 32 bits because the entry lies inside the data, whose size is an int.
        entry.field = quint32(position + 8);
        directory->entries.append(entry);
    }
    // A directory cut short before its link to the next one simply has no next.
    if (!readLong(offset + 2 + quint64(count) * EntrySize, &directory->next))
        directory->next = 0;
    return true;
}

// Entries whose values cannot be read are left out rather than stored as null handles. For a tag
// that appears twice, the later entry replaces the earlier one.
QMap<quint16, ExifValueHandle> ExifTiffData::readValues(const Directory &directory)
{
    QMap<quint16, ExifValueHandle> values;
    for (const Entry &entry : directory.entries) {
        const ExifValueHandle value = readValue(entry);
        if (!value.isNull())
            values.insert(entry.tag, value);
    }
    return values;
}

ExifValueHandle ExifTiffData::readValue(const Directory &directory, quint16 tag)
{
    // Walks from the end so the last entry with the tag wins, as it does in readValues.
    for (auto it = directory.entries.crbegin(); it != directory.entries.crend(); ++it) {
        if (it->tag == tag)
            return readValue(*it);
    }
    return ExifValueHandle();
}

ExifValueHandle ExifTiffData::readValue(const Entry &entry)
{
    const int size = typeSize(entry.type);
    if (size == 0) {
        // Once per header: a hostile file could otherwise fill the log.
        if (!m_warnedAboutType)
            qCWarning(exifLog, "Invalid Ifd Type");
        m_warnedAboutType = true;
        return ExifValueHandle();
    }

    // count is at most 0xFFFFFFFF and size at most 8, so the product fits in 64 bits.
    const quint64 total = quint64(entry.count) * quint64(size);
    const bool rational = entry.type == ExifValueHandle::Rational || entry.type == ExifValueHandle::SignedRational;
    quint64 offset = entry.field;
    // Up to four bytes sit in the field itself and are not charged to the budget. Longer values,
    // and every rational, lie at the offset the field holds. A Short with count 2 (4 bytes) is
    // read in place, while count 3 (6 bytes) is read from the offset.
    if (total > 4 || rational) {
        offset = longAt(entry.field);
        if (!fits(offset, total) || !takeFromBudget(total))
            return ExifValueHandle();
    }
    // Bounded by the data size from here on.
    const int count = int(entry.count);

    switch (entry.type) {
    case ExifValueHandle::Byte:
        return ExifValueHandle(new QExifByteValuePrivate(entry.count, QVector<quint8>(at(offset), at(offset) + count)));
    case ExifValueHandle::Ascii: {
        // The count includes the terminating zero.
        const int length = qMax(count - 1, 0);
        return ExifValueHandle(new QExifAsciiValuePrivate(
            entry.count, QString::fromLatin1(reinterpret_cast<const char *>(at(offset)), length)));
    }
    case ExifValueHandle::Short: {
        QVector<quint16> shorts(count);
        for (int i = 0; i < count; ++i)
            shorts[i] = shortAt(offset + 2 * quint64(i));
        return ExifValueHandle(new QExifShortValuePrivate(entry.count, shorts));
    }
    case ExifValueHandle::Long: {
        QVector<quint32> longs(count);
        for (int i = 0; i < count; ++i)
            longs[i] = longAt(offset + 4 * quint64(i));
        return ExifValueHandle(new QExifLongValuePrivate(entry.count, longs));
    }
    case ExifValueHandle::SignedLong: {
        QVector<qint32> longs(count);
        for (int i = 0; i < count; ++i)
            longs[i] = qint32(longAt(offset + 4 * quint64(i)));
        return ExifValueHandle(new QExifSignedLongValuePrivate(entry.count, longs));
    }
    case ExifValueHandle::Rational: {
        QVector<QPair<quint32, quint32>> pairs(count);
        for (int i = 0; i < count; ++i)
            pairs[i] = qMakePair(longAt(offset + 8 * quint64(i)), longAt(offset + 8 * quint64(i) + 4));
        return ExifValueHandle(new QExifRationalValuePrivate(entry.count, pairs));
    }
    case ExifValueHandle::SignedRational: {
        QVector<QPair<qint32, qint32>> pairs(count);
        for (int i = 0; i < count; ++i)
            pairs[i] = qMakePair(qint32(longAt(offset + 8 * quint64(i))), qint32(longAt(offset + 8 * quint64(i) + 4)));
        return ExifValueHandle(new QExifSignedRationalValuePrivate(entry.count, pairs));
    }
    case ExifValueHandle::Undefined:
        // Short values are taken in file order, whatever the byte order of the data.
        return ExifValueHandle(
            new QExifUndefinedValuePrivate(entry.count, QByteArray(reinterpret_cast<const char *>(at(offset)), count)));
    }
    return ExifValueHandle();
}

// Draws on the same budget as readValue, so values and these ranges together never copy more than
// ValueBudget bytes. An empty range that fits also gives an empty array.
QByteArray ExifTiffData::bytes(quint64 offset, quint64 size)
{
    if (!fits(offset, size) || !takeFromBudget(size))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(at(offset)), int(size));
}
