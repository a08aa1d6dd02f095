#pragma once

#include "beneathopener.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QTransform>

class QImageReader;

// Decoding of pictures that come from shares anyone may write to. A file may declare any size
// in its header, so the size a decode would allocate is checked before decoding: a picture that
// would not fit in the bound gives a null image instead.
namespace ImageLoader {

// Pixels a single decode may allocate (256 MiB at four bytes a pixel).
constexpr qint64 MaxDecodedPixels = qint64(64) * 1024 * 1024;

// The transform that turns a picture stored with EXIF orientation `orientation` upright;
// the identity for 1 and for values outside 1 to 8.
QTransform orientationTransform(int orientation);

// The picture at `path` decoded at a size that fits in size x size, turned upright by its
// EXIF orientation. Null when the picture is smaller than size in either dimension, or
// cannot be decoded.
QImage loadScaled(const QString &path, int size, const BeneathOpener &opener = BeneathOpener());

// The picture at `path` turned upright and scaled, keeping its shape, to the smallest size that
// covers `target`: decoded at reduced size when larger, decoded whole and enlarged when
// smaller. Null when it cannot be decoded within the bound.
QImage loadCovering(const QString &path, const QSize &target, const BeneathOpener &opener = BeneathOpener());

// Whether decoding the reader's picture at `scaledSize` (the declared size when invalid) stays
// within MaxDecodedPixels. Formats that decode at a reduced scale are judged by that scale.
bool decodeFits(QImageReader &reader, const QSize &scaledSize = QSize());

// The whole picture, or null when it cannot be decoded within the bound.
QImage loadWhole(const QString &path, const BeneathOpener &opener = BeneathOpener());
QImage loadWhole(const QByteArray &data);

} // namespace ImageLoader
