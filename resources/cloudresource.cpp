/*
 * Supplies the default behaviour of the resource interface, which subclasses override where they
 * can do better. A directory copy in copyTo walks childNames(), opens each child on both sides
 * through openInstance and recurses, while a file copy streams read() into write() in chunks of
 * the process-wide copy chunk size. Several defaults report failure or return empty values, so a
 * subclass that offers a feature must override it. The lazily made id is guarded by a single mutex
 * shared by every resource.
 */
#include "cloudresource.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QLocale>
#include <QRandomGenerator>

#include <cstring>
#include <mutex>

namespace {

// The one error text copyTo records for every failure, whatever its cause.
const QString forbidden = QStringLiteral("HTTP/1.1 403 Forbidden");
// Shared by all resources and read without ordering against other data, so relaxed atomic
// operations suffice.
QAtomicInteger<qint64> chunkSize(2097152);
std::mutex idMutex; // a shared node may be asked for its id from two threads at once

} // namespace

// The letters id() picks from; the "% 26" in id() must match this string's length.
CloudResource::CloudResource()
    : m_idAlphabet(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
{
}

CloudResource::~CloudResource() = default;

bool CloudResource::closeChecked()
{
    close();
    return true;
}

// Goes through read() into a temporary array and then copies, so the result can be smaller than
// maxLength; a negative length returns -1 without reading.
qint64 CloudResource::readInto(char *data, qint64 maxLength)
{
    if (maxLength < 0)
        return -1;
    const QByteArray bytes = read(maxLength);
    memcpy(data, bytes.constData(), size_t(bytes.size()));
    return bytes.size();
}

// Reports failure, so in the base class moveTo never removes the source.
bool CloudResource::remove(bool)
{
    return false;
}

QString CloudResource::createPublicLink(const QVariantHash &)
{
    return QString();
}

QString CloudResource::publicLink()
{
    return QString();
}

void CloudResource::removePublicLink()
{
}

// For example "ID: k, Name: n, Exists: 1, isDir: 0, isFile: 1", with each flag written as 0 or 1.
QString CloudResource::describe()
{
    return QStringList{QStringLiteral("ID: ") + uniqueKey(), QStringLiteral("Name: ") + name(),
                       QStringLiteral("Exists: %1").arg(exists() ? 1 : 0),
                       QStringLiteral("isDir: %1").arg(isDir() ? 1 : 0),
                       QStringLiteral("isFile: %1").arg(isFile() ? 1 : 0)}
        .join(QStringLiteral(", "));
}

QVariantHash CloudResource::customAttributes()
{
    return QVariantHash();
}

QVariantHash CloudResource::linkData()
{
    return QVariantHash();
}

bool CloudResource::hasContent()
{
    return !isDir();
}

QString CloudResource::typeName()
{
    return isDir() ? QStringLiteral("dir") : QStringLiteral("file");
}

// A null target records nothing. Errors are keyed by name, so a later failure under the same name
// replaces the earlier text.
void CloudResource::copyTo(CloudResource *target, CopyErrors &errors)
{
    if (!target)
        return;
    if (isDir()) {
        if (!target->makeDir()) {
            errors.insert(target->name(), forbidden);
            return;
        }
        // Each child is opened by its single name part without creating it, on both the source and
        // target side.
        const QStringList names = childNames();
        for (const QString &childName : names) {
            CloudResource *from = openInstance({childName}, QString(), false);
            CloudResource *to = target->openInstance({childName}, QString(), false);
            if (from && to)
                from->copyTo(to, errors);
            else
                errors.insert(childName, forbidden);
            // Only per-request instances are deleted here; nodes that belong to the tree stay
            // alive.
            if (from && from->isInstance())
                delete from;
            if (to && to->isInstance())
                delete to;
        }
        return;
    }

    // open() signals failure with -1.
    if (open(QIODevice::ReadOnly) == -1) {
        errors.insert(name(), forbidden);
        return;
    }
    if (target->open(QIODevice::WriteOnly) == -1) {
        close();
        errors.insert(target->name(), forbidden);
        return;
    }
    // Read once, so a change to the chunk size during the copy does not affect it.
    const qint64 chunk = copyChunkSize();
    while (!atEnd()) {
        const QByteArray bytes = read(chunk);
        // An empty read before atEnd() is treated as a failure, which also keeps the loop from
        // spinning forever.
        if (bytes.isEmpty()) {
            errors.insert(target->name(), forbidden);
            break;
        }
        if (target->write(bytes) != bytes.size()) {
            // A short write would otherwise leave a truncated copy that looks complete.
            errors.insert(target->name(), forbidden);
            break;
        }
    }
    // Both sides are closed on every path that got this far, success or break.
    target->close();
    close();
}

// The source is removed only when errors is empty after the copy, so entries that were already in
// the hash also keep the source.
void CloudResource::moveTo(CloudResource *target, CopyErrors &errors)
{
    copyTo(target, errors);
    if (errors.isEmpty())
        remove(false);
}

bool CloudResource::copyLocal(const QString &)
{
    return false;
}

bool CloudResource::moveLocal(const QString &)
{
    return false;
}

bool CloudResource::renameLocal(const QString &)
{
    return false;
}

// Starts from a full directory mask and clears bits. A readable, non-writable file becomes
// "-r--r--r--": being a file clears positions 0, 3, 6 and 9, and not being writable clears 2, 5
// and 8.
QString CloudResource::permissions()
{
    QString text = QStringLiteral("drwxr-xr-x");
    if (isFile()) {
        for (int i : {0, 3, 6, 9})
            text[i] = QLatin1Char('-');
    }
    if (!isReadable()) {
        for (int i : {1, 4, 7})
            text[i] = QLatin1Char('-');
    }
    if (!isWritable()) {
        for (int i : {2, 5, 8})
            text[i] = QLatin1Char('-');
    }
    if (!isExecutable()) {
        for (int i : {3, 6, 9})
            text[i] = QLatin1Char('-');
    }
    return text;
}

// Made on first call from a fixed prefix and 16 random letters, then kept for the resource's
// lifetime; the lock stops two threads from building two different ids.
QString CloudResource::id()
{
    std::lock_guard<std::mutex> locker(idMutex);
    if (m_id.isEmpty()) {
        m_id = QStringLiteral("kestrom:");
        for (int i = 0; i < 16; ++i)
            m_id.append(m_idAlphabet.at(int(QRandomGenerator::system()->generate() % 26)));
    }
    return m_id;
}

void CloudResource::setOwnerTag(const QString &tag)
{
    m_ownerTag = tag;
}

QString CloudResource::ownerTag()
{
    return m_ownerTag;
}

// An MD5 hex digest of the text, the date text and the decimal size joined together, so any change
// in one of them gives a new tag.
QString CloudResource::makeETag(bool quoted, const QString &text, const QString &dateText, qint64 size)
{
    const QString source = text + dateText + QString::number(size);
    QString tag = QString::fromLatin1(QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Md5).toHex());
    if (quoted) {
        // The digest is hex, so the quote checks only matter for callers that pass a
        // pre-quoted text through an override.
        if (!tag.startsWith(QLatin1Char('"')))
            tag.prepend(QLatin1Char('"'));
        if (!tag.endsWith(QLatin1Char('"')))
            tag.append(QLatin1Char('"'));
    }
    return tag;
}

// A zero or negative value restores the default.
void CloudResource::setCopyChunkSize(qint64 bytes)
{
    chunkSize.storeRelaxed(bytes > 0 ? bytes : 2097152);
}

qint64 CloudResource::copyChunkSize()
{
    return chunkSize.loadRelaxed();
}

// The C locale keeps day and month names in English whatever the system locale is, and the
// conversion to UTC makes the GMT suffix correct.
QString CloudResource::httpDate(const QDateTime &dateTime)
{
    return QLocale::c().toString(dateTime.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) +
           QStringLiteral(" GMT");
}
