/*
 * Builds the attribute hash that a listing sends for one file or folder. A readme beside the item
 * supplies its title and description, and otherwise the file name and the type text are used.
 * Audio files can then take their title and comment from their tags, but only where the readme
 * gave none. Other items are checked for a cover sidecar, which sets the preview and cover flags.
 * Tags are cached per absolute path and reused while the file's modification time and size stay
 * the same.
 */
#include "customattributes.h"

#include "localdb.h"
#include "localfilebackend.h"
#include "mimetypes.h"
#include "resourcekeys.h"
#include "tagstream.h"

#include <QAtomicInt>
#include <QCache>
#include <QDir>
#include <QFile>

#include <mutex>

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

// Counts calls to readTags, including those whose open fails; cache hits are not counted.
QAtomicInt tagReads;

struct AudioTags
{
    QDateTime modified;
    // A size of -1 never equals a real file size, so a default entry cannot match the cache check.
    qint64 size = -1;
    bool hasTag = false;
    QString title;
    QString album;
    QString artist;
    QString comment;
};

// A standard mutex rather than QMutex: its locking is visible to the thread sanitizer,
// which cannot see into the uninstrumented Qt library.
std::mutex tagCacheMutex;
// Holds at most 4096 entries at the default cost of one each, and takes ownership of the inserted
// objects.
QCache<QString, AudioTags> tagCache(4096);

QString toQString(const TagLib::String &text)
{
    return QString::fromStdWString(text.toWString());
}

AudioTags readTags(const QFileInfo &item, const BeneathOpener &opener)
{
    AudioTags tags;
    // The time and size are stored before the file is opened, so a failed or tagless read is
    // cached too and is not retried until the file changes.
    tags.modified = item.lastModified();
    tags.size = item.size();
    tagReads.ref();
    const std::unique_ptr<TagStream> stream =
        TagStream::open(opener, QDir::toNativeSeparators(item.absoluteFilePath()));
    if (!stream)
        return tags;
    // Nothing here needs the audio properties, and reading them can mean scanning the stream.
    const TagLib::FileRef file(stream.get(), false);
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

AudioTags audioTags(const QFileInfo &item, const BeneathOpener &opener)
{
    const QString key = item.absoluteFilePath();
    {
        const std::lock_guard<std::mutex> locker(tagCacheMutex);
        const AudioTags *cached = tagCache.object(key);
        // The entry is copied out while the lock is held, because the cache may evict and delete
        // it once the lock is released.
        if (cached && cached->modified == item.lastModified() && cached->size == item.size())
            return *cached;
    }
    // Read without the lock, so two threads can read the same file at once; the later insert
    // replaces the earlier one.
    const AudioTags tags = readTags(item, opener);
    const std::lock_guard<std::mutex> locker(tagCacheMutex);
    tagCache.insert(key, new AudioTags(tags));
    return tags;
}

// The link carries signed 64-bit numbers only; the same 64 bits go as one.
QVariant wireNumber(quint64 version)
{
    // For example, 2^63 is sent as -2^63, and the receiver must read the bits back as unsigned.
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
bool readReadme(const QFileInfo &item, const BeneathOpener &opener, QVariantHash &attributes)
{
    QFile readme;
    if (!opener.openFile(readme, LocalFileBackend::readmePath(item), QIODevice::ReadOnly))
        return false;

    // The first line is taken as the title, and customtitle is set only when that line is not
    // blank.
    const QString title = readLine(readme).trimmed();
    attributes.insert(keyTitle, title);
    attributes.insert(keyCustomTitle, !title.isEmpty());

    QStringList taken;
    if (!readme.atEnd()) {
        // A rule on the second line underlines the title, so it is dropped rather than taken as
        // description.
        const QString second = readLine(readme);
        if (!startsWithRule(second.trimmed()))
            taken.append(second);
    }
    // At most three more lines are looked at, and a blank line still uses up one of them. For
    // example, "T", "==", "a", "b" gives title "T" and description "a" followed by "b".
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

    // Each kept line keeps its line break, so joining with nothing rebuilds the original text.
    const QString description = taken.join(QString()).trimmed();
    attributes.insert(keyDescription, description);
    // Set when a description exists and more of the file remains unread.
    attributes.insert(keyLongDescr, !description.isEmpty() && !readme.atEnd());
    attributes.insert(keyCustomDescr, !description.isEmpty());
    attributes.insert(keyDescrVersion, wireNumber(versionNumber(readme.fileTime(QFileDevice::FileModificationTime))));
    return true;
}

void addAudioTags(const QFileInfo &item, const BeneathOpener &opener, QVariantHash &attributes)
{
    const AudioTags tags = audioTags(item, opener);
    if (!tags.hasTag)
        return;
    // The cover flag is set whenever a tag exists, whether or not it holds a picture.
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

// The cover sidecar's time when it is a regular file that lies inside; invalid otherwise.
QDateTime coverTime(const QString &path, const BeneathOpener &opener)
{
    if (opener.isResource()) {
        const QFileInfo cover(path);
        return cover.isFile() ? cover.lastModified() : QDateTime();
    }
    struct stat status;
    if (!opener.stat(path, &status) || !S_ISREG(status.st_mode))
        return QDateTime();
    // The nanoseconds are truncated to whole milliseconds.
    return QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
}

} // namespace

QVariantHash forItem(const QFileInfo &item, const BeneathOpener &opener)
{
    // A directory is typed as "folder" without a MIME lookup.
    return forItem(item, opener, item.isDir() ? QStringLiteral("folder") : MimeTypes::nameForFile(item, opener));
}

QVariantHash forItem(const QFileInfo &item, const BeneathOpener &opener, const QString &typeText)
{
    // All three flags start as false so that they are present even when no readme exists.
    QVariantHash attributes{{keyCustomTitle, false}, {keyCustomDescr, false}, {keyLongDescr, false}};

    if (!readReadme(item, opener, attributes)) {
        attributes.insert(keyTitle, item.fileName());
        attributes.insert(keyDescription, typeText);
    }

    // Audio items return before the cover sidecar is looked at, and an audio-named directory gets
    // no tag read.
    if (LocalFileBackend::isAudio(item)) {
        if (item.isFile())
            addAudioTags(item, opener, attributes);
        return attributes;
    }

    const QString coverPath = LocalFileBackend::coverPath(item);
    const QDateTime coverModified = coverTime(coverPath, opener);
    const bool hasCover = coverModified.isValid();
    // A preview is offered for image types, or for any item that has a cover.
    attributes.insert(keyPreview, typeText.startsWith(QLatin1String("image")) || hasCover);
    attributes.insert(keyCover, hasCover);
    if (hasCover) {
        attributes.insert(keyCoverImage, QFileInfo(coverPath).fileName());
        attributes.insert(keyCoverVersion, wireNumber(versionNumber(coverModified)));
    }
    return attributes;
}

quint64 versionNumber(const QDateTime &date)
{
    // The default text form of a date drops milliseconds, so two times within the same second give
    // linkIdFor the same text.
    return quint64(LocalDB::linkIdFor(date.toString()));
}

int tagReadCount()
{
    return tagReads.loadAcquire();
}

} // namespace CustomAttributes
