#include "customattributes.h"

#include "localdb.h"
#include "localfilebackend.h"
#include "mimetypes.h"
#include "resourcekeys.h"

#include <QAtomicInt>
#include <QCache>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <taglib/fileref.h>
#include <taglib/tag.h>

namespace CustomAttributes {

using namespace ResourceKeys;

namespace {

const QString keyCustomTitle = QStringLiteral("customtitle");
const QString keyCustomDescr = QStringLiteral("customdescr");
const QString keyLongDescr = QStringLiteral("longdescr");
const QString keyDescrVersion = QStringLiteral("descrVersion");
const QString keyAlbum = QStringLiteral("album");
const QString keyArtist = QStringLiteral("artist");
const QString keyPreview = QStringLiteral("preview");
const QString keyCoverImage = QStringLiteral("coverImage");
const QString keyCoverVersion = QStringLiteral("coverVersion");

// A readme may be any text file, a huge one without line breaks included.
constexpr qint64 MaxLineLength = 4096;

QAtomicInt tagReads;

struct AudioTags
{
    QDateTime modified;
    qint64 size = -1;
    bool hasTag = false;
    QString title;
    QString album;
    QString artist;
    QString comment;
};

QMutex tagCacheMutex;
QCache<QString, AudioTags> tagCache(4096);

QString toQString(const TagLib::String &text)
{
    return QString::fromStdWString(text.toWString());
}

AudioTags readTags(const QFileInfo &item)
{
    AudioTags tags;
    tags.modified = item.lastModified();
    tags.size = item.size();
    tagReads.ref();
    const QByteArray fileName = QFile::encodeName(QDir::toNativeSeparators(item.absoluteFilePath()));
    // Nothing here needs the audio properties, and reading them can mean scanning the stream.
    const TagLib::FileRef file(fileName.constData(), false);
    if (file.isNull() || !file.tag())
        return tags;
    const TagLib::Tag *tag = file.tag();
    tags.hasTag = true;
    tags.title = toQString(tag->title());
    tags.album = toQString(tag->album());
    tags.artist = toQString(tag->artist());
    tags.comment = toQString(tag->comment());
    return tags;
}

AudioTags audioTags(const QFileInfo &item)
{
    const QString key = item.absoluteFilePath();
    {
        QMutexLocker locker(&tagCacheMutex);
        const AudioTags *cached = tagCache.object(key);
        if (cached && cached->modified == item.lastModified() && cached->size == item.size())
            return *cached;
    }
    const AudioTags tags = readTags(item);
    QMutexLocker locker(&tagCacheMutex);
    tagCache.insert(key, new AudioTags(tags));
    return tags;
}

// The link carries signed 64-bit numbers only; the same 64 bits go as one.
QVariant wireNumber(quint64 version)
{
    return QVariant(qint64(version));
}

bool startsWithRule(const QString &trimmed)
{
    return trimmed.startsWith(QLatin1String("==")) || trimmed.startsWith(QLatin1String("--"));
}

QString readLine(QFile &file)
{
    return QString::fromUtf8(file.readLine(MaxLineLength));
}

// The first line is the title; a few lines after it, up to a heading or a rule, the description.
bool readReadme(const QFileInfo &item, QVariantHash &attributes)
{
    QFile readme(LocalFileBackend::readmePath(item));
    if (!readme.open(QIODevice::ReadOnly))
        return false;

    const QString title = readLine(readme).trimmed();
    attributes.insert(keyTitle, title);
    attributes.insert(keyCustomTitle, !title.isEmpty());

    QStringList taken;
    if (!readme.atEnd()) {
        const QString second = readLine(readme);
        if (!startsWithRule(second.trimmed()))
            taken.append(second);
    }
    for (int i = 0; i < 3 && !readme.atEnd(); ++i) {
        const QString line = readLine(readme);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (startsWithRule(trimmed)) {
            // The line before a rule is a heading, not description.
            if (!taken.isEmpty())
                taken.removeLast();
            break;
        }
        if (trimmed.startsWith(QLatin1Char('#')))
            break;
        taken.append(line);
    }

    const QString description = taken.join(QString()).trimmed();
    attributes.insert(keyDescription, description);
    attributes.insert(keyLongDescr, !description.isEmpty() && !readme.atEnd());
    attributes.insert(keyCustomDescr, !description.isEmpty());
    attributes.insert(keyDescrVersion, wireNumber(versionNumber(QFileInfo(readme).lastModified())));
    return true;
}

void addAudioTags(const QFileInfo &item, QVariantHash &attributes)
{
    const AudioTags tags = audioTags(item);
    if (!tags.hasTag)
        return;
    attributes.insert(keyCover, true);
    attributes.insert(keyAlbum, tags.album);
    attributes.insert(keyArtist, tags.artist);
    if (!attributes.value(keyCustomTitle).toBool() && !tags.title.isEmpty()) {
        attributes.insert(keyTitle, tags.title);
        attributes.insert(keyCustomTitle, true);
    }
    if (!attributes.value(keyCustomDescr).toBool() && !tags.comment.isEmpty()) {
        attributes.insert(keyDescription, tags.comment);
        attributes.insert(keyCustomDescr, true);
    }
}

} // namespace

QVariantHash forItem(const QFileInfo &item)
{
    QVariantHash attributes{{keyCustomTitle, false}, {keyCustomDescr, false}, {keyLongDescr, false}};
    const QString typeText = item.isDir() ? QStringLiteral("folder") : MimeTypes::nameForFile(item);

    if (!readReadme(item, attributes)) {
        attributes.insert(keyTitle, item.fileName());
        attributes.insert(keyDescription, typeText);
    }

    if (LocalFileBackend::isAudio(item)) {
        if (item.isFile())
            addAudioTags(item, attributes);
        return attributes;
    }

    const QFileInfo cover(LocalFileBackend::coverPath(item));
    const bool hasCover = cover.isFile();
    attributes.insert(keyPreview, typeText.startsWith(QLatin1String("image")) || hasCover);
    attributes.insert(keyCover, hasCover);
    if (hasCover) {
        attributes.insert(keyCoverImage, cover.fileName());
        attributes.insert(keyCoverVersion, wireNumber(versionNumber(cover.lastModified())));
    }
    return attributes;
}

quint64 versionNumber(const QDateTime &date)
{
    return quint64(LocalDB::linkIdFor(date.toString()));
}

int tagReadCount()
{
    return tagReads.loadAcquire();
}

} // namespace CustomAttributes
