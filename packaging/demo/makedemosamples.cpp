// kestrom-demo-samples <folder>: fills a folder with what a first look at the web file
// manager wants to show: pictures (one stored sideways with an EXIF orientation), a
// folder readme, an audio file with a cover, a text file. Everything is drawn here, so
// the repository keeps no binary samples.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <QTransform>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <cstdio>

namespace {

// Encodes the image as JPEG at quality 88 into an in-memory buffer, so the bytes can be written as
// they are or edited before writing.
QByteArray jpegOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 88);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // An existing file is truncated first. A short write counts as a failure, just like a failed
    // open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    // Flushing reports whether the buffered bytes reached the file. The file closes when it goes
    // out of scope.
    return file.flush();
}

// Draws the text twice: a translucent black copy shifted 3 pixels right and down, then the white
// text over it, so it shows on light and dark backgrounds.
void label(QPainter &painter, const QRect &area, const QString &text, int pixelSize)
{
    QFont font = painter.font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 0, 90));
    painter.drawText(area.translated(3, 3), Qt::AlignCenter | Qt::TextWordWrap, text);
    painter.setPen(Qt::white);
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
}

QImage landscape(const QSize &size, const QColor &sky, const QColor &horizon, const QColor &land,
                 const QString &title)
{
    // RGB32 has no alpha, which suits JPEG output. The sky gradient below covers every pixel.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Vertical gradient with the sky colour at the top, the horizon colour 62% of the way down and
    // the land colour at the bottom edge.
    QLinearGradient skyGradient(0, 0, 0, size.height());
    skyGradient.setColorAt(0, sky);
    skyGradient.setColorAt(0.62, horizon);
    skyGradient.setColorAt(1, land);
    painter.fillRect(image.rect(), skyGradient);

    // A soft sun at 72% across and halfway down, with a radius of 16% of the height, fading to
    // fully transparent at its edge. For 1600x1067 that is centre (1152, 533.5) and radius about
    // 171.
    QRadialGradient sun(size.width() * 0.72, size.height() * 0.5, size.height() * 0.16);
    sun.setColorAt(0, QColor(255, 246, 214));
    sun.setColorAt(1, QColor(255, 246, 214, 0));
    painter.setBrush(sun);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(size.width() * 0.72, size.height() * 0.5), size.height() * 0.16,
                        size.height() * 0.16);

    // The hills start at 70% of the height on the left, continue as one quadratic curve per eighth
    // of the width, each ending at 68%, and are closed along the bottom edge before being filled
    // with the land colour.
    QPainterPath hills;
    hills.moveTo(0, size.height() * 0.7);
    for (int x = 0; x <= size.width(); x += size.width() / 8)
        hills.quadTo(x + size.width() / 16.0, size.height() * (x % 2 ? 0.58 : 0.64), x + size.width() / 8.0,
                     size.height() * 0.68);
    hills.lineTo(size.width(), size.height());
    hills.lineTo(0, size.height());
    painter.setBrush(land);
    painter.drawPath(hills);

    // The title band starts a tenth of the way down and is a quarter of the height tall. Its font
    // is a twelfth of the height, which is 100 pixels for a 1200-pixel-high picture.
    label(painter, QRect(0, size.height() / 10, size.width(), size.height() / 4), title, size.height() / 12);
    return image;
}

// An upright picture that says which way is up, stored turned a quarter to the left with
// orientation 6 ("turn right to view") in its EXIF header: a viewer that ignores the tag
// shows it lying on its side.
QByteArray sidewaysJpeg()
{
    // Drawn upright in portrait, 900x1200.
    QImage upright = landscape(QSize(900, 1200), QColor(40, 70, 140), QColor(230, 160, 110), QColor(60, 90, 60),
                               QStringLiteral("This way up"));
    {
        QPainter painter(&upright);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 24, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // A white arrow up the middle: a shaft from y 1000 to 520, and two head strokes meeting at
        // its tip.
        painter.drawLine(450, 1000, 450, 520);
        painter.drawLine(450, 520, 330, 660);
        painter.drawLine(450, 520, 570, 660);
    }
    // Rotating by -90 degrees stores the picture as a 1200x900 landscape. The EXIF tag tells
    // viewers to turn it back.
    const QByteArray stored = jpegOf(upright.transformed(QTransform().rotate(-90)));

    // APP1 "Exif": a big-endian TIFF header and one IFD holding Orientation (0x0112,
    // SHORT, 1 value) = 6.
    static const char tiff[] = "MM\x00\x2a\x00\x00\x00\x08"
                               "\x00\x01"
                               "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                               "\x00\x00\x00\x00";
    // Sizes are given explicitly because both strings contain zero bytes. sizeof tiff - 1 drops
    // the literal's terminating zero.
    QByteArray payload = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff - 1);
    QByteArray segment("\xFF\xE1", 2);
    // A JPEG segment length counts its own two length bytes but not the marker. This 32-byte
    // payload gives 34, written high byte first.
    const int length = payload.size() + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(payload);
    // Right after the start-of-image marker.
    return stored.left(2) + segment + stored.mid(2);
}

// A 1000x640 picture of three labelled boxes joined left to right by short lines, with a title
// above it, saved later as PNG.
QImage diagram()
{
    QImage image(1000, 640, QImage::Format_ARGB32);
    image.fill(QColor(250, 250, 252));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QStringList names = {QStringLiteral("Browser"), QStringLiteral("Cloud"), QStringLiteral("Your node")};
    const QList<QColor> colours = {QColor(59, 110, 196), QColor(120, 120, 140), QColor(40, 150, 110)};
    QFont font = painter.font();
    font.setPixelSize(34);
    painter.setFont(font);
    for (int i = 0; i < names.size(); ++i) {
        // The boxes are 240 wide on a 320 step, so they start at x 60, 380 and 700 and leave
        // 80-pixel gaps between them.
        const QRectF box(60 + i * 320, 240, 240, 160);
        painter.setBrush(colours.at(i));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(box, 18, 18);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, names.at(i));
        if (i > 0) {
            painter.setPen(QPen(QColor(60, 60, 70), 8, Qt::SolidLine, Qt::RoundCap));
            // Each box from the second on gets a connector in the gap before it. For the box at
            // 380 the line runs from 310 to 370 at y 320, the boxes' vertical middle.
            painter.drawLine(QPointF(box.left() - 70, 320), QPointF(box.left() - 10, 320));
        }
    }
    painter.setPen(QColor(60, 60, 70));
    painter.drawText(QRect(0, 60, 1000, 80), Qt::AlignCenter, QStringLiteral("How a file reaches the browser"));
    return image;
}

// Five seconds of silence: MPEG-1 Layer III frames, 128 kbit/s, 44.1 kHz, mono, whose
// side information is all zero (no bits for any granule, which decodes as silence).
QByteArray silentMp3()
{
    // A Layer III frame without padding is 144 times the bit rate over the sample rate: 144 *
    // 128000 / 44100 truncates to 417 bytes.
    const int frameBytes = 144 * 128000 / 44100;
    // Every byte after the four header bytes set below stays zero.
    QByteArray frame(frameBytes, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(0xFB);
    frame[2] = char(0x90);
    frame[3] = char(0xC4);
    // Each Layer III frame holds 1152 samples, so five seconds at 44.1 kHz is 220500 / 1152,
    // truncated to 191 frames.
    const int frames = 5 * 44100 / 1152;
    return frame.repeated(frames);
}

bool writeAudio(const QString &path)
{
    // The audio bytes go to disk first so that TagLib can open the file and add the tag to it.
    if (!writeFile(path, silentMp3()))
        return false;
    const QImage coverImage = landscape(QSize(500, 500), QColor(20, 24, 60), QColor(200, 90, 120),
                                        QColor(30, 30, 50), QStringLiteral("Quiet evening"));
    const QByteArray cover = jpegOf(coverImage);

    // encodeName gives the path in the file system's encoding. An invalid file means TagLib could
    // not read it as MPEG.
    TagLib::MPEG::File file(QFile::encodeName(path).constData());
    if (!file.isValid())
        return false;
    // Passing true creates an ID3v2 tag when the file has none, as the freshly written file does
    // not.
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    tag->setTitle(TagLib::String("Quiet evening", TagLib::String::UTF8));
    tag->setArtist(TagLib::String("Kestrom demo", TagLib::String::UTF8));
    tag->setAlbum(TagLib::String("Sample folder", TagLib::String::UTF8));
    tag->setComment(TagLib::String("Five silent seconds, drawn by the demo", TagLib::String::UTF8));
    // The tag takes ownership of the frame once it is added, so it is not deleted here.
    auto *picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setMimeType("image/jpeg");
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setPicture(TagLib::ByteVector(cover.constData(), uint(cover.size())));
    tag->addFrame(picture);
    // Writes the tag into the file and reports whether that worked.
    return file.save();
}

} // namespace

int main(int argc, char *argv[])
{
    // Drawing needs fonts, not a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is chosen when the application object is built, so the variable must be set
    // before this line. A platform that the caller has already set is kept.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrom-demo-samples <folder>\n");
        // Exit code 2 means wrong usage. 1 means a failure to create the folder or write a sample.
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // mkpath also succeeds when the folder already exists, so running again overwrites the
    // samples.
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }

    const QString readme = QStringLiteral(
        "Sample folder\n"
        "=============\n"
        "Kestrom shares this folder from the demo machine. Everything you see here\n"
        "comes from the node through the cloud's relay.\n\n"
        "- **Pictures**: open one and step through the others with the arrow keys.\n"
        "  *Turned upright.jpg* is stored lying on its side; its EXIF header says so.\n"
        "- **Quiet evening.mp3**: five silent seconds with a cover picture.\n"
        "- **Notes.txt**: plain text.\n\n"
        "Try uploading a file, making a folder, or sharing a public link.\n");
    const QString notes = QStringLiteral(
        "Things to try in the web file manager:\n"
        " 1. Switch between the list and the grid.\n"
        " 2. Download a picture and compare it with the one in this folder.\n"
        " 3. Drop a file onto the page to upload it.\n"
        " 4. Make a public link and open it in a private window.\n");

    // Each sample's name and bytes. Empty bytes mark the one picture that is drawn and saved as
    // PNG by QImage instead of being written from ready bytes.
    struct
    {
        QString name;
        QByteArray bytes;
    } files[] = {
        {QStringLiteral("Harbour at dusk.jpg"),
         jpegOf(landscape(QSize(1600, 1067), QColor(25, 40, 90), QColor(240, 140, 90), QColor(30, 50, 70),
                          QStringLiteral("Harbour at dusk")))},
        {QStringLiteral("Green meadow.jpg"),
         jpegOf(landscape(QSize(1200, 900), QColor(110, 170, 230), QColor(200, 230, 250), QColor(70, 140, 60),
                          QStringLiteral("Green meadow")))},
        {QStringLiteral("Turned upright.jpg"), sidewaysJpeg()},
        {QStringLiteral("How it works.png"), QByteArray()},
        {QStringLiteral("Readme.md"), readme.toUtf8()},
        {QStringLiteral("Notes.txt"), notes.toUtf8()},
    };
    // Each failure is reported and the remaining samples are still written; ok then decides the
    // exit code.
    bool ok = true;
    for (const auto &file : files) {
        const QString path = folder.filePath(file.name);
        const bool written = file.bytes.isEmpty() ? diagram().save(path, "PNG") : writeFile(path, file.bytes);
        if (!written) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    }
    // The audio sample is written on its own because it is tagged after its bytes are on disk.
    if (!writeAudio(folder.filePath(QStringLiteral("Quiet evening.mp3")))) {
        std::fprintf(stderr, "cannot write the audio sample\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
