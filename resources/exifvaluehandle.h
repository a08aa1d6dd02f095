#pragma once

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QPair>
#include <QString>
#include <QVector>

class QExifValuePrivate;

// One tag value of an EXIF header. Cheap to copy; a null handle stands for "no value". The typed
// accessors give an empty result when the value is of another type.
class ExifValueHandle
{
public:
    // The TIFF type numbers that values can have.
    enum Type : quint16
    {
        Byte = 1,
        Ascii = 2,
        Short = 3,
        Long = 4,
        Rational = 5,
        Undefined = 7,
        SignedLong = 9,
        SignedRational = 10,
    };

    ExifValueHandle();
    explicit ExifValueHandle(QExifValuePrivate *d);
    ExifValueHandle(const ExifValueHandle &other);
    ExifValueHandle &operator=(const ExifValueHandle &other);
    ~ExifValueHandle();

    bool isNull() const;
    // 0 for a null handle.
    quint16 type() const;
    quint32 count() const;

    // The single value of a byte, short, long or signed long value with count 1; 0 otherwise.
    quint32 toLong() const;

    QVector<quint8> toByteVector() const;
    QString toString() const;
    QVector<quint16> toShortVector() const;
    QVector<quint32> toLongVector() const;
    QVector<QPair<quint32, quint32>> toRationalVector() const;
    QByteArray toByteArray() const;
    QVector<qint32> toSignedLongVector() const;
    QVector<QPair<qint32, qint32>> toSignedRationalVector() const;

private:
    template <typename Private> const Private *as() const;

    QExplicitlySharedDataPointer<QExifValuePrivate> d;
};
