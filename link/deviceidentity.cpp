/*
 * Keeps the device id and key in memory and stores each as a one-line file in the profile folder,
 * next to the certificate and key files named by the profile paths. load fills both from disk,
 * saveId and saveKey write them back, and backUpAndClearId with restoreId keep a previous id aside
 * while a login is tried.
 */
#include "deviceidentity.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

// Exactly 64 characters, so bounded(64) in generateId picks any index from 0 to 63 and never
// reaches the terminating zero.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$0123456789";
constexpr int idLength = 10;

// Reads only the first line, trimmed; `found` tells a missing file from an empty one, which both
// give an empty string.
QString readFirstLine(const QString &path, bool *found)
{
    QFile file(path);
    *found = file.open(QIODevice::ReadOnly);
    if (!*found)
        return {};
    return QString::fromUtf8(file.readLine()).trimmed();
}

bool writeLine(const QString &path, const QString &value, bool ownerOnly)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Permissions are set after the file is opened and truncated, so an owner-only file exists
    // empty for a moment; a failed change reports failure without writing.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const QByteArray line = value.toUtf8() + '\n';
    // A short write counts as failure.
    return file.write(line) == line.size();
}

} // namespace

DeviceIdentity::DeviceIdentity(const ProfilePaths &paths)
    : m_paths(paths)
{
}

QString DeviceIdentity::idFile() const
{
    return QDir(m_paths.profileDir).filePath(QStringLiteral("device.id"));
}

QString DeviceIdentity::keyFile() const
{
    return QDir(m_paths.profileDir).filePath(QStringLiteral("device.key"));
}

void DeviceIdentity::load()
{
    bool found = false;
    m_id = readFirstLine(idFile(), &found);
    // A missing id file leaves the id empty.
    if (found)
        qDebug() << "Device Id:" << m_id;
    m_key = readFirstLine(keyFile(), &found);
    if (found)
        qDebug() << "Device Key:" << (m_key.isEmpty() ? "empty" : "read");
    else
        m_key = m_id;
}

void DeviceIdentity::backUpAndClearId()
{
    m_backupId = m_id;
    m_id.clear();
}

void DeviceIdentity::restoreId()
{
    // Only an empty id is restored, so an id set by a successful login is kept.
    if (m_id.isEmpty())
        m_id = m_backupId;
}

bool DeviceIdentity::saveId() const
{
    qInfo() << "Saving device id" << m_id << "to" << idFile();
    return writeLine(idFile(), m_id, false);
}

bool DeviceIdentity::saveKey() const
{
    // The key is the account password in Base64: it stays out of the log.
    qInfo() << "Saving device key" << "to" << keyFile();
    // It unlocks the private key and holds the password: for the owner's eyes only.
    return writeLine(keyFile(), m_key, true);
}

void DeviceIdentity::removeAll()
{
    m_id.clear();
    m_key.clear();
    QFile::remove(idFile());
    QFile::remove(keyFile());
    removeCertificateAndKey();
}

void DeviceIdentity::removeCertificateAndKey() const
{
    if (QFile::exists(m_paths.certFile))
        QFile::remove(m_paths.certFile);
    if (QFile::exists(m_paths.keyFile))
        QFile::remove(m_paths.keyFile);
}

QString DeviceIdentity::generateId()
{
    // The system generator, not a clock-seeded one: ids of devices made in the
    // same instant must not collide.
    QString id;
    // Drawn characters already present are skipped, so the result has ten distinct characters;
    // with 64 to choose from the loop always ends.
    while (id.size() < idLength) {
        const QChar c = QLatin1Char(alphabet[QRandomGenerator::system()->bounded(64)]);
        if (!id.contains(c))
            id.append(c);
    }
    return id;
}

QString DeviceIdentity::deriveKey(const QString &id, const QString &userName, const QString &password)
{
    // Example: id "ABCDEFGHIJ", user "u" and password "p" give the Base64 of "ABCDEFGHIJ:u:p".
    return QString::fromLatin1(QStringLiteral("%1:%2:%3").arg(id, userName, password).toUtf8().toBase64());
}
