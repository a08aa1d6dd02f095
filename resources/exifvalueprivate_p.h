#pragma once

#include <QByteArray>
#include <QPair>
#include <QSharedData>
#include <QString>
#include <QVector>

// The data behind an ExifValueHandle: one subclass per value type of the TIFF format. Values are
// never changed after reading, so handles share them without detaching.
class QExifValuePrivate : public QSharedData
{
public:
    QExifValuePrivate(quint16 type, quint32 count) : type(type), count(count) {}
    virtual ~QExifValuePrivate() = default;

    const quint16 type;
    const quint32 count;
};

template <typename Data, quint16 TypeNumber> class QExifTypedValuePrivate : public QExifValuePrivate
{
public:
    static constexpr quint16 Type = TypeNumber;
    QExifTypedValuePrivate(quint32 count, Data data) : QExifValuePrivate(TypeNumber, count), data(std::move(data)) {}

    const Data data;
};

using QExifByteValuePrivate = QExifTypedValuePrivate<QVector<quint8>, 1>;
using QExifAsciiValuePrivate = QExifTypedValuePrivate<QString, 2>;
using QExifShortValuePrivate = QExifTypedValuePrivate<QVector<quint16>, 3>;
using QExifLongValuePrivate = QExifTypedValuePrivate<QVector<quint32>, 4>;
using QExifRationalValuePrivate = QExifTypedValuePrivate<QVector<QPair<quint32, quint32>>, 5>;
using QExifUndefinedValuePrivate = QExifTypedValuePrivate<QByteArray, 7>;
using QExifSignedLongValuePrivate = QExifTypedValuePrivate<QVector<qint32>, 9>;
using QExifSignedRationalValuePrivate = QExifTypedValuePrivate<QVector<QPair<qint32, qint32>>, 10>;
