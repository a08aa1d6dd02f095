// Writes the seed corpus of every fuzz target from messages and files like those the tests
// use: `fuzz-makecorpus <fuzz/corpus>`. Run again when a format gains a case worth seeding.
#include "linkmessage.h"
#include "previewfixtures.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>

namespace {

// Folder holding one subfolder per target; main sets it before any put call.
QString root;

// Writes one seed as root/target/name, creating folders as needed; a failed open or short write is
// only reported on stderr, and the other seeds are still written.
void put(const char *target, const char *name, const QByteArray &bytes)
{
    const QString dir = root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::fprintf(stderr, "cannot write %s/%s\n", target, name);
}

// Uses the same stream version as LinkMessageCheck::encode, but does not check the stream status.
QByteArray encode(const LinkMessage &message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_4);
    out << message;
    return bytes;
}

QByteArray frame(const QByteArray &body)
{
    // An 8-byte big-endian length that counts itself: a 100-byte body gets the value 108, and the
    // whole frame is 108 bytes.
    QByteArray length(8, '\0');
    qToBigEndian<qint64>(body.size() + 8, length.data());
    return length + body;
}

// A 4-byte big-endian type, then a 4-byte big-endian payload size that leaves out the header:
// controlFrame(2, "C:/x") is 8 + 4 = 12 bytes with size 4.
QByteArray controlFrame(int type, const QByteArray &payload)
{
    QByteArray head(8, '\0');
    qToBigEndian<qint32>(type, head.data());
    qToBigEndian<qint32>(payload.size(), head.data() + 4);
    return head + payload;
}

// Returns a heap message owned by the caller; linkMessages deletes each one after its seeds are
// written.
LinkMessage *request(LinkMessage::LinkMessageType type, const QVariantHash &params)
{
    auto *message = new LinkMessage;
    message->setType(type);
    message->setParams(params);
    return message;
}

// The plain message seeds and the frame seeds come from the same encoded bodies.
void linkMessages()
{
    // A fixed timestamp keeps the seeds byte for byte the same on every run.
    const QDateTime when(QDate(2024, 5, 17), QTime(12, 30, 5), Qt::UTC);
    QList<QPair<const char *, LinkMessage *>> messages;
    messages.append({"ping", request(LinkMessage::Ping, {})});
    messages.append({"ping-counter", request(LinkMessage::Ping, {{"ping", 41}})});
    messages.append({"open", request(LinkMessage::FileOpen, {{"filePath", "/host/share/a.txt"}, {"ID", "r1"},
                                                            {"read", true}, {"query", "getIcon=48"}})});
    messages.append({"read", request(LinkMessage::FileRead, {{"ID", "r1"}, {"pos", qint64(0)},
                                                            {"maxReadSize", "524288"}})});
    auto *write = request(LinkMessage::FileWrite, {{"ID", "w1"}, {"pos", qint64(3)}});
    write->setData("hello");
    messages.append({"write", write});
    messages.append({"public-link", request(LinkMessage::GetPublicLink,
                                            {{"filePath", "/host/share/a.txt"},
                                             {"linkData", QVariantHash{{"setKey", true}, {"key", "k"},
                                                                       {"setExpires", true}, {"expires", when},
                                                                       {"writable", false}}}})});
    auto *listing = new LinkMessage;
    listing->setType(LinkMessage::FileInfo);
    listing->setResult(LinkMessage::OK);
    const QVariantHash child{{"size", qint64(12)}, {"lastModDate", when}, {"isDir", false}, {"nlink", 1u},
                             {"etag", "\"abc\""}, {"bytesToCache", QByteArray("x")},
                             {"customAttributes", QVariantHash{{"title", "T"}, {"descrVersion", qint64(-5)}}}};
    listing->setParams(child);
    listing->setAttributes({{"a.txt", child}, {"b", {{"isDir", true}}}});
    messages.append({"listing", listing});
    auto *error = new LinkMessage;
    error->setType(LinkMessage::Copy);
    error->setResult(LinkMessage::CantHandle);
    error->setText("Not found: /host/x");
    messages.append({"error", error});

    // Collects every framed body in order for the back-to-back seed.
    QByteArray stream;
    for (const auto &entry : messages) {
        const QByteArray body = encode(*entry.second);
        put("linkmessage", entry.first, body);
        // Each message also becomes a one-frame seed behind a single leading byte.
        put("linkframe", entry.first, QByteArray(1, char(7)) + frame(body));
        stream += frame(body);
        delete entry.second;
    }
    // All frames concatenated, so one input holds several messages in a row.
    put("linkframe", "back-to-back", QByteArray(1, char(0)) + stream);
    // A hand-written length field rather than one made by frame(), so it can hold a value frame()
    // never produces.
    put("linkframe", "bad-length", QByteArray(1, char(3)) + QByteArray::fromHex("0000000000000004"));
}

void controlFrames()
{
    put("controlframe", "show", QByteArray(1, char(1)) + controlFrame(4, {}));
    put("controlframe", "add-share", QByteArray(1, char(3)) + controlFrame(2, "C:/x"));
    // Two control frames back to back in one input.
    put("controlframe", "login-and-status",
        QByteArray(1, char(5)) + controlFrame(9, "user:pass:word") + controlFrame(0, {}));
    // Like bad-length, a hand-written header instead of one built by controlFrame.
    put("controlframe", "negative", QByteArray(1, char(0)) + QByteArray::fromHex("00000002ffffffff"));
}

void files()
{
    const QImage picture = [] {
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return image;
    }();
    // scaled(int, int) ignores the aspect ratio by default, so this image is 3 pixels wide and 40
    // high against the 24 by 16 source.
    const QImage tall = picture.scaled(3, 40);
    put("exif", "orientation-6", PreviewFixtures::jpegWithOrientation(picture, 6));
    put("exif", "orientation-3", PreviewFixtures::jpegWithOrientation(tall, 3));
    // The explicit length of 38 keeps the embedded zero bytes that would end a plain C string.
    put("exif", "tiff-le", QByteArray("II\x2A\x00\x08\x00\x00\x00"
                                      "\x02\x00"
                                      "\x12\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00"
                                      "\x0F\x01\x02\x00\x04\x00\x00\x00" "abc\0"
                                      "\x00\x00\x00\x00",
                                      38));
    put("exif", "png", PreviewFixtures::encoded(picture, "png"));

    put("readme", "title-and-description", "My folder\nFirst line of text\nsecond line\n\nthird\nmore\n");
    put("readme", "rule-after-title", "Title\n=====\nBody\n# Heading\n");
    put("readme", "heading-rule", "Title\nintro\nHeading\n-----\nrest\n");
    put("readme", "empty", "");
    put("colors", "single", "primary = #123456\n");
    // Seeded only when the colors file is found under the source folder given at build time;
    // otherwise that seed is skipped without a message.
    QFile theme(QStringLiteral(KESTROM_SOURCE_DIR "/resources/customtheme/colors"));
    if (theme.open(QIODevice::ReadOnly))
        put("colors", "theme", theme.readAll());
    put("colors", "odd-lines", "no equals here\n= only value\nkey =\na = b = c\r\n\n");

    // Removed with its contents when files() returns.
    QTemporaryDir scratch;
    const QString mp3 = scratch.filePath(QStringLiteral("tagged.mp3"));
    {
        // The inner block closes the file before tagMp3 opens it, so the bytes are on disk first.
        QFile file(mp3);
        file.open(QIODevice::WriteOnly);
        // Twice as many bytes as the mp3-plain seed below.
        file.write(PreviewFixtures::silentMp3().left(417 * 2));
    }
    PreviewFixtures::tagMp3(mp3, PreviewFixtures::encoded(picture.scaled(8, 8), "png"));
    // Read back after tagging, so the seed holds the file as tagMp3 left it.
    QFile tagged(mp3);
    tagged.open(QIODevice::ReadOnly);
    put("customattributes", "mp3-with-cover", QByteArray(1, char(0)) + tagged.readAll());
    put("customattributes", "m4a-with-cover",
        QByteArray(1, char(1)) + PreviewFixtures::mp4WithCover(PreviewFixtures::encoded(picture.scaled(8, 8), "png")));
    put("customattributes", "mp3-plain", QByteArray(1, char(0)) + PreviewFixtures::silentMp3().left(417));

    // Each preview seed is a query line, one byte, then the file's content.
    put("preview", "icon-png", QByteArray("getIcon=8\n") + char(0) + PreviewFixtures::encoded(picture, "png"));
    put("preview", "resize-jpg", QByteArray("resize&width=12&height=12\n") + char(1)
                                     + PreviewFixtures::jpegWithOrientation(picture, 8));
    put("preview", "cover-tall-gif", QByteArray("cover\n") + char(2) + PreviewFixtures::encoded(tall, "gif"));
    put("preview", "poster-bmp", QByteArray("poster\n") + char(3) + PreviewFixtures::encoded(picture, "bmp"));
    put("preview", "readme-txt", QByteArray("readme\n") + char(5) + "Title\nSome text\n");
    put("preview", "css-txt", QByteArray("css\n") + char(5) + "primary = #123456\n");

    // Each link token seed is 8 bytes, one byte, then text; the explicit lengths keep the embedded
    // zero bytes.
    put("linktoken", "storage-and-name", QByteArray("\xC9\x41\x7A\x3B\0\0\0\0", 8) + char(3)
                                             + "0123456789abcdef:holiday photos.jpg");
    put("linktoken", "compressible", QByteArray("\x11\x22\x33\x44\x55\x66\x77\x88", 8) + char(4)
                                         + QByteArray("device:").append(QByteArray(300, 'a')));
    put("linktoken", "hash-no-compression", QByteArray("\x01\0\0\0\0\0\0\0", 8) + char(8) + "x:y");
}

} // namespace

int main(int argc, char **argv)
{
    // Set before the application object is built, so the offscreen platform is taken and images
    // encode without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Arguments are checked only after the application exists; a wrong count exits with 2 before
    // any seed is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    linkMessages();
    controlFrames();
    files();
    return 0;
}
