/*
 * Pulls the first embedded cover picture out of an audio file and scales it to a requested box.
 * The file is opened as a stream through the given opener. Its suffix then decides between the
 * ID3v2 path and the MP4 path, and the picture bytes are decoded and scaled. Each failure along
 * the way yields a null image.
 */
#include "coverart.h"

#include "imageloader.h"
#include "tagstream.h"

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

// Copies the bytes; the returned array does not refer to TagLib's storage.
QByteArray bytes(const TagLib::ByteVector &data)
{
    return QByteArray(data.data(), int(data.size()));
}

QByteArray mpegPicture(TagLib::IOStream *stream)
{
    // The false argument skips reading audio properties, because only the tag is needed.
    TagLib::MPEG::File file(stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid() || !file.hasID3v2Tag())
        return QByteArray();
    const TagLib::ID3v2::FrameList frames = file.ID3v2Tag()->frameListMap()["APIC"];
    if (frames.isEmpty())
        return QByteArray();
    // The frame list holds generic frames, and the cast yields null if the first APIC entry is not
    // an attached-picture frame.
    const auto *picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame *>(frames.front());
    return picture ? bytes(picture->picture()) : QByteArray();
}

QByteArray mp4Picture(TagLib::IOStream *stream)
{
    TagLib::MP4::File file(stream, false);
    if (!file.isValid() || !file.tag() || !file.tag()->contains("covr"))
        return QByteArray();
    const TagLib::MP4::CoverArtList covers = file.tag()->item("covr").toCoverArtList();
    // Only the first cover item is used when several are present.
    return covers.isEmpty() ? QByteArray() : bytes(covers.front().data());
}

} // namespace

// A zero or negative width or height returns a null image before any file is opened.
QImage read(const QString &path, int width, int height, const BeneathOpener &opener)
{
    if (width <= 0 || height <= 0)
        return QImage();
    const std::unique_ptr<TagStream> stream = TagStream::open(opener, QDir::toNativeSeparators(path));
    if (!stream)
        return QImage();
    // The suffix is compared case-insensitively; any suffix other than mp3 is read as MP4.
    const bool mpeg = QFileInfo(path).suffix().toLower() == QLatin1String("mp3");
    const QByteArray data = mpeg ? mpegPicture(stream.get()) : mp4Picture(stream.get());
    if (data.isEmpty())
        return QImage();
    const QImage picture = ImageLoader::loadWhole(data);
    if (picture.isNull())
        return QImage();
    // The size is computed before scaling: for example, a 1000x500 picture in a 300x300 box gives
    // 300x150. A result above the decoded-pixel limit is refused, so a huge box cannot force a
    // huge allocation.
    const QSize target = picture.size().scaled(width, height, Qt::KeepAspectRatio);
    if (qint64(target.width()) * target.height() > ImageLoader::MaxDecodedPixels)
        return QImage();
    return picture.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace CoverArt
