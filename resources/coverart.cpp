#include "coverart.h"

#include "imageloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>

namespace CoverArt {

namespace {

QByteArray bytes(const TagLib::ByteVector &data)
{
    return QByteArray(data.data(), int(data.size()));
}

QByteArray mpegPicture(const QByteArray &fileName)
{
    TagLib::MPEG::File file(fileName.constData(), false);
    if (!file.isValid() || !file.hasID3v2Tag())
        return QByteArray();
    const TagLib::ID3v2::FrameList frames = file.ID3v2Tag()->frameListMap()["APIC"];
    if (frames.isEmpty())
        return QByteArray();
    const auto *picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame *>(frames.front());
    return picture ? bytes(picture->picture()) : QByteArray();
}

QByteArray mp4Picture(const QByteArray &fileName)
{
    TagLib::MP4::File file(fileName.constData(), false);
    if (!file.isValid() || !file.tag() || !file.tag()->contains("covr"))
        return QByteArray();
    const TagLib::MP4::CoverArtList covers = file.tag()->item("covr").toCoverArtList();
    return covers.isEmpty() ? QByteArray() : bytes(covers.front().data());
}

} // namespace

QImage read(const QString &path, int width, int height)
{
    if (width <= 0 || height <= 0)
        return QImage();
    const QByteArray fileName = QFile::encodeName(QDir::toNativeSeparators(path));
    const bool mpeg = QFileInfo(path).suffix().toLower() == QLatin1String("mp3");
    const QByteArray data = mpeg ? mpegPicture(fileName) : mp4Picture(fileName);
    if (data.isEmpty())
        return QImage();
    const QImage picture = ImageLoader::loadWhole(data);
    if (picture.isNull())
        return QImage();
    const QSize target = picture.size().scaled(width, height, Qt::KeepAspectRatio);
    if (qint64(target.width()) * target.height() > ImageLoader::MaxDecodedPixels)
        return QImage();
    return picture.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace CoverArt
