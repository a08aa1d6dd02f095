#include "imageloader.h"

#include "exifheaderreader.h"
#include "previewlog.h"

#include <QBuffer>
#include <QImageReader>

namespace ImageLoader {

namespace {

// Even a format that decodes at a reduced scale keeps some whole-image state (progressive
// JPEG keeps every coefficient), so the declared size is bounded as well.
constexpr qint64 MaxDeclaredPixels = qint64(256) * 1024 * 1024;

qint64 pixels(const QSize &size)
{
    return qint64(size.width()) * qint64(size.height());
}

// libjpeg decodes at 1/1, 1/2, 1/4 or 1/8 scale, the smallest that still covers the request.
int jpegScaleDivisor(const QSize &declared, const QSize &wanted)
{
    int divisor = 1;
    for (int next : {2, 4, 8}) {
        const int w = (declared.width() + next - 1) / next;
        const int h = (declared.height() + next - 1) / next;
        if (w < wanted.width() || h < wanted.height())
            break;
        divisor = next;
    }
    return divisor;
}

// Read from the file the picture is then decoded from, so one open serves both and both come
// from the same file even when it is replaced meanwhile. Leaves the file at its start.
int exifOrientation(QFile &file)
{
    ExifHeaderReader exif;
    exif.loadFromJpeg(&file);
    file.seek(0);
    return int(exif.value(ExifHeaderReader::Orientation).toLong());
}

QImage readWhole(QImageReader &reader)
{
    reader.setAutoTransform(false);
    if (!decodeFits(reader))
        return QImage();
    return reader.read();
}

} // namespace

QTransform orientationTransform(int orientation)
{
    QTransform transform;
    switch (orientation) {
    case 2:
        transform.rotate(180, Qt::YAxis);
        break;
    case 3:
        transform.rotate(180, Qt::ZAxis);
        break;
    case 4:
        transform.rotate(180, Qt::XAxis);
        break;
    case 5:
        transform.rotate(180, Qt::YAxis);
        transform.rotate(90, Qt::ZAxis);
        break;
    case 6:
        transform.rotate(90, Qt::ZAxis);
        break;
    case 7:
        transform.rotate(180, Qt::XAxis);
        transform.rotate(90, Qt::ZAxis);
        break;
    case 8:
        transform.rotate(270, Qt::ZAxis);
        break;
    default:
        break;
    }
    return transform;
}

bool decodeFits(QImageReader &reader, const QSize &scaledSize)
{
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty())
        return false;
    const qint64 declaredPixels = pixels(declared);
    if (declaredPixels > MaxDeclaredPixels)
        return false;
    if (!scaledSize.isValid())
        return declaredPixels <= MaxDecodedPixels;
    if (pixels(scaledSize) > MaxDecodedPixels)
        return false;
    // Other formats decode whole and scale afterwards.
    if (reader.format() != "jpeg")
        return declaredPixels <= MaxDecodedPixels;
    const int divisor = jpegScaleDivisor(declared, scaledSize);
    return declaredPixels / (qint64(divisor) * divisor) <= MaxDecodedPixels;
}

QImage loadScaled(const QString &path, int size, const BeneathOpener &opener)
{
    ContainedFile file(opener, path);
    if (!file.open(QIODevice::ReadOnly))
        return QImage();
    const int orientation = exifOrientation(file);
    QImageReader reader(&file);
    reader.setAutoTransform(false);
    const QSize declared = reader.size();
    const int w = declared.width();
    const int h = declared.height();

    // The reader decodes the picture as stored, so the scaled size keeps the stored shape;
    // the orientation turns it afterwards.
    if (size <= 0 || w < size || h < size)
        return QImage();
    const float c = w < h ? float(w) / float(h) : 1.0f;
    const float d = h < w ? float(h) / float(w) : 1.0f;
    const QSize scaled(qMax(1, int(float(size) * c)), qMax(1, int(float(size) * d)));
    QImage image;
    if (decodeFits(reader, scaled)) {
        reader.setScaledSize(scaled);
        image = reader.read();
    }
    if (image.isNull()) {
        qCWarning(lcPreview) << "Cannot load image" << path;
        return QImage();
    }
    if (orientation > 1)
        image = image.transformed(orientationTransform(orientation), Qt::FastTransformation);
    return image;
}

QImage loadCovering(const QString &path, const QSize &target, const BeneathOpener &opener)
{
    ContainedFile file(opener, path);
    if (!file.open(QIODevice::ReadOnly))
        return QImage();
    const int orientation = exifOrientation(file);
    QImageReader reader(&file);
    reader.setAutoTransform(false);
    const QSize declared = reader.size();
    if (declared.isEmpty() || target.isEmpty())
        return QImage();
    // Orientations 5 to 8 turn the picture a quarter: its upright shape is the stored one
    // transposed.
    const bool quarterTurn = orientation >= 5 && orientation <= 8;
    const QSize upright = quarterTurn ? declared.transposed() : declared;
    QSize scaled = upright.scaled(target, Qt::KeepAspectRatioByExpanding);
    if (quarterTurn)
        scaled.transpose();
    if (pixels(scaled) > MaxDecodedPixels)
        return QImage();

    QImage image;
    if (scaled.width() <= declared.width() && scaled.height() <= declared.height()) {
        if (decodeFits(reader, scaled)) {
            reader.setScaledSize(scaled);
            image = reader.read();
        }
    } else if (decodeFits(reader)) {
        image = reader.read();
        if (!image.isNull())
            image = image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    if (!image.isNull() && orientation > 1)
        image = image.transformed(orientationTransform(orientation), Qt::FastTransformation);
    return image;
}

QImage loadWhole(const QString &path, const BeneathOpener &opener)
{
    ContainedFile file(opener, path);
    QImageReader reader(&file);
    return readWhole(reader);
}

QImage loadWhole(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readWhole(reader);
}

} // namespace ImageLoader
