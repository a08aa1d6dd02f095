/*
 * Turns a path into a volume id by Base64-encoding the machine host name followed by the volume's
 * display name. The ids are cached per device number taken from stat. Paths starting with ":" and
 * paths stat cannot reach are computed afresh on every call.
 */
#include "storageids.h"

#include <QFile>
#include <QHash>
#include <mutex>
#include <QStorageInfo>
#include <QSysInfo>

#include <sys/stat.h>

namespace {

std::mutex cacheMutex;
QHash<quint64, QString> cache;

QString compute(const QString &path)
{
    const QByteArray text = QSysInfo::machineHostName().toUtf8() + QStorageInfo(path).displayName().toUtf8();
    return QString::fromLatin1(text.toBase64());
}

} // namespace

namespace StorageIds {

QString forPath(const QString &path)
{
    struct stat status;
    if (path.startsWith(QLatin1Char(':')) || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return compute(path);
    const quint64 device = quint64(status.st_dev);
    {
        std::lock_guard<std::mutex> locker(cacheMutex);
        const auto it = cache.constFind(device);
        if (it != cache.constEnd())
            return it.value();
    }
    // The lock is not held while the id is computed, so two threads may compute the same device's
    // id; the later insert simply overwrites the earlier one.
    const QString id = compute(path);
    std::lock_guard<std::mutex> locker(cacheMutex);
    cache.insert(device, id);
    return id;
}

} // namespace StorageIds
