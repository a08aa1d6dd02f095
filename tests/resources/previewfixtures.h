#pragma once

// Tiny media files made by hand for the preview tests: silent MP3 frames, a bare MP4 with a
// cover item, a JPEG carrying an EXIF orientation.

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

namespace PreviewFixtures {

inline QByteArray encoded(const QImage &image, const char *format, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// Ten frames of MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no CRC: 417 bytes each, the header
// then all-zero side information and main data, which decodes as silence.
inline QByteArray silentMp3()
{
    QByteArray frame(417, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(0xFB);
    frame[2] = char(0x90);
    frame[3] = char(0x00);
    return frame.repeated(10);
}

// Adds an ID3v2 tag with title, artist and album, and an "APIC" frame when `picture` is given.
inline bool tagMp3(const QString &path, const QByteArray &picture)
{
    TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
    if (!file.isValid())
        return false;
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    tag->setTitle("Tag Title");
    tag->setArtist("Tag Artist");
    tag->setAlbum("Tag Album");
    if (!picture.isEmpty()) {
        auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType("image/png");
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture(TagLib::ByteVector(picture.constData(), unsigned(picture.size())));
        tag->addFrame(frame);
    }
    return file.save(TagLib::MPEG::File::ID3v2);
}

inline QByteArray atom(const char *type, const QByteArray &body)
{
    QByteArray header(8, '\0');
    qToBigEndian<quint32>(quint32(body.size() + 8), header.data());
    header.replace(4, 4, type, 4);
    return header + body;
}

// ftyp, then moov / udta / meta / ilst / covr / data holding a PNG (data type 14).
inline QByteArray mp4WithCover(const QByteArray &png)
{
    const QByteArray ftyp = atom("ftyp", QByteArray("M4A \0\0\0\0M4A ", 12));
    const QByteArray data = atom("data", QByteArray("\0\0\0\x0e\0\0\0\0", 8) + png);
    const QByteArray hdlr = atom("hdlr", QByteArray("\0\0\0\0\0\0\0\0mdirappl\0\0\0\0\0\0\0\0\0", 25));
    const QByteArray meta = atom("meta", QByteArray(4, '\0') + hdlr + atom("ilst", atom("covr", data)));
    return ftyp + atom("moov", atom("udta", meta));
}

// The picture as JPEG with an APP1 segment holding only IFD0 tag 274 (big-endian TIFF).
inline QByteArray jpegWithOrientation(const QImage &image, int orientation)
{
    const QByteArray jpeg = encoded(image, "jpeg");
    QByteArray app1("\xFF\xE1\x00\x22"
                    "Exif\0\0"
                    "MM\x00\x2A\x00\x00\x00\x08"
                    "\x00\x01"
                    "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00"
                    "\x00\x00\x00\x00",
                    36);
    app1[29] = char(orientation);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

} // namespace PreviewFixtures
