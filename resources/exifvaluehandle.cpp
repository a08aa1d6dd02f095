/*
 * Implements the handle as a shared pointer to an immutable typed value, so copies share one
 * QExifValuePrivate. Every accessor checks for a null pointer first, which makes a
 * default-constructed handle answer 0 or an empty container. Typed access goes through as(), which
 * compares the stored type number with the subclass's Type before casting. Asking for the wrong
 * type therefore gives an empty result instead of a wrong cast.
 */
#include "exifvaluehandle.h"

#include "exifvalueprivate_p.h"

ExifValueHandle::ExifValueHandle() = default;

// The handle takes a reference to d, and the last handle to go deletes it.
ExifValueHandle::ExifValueHandle(QExifValuePrivate *d) : d(d)
{
}

ExifValueHandle::ExifValueHandle(const ExifValueHandle &other) = default;

ExifValueHandle &ExifValueHandle::operator=(const ExifValueHandle &other) = default;

ExifValueHandle::~ExifValueHandle() = default;

bool ExifValueHandle::isNull() const
{
    return !d;
}

quint16 ExifValueHandle::type() const
{
    return d ? d->type : 0;
}

quint32 ExifValueHandle::count() const
{
    return d ? d->count : 0;
}

// Each subclass passes its own Type to the base constructor, so a matching type number means d
// really is a Private.
template <typename Private> const Private *ExifValueHandle::as() const
{
    return d && d->type == Private::Type ? static_cast<const Private *>(d.data()) : nullptr;
}

// Only integer types with exactly one element convert. A Short of 3 gives 3, a SignedLong of -1
// comes back as 4294967295, and a two-element Short, a Rational or an Ascii value gives 0.
quint32 ExifValueHandle::toLong() const
{
    if (!d || d->count != 1)
        return 0;
    if (auto value = as<QExifByteValuePrivate>())
        return value->data.value(0);
    if (auto value = as<QExifShortValuePrivate>())
        return value->data.value(0);
    if (auto value = as<QExifLongValuePrivate>())
        return value->data.value(0);
    if (auto value = as<QExifSignedLongValuePrivate>())
        return quint32(value->data.value(0));
    return 0;
}

QVector<quint8> ExifValueHandle::toByteVector() const
{
    auto value = as<QExifByteValuePrivate>();
    return value ? value->data : QVector<quint8>();
}

QString ExifValueHandle::toString() const
{
    auto value = as<QExifAsciiValuePrivate>();
    return value ? value->data : QString();
}

QVector<quint16> ExifValueHandle::toShortVector() const
{
    auto value = as<QExifShortValuePrivate>();
    return value ? value->data : QVector<quint16>();
}

QVector<quint32> ExifValueHandle::toLongVector() const
{
    auto value = as<QExifLongValuePrivate>();
    return value ? value->data : QVector<quint32>();
}

QVector<QPair<quint32, quint32>> ExifValueHandle::toRationalVector() const
{
    auto value = as<QExifRationalValuePrivate>();
    return value ? value->data : QVector<QPair<quint32, quint32>>();
}

QByteArray ExifValueHandle::toByteArray() const
{
    auto value = as<QExifUndefinedValuePrivate>();
    return value ? value->data : QByteArray();
}

QVector<qint32> ExifValueHandle::toSignedLongVector() const
{
    auto value = as<QExifSignedLongValuePrivate>();
    return value ? value->data : QVector<qint32>();
}

QVector<QPair<qint32, qint32>> ExifValueHandle::toSignedRationalVector() const
{
    auto value = as<QExifSignedRationalValuePrivate>();
    return value ? value->data : QVector<QPair<qint32, qint32>>();
}
