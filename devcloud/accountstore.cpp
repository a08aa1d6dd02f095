/*
 * Holds accounts as user-to-password pairs, the time each user last gave a proof, and a list of
 * device records, all behind one mutex so that each public call runs whole. Text input flows
 * loadFile to addFromText to add, and check compares passwords against that table. linkDevice,
 * unlinkDevice and setHostName change the records and rewrite the JSON file through saveDevices
 * while still holding the lock. Call order matters: until setDeviceFile names a file, changes stay
 * in memory only, and when that file exists its records replace the ones held so far.
 */
#include "accountstore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>

bool AccountStore::loadFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // lineNumber counts every line read, skipped ones included, so an error names the line as it
    // sits in the file: a bad third line after a comment and a blank line reports ":3".
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Loading stops at the first bad line and keeps the accounts from earlier lines. A user
        // named twice also fails here under the same message, because add refuses duplicates.
        if (!addFromText(line)) {
            if (error)
                *error = QStringLiteral("%1:%2: expected user:password").arg(path).arg(lineNumber);
            return false;
        }
    }
    return true;
}

bool AccountStore::addFromText(const QString &text)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    // colon <= 0 rejects both a missing colon (-1) and an empty user name (0). The split is at the
    // first colon, so "ann:a:b" gives user "ann" and password "a:b", and "ann:" gives an empty
    // password, which add accepts.
    if (colon <= 0)
        return false;
    return add(text.left(colon), text.mid(colon + 1));
}

bool AccountStore::add(const QString &userName, const QString &password)
{
    QMutexLocker lock(&m_mutex);
    // An existing user is never overwritten, so the first password given stays.
    if (userName.isEmpty() || m_passwords.contains(userName))
        return false;
    m_passwords.insert(userName, password);
    return true;
}

bool AccountStore::check(const QString &userName, const QString &password) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_passwords.constFind(userName);
    // An unknown user fails just like a wrong password.
    return it != m_passwords.constEnd() && *it == password;
}

int AccountStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_passwords.size();
}

void AccountStore::noteProven(const QString &userName)
{
    QMutexLocker lock(&m_mutex);
    // Unknown users are ignored, so a proof attaches only to an existing account. A new proof
    // replaces the older time.
    if (m_passwords.contains(userName))
        m_proven.insert(userName, QDateTime::currentDateTimeUtc());
}

bool AccountStore::recentlyProven(const QString &userName) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_proven.constFind(userName);
    // secsTo counts whole seconds from the proof to now, so a proof 600 seconds old still counts
    // and one 601 seconds old does not. Entries are never removed; they only grow old.
    return it != m_proven.constEnd() && it->secsTo(QDateTime::currentDateTimeUtc()) <= proofSeconds;
}

void AccountStore::linkDevice(const Device &device)
{
    QMutexLocker lock(&m_mutex);
    // Dropping every record with the same id or the same origin keeps each id and each origin at
    // most once among linked devices.
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->deviceId == device.deviceId || it->origin == device.origin)
            it = m_devices.erase(it);
        else
            ++it;
    }
    m_devices.append(device);
    // saveDevices takes no lock of its own, so it is called only with m_mutex already held. QMutex
    // is not recursive, so locking again inside it would deadlock.
    saveDevices();
}

void AccountStore::unlinkDevice(const QString &deviceId)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->deviceId == deviceId)
            it = m_devices.erase(it);
        else
            ++it;
    }
    // The file is rewritten even when no record had that id.
    saveDevices();
}

void AccountStore::setHostName(const QString &origin, const QString &hostName)
{
    QMutexLocker lock(&m_mutex);
    for (Device &device : m_devices) {
        if (device.origin == origin && device.hostName != hostName) {
            device.hostName = hostName;
            // The file is written once for each record whose host name actually changes, and not
            // at all when none does.
            saveDevices();
        }
    }
}

QList<AccountStore::Device> AccountStore::devicesOf(const QString &userName) const
{
    QMutexLocker lock(&m_mutex);
    QList<Device> devices;
    for (const Device &device : m_devices) {
        if (!userName.isEmpty() && device.user == userName)
            devices.append(device);
    }
    return devices;
}

bool AccountStore::deviceByOrigin(const QString &origin, Device *device) const
{
    QMutexLocker lock(&m_mutex);
    for (const Device &known : m_devices) {
        // An empty origin never matches. On false, *device is left as it was, and it must not be
        // null.
        if (!origin.isEmpty() && known.origin == origin) {
            *device = known;
            return true;
        }
    }
    return false;
}

bool AccountStore::setDeviceFile(const QString &path, QString *error)
{
    QMutexLocker lock(&m_mutex);
    // The path is stored before any check, so later changes are written to it even if reading
    // fails below. An empty path, or a file that does not exist yet, counts as success and leaves
    // the records in memory untouched.
    m_deviceFile = path;
    QFile file(path);
    if (path.isEmpty() || !file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parsed;
    // At most 16 MiB is read; a longer file is cut off and then fails to parse.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(16 * 1024 * 1024), &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isArray()) {
        if (error)
            *error = QStringLiteral("%1: not a list of devices").arg(path);
        return false;
    }
    // The records are cleared only after the document has parsed as an array, so a bad file leaves
    // the earlier records in place.
    m_devices.clear();
    for (const QJsonValue &value : document.array()) {
        const QJsonObject object = value.toObject();
        Device device{object.value(QLatin1String("deviceId")).toString(), object.value(QLatin1String("origin")).toString(),
                      object.value(QLatin1String("name")).toString(), object.value(QLatin1String("user")).toString(),
                      object.value(QLatin1String("hostName")).toString()};
        // Entries lacking an origin or a user are dropped. A non-object entry becomes an empty
        // object and is dropped the same way.
        if (!device.origin.isEmpty() && !device.user.isEmpty())
            m_devices.append(device);
    }
    return true;
}

void AccountStore::saveDevices() const
{
    if (m_deviceFile.isEmpty())
        return;
    QJsonArray devices;
    for (const Device &device : m_devices) {
        devices.append(QJsonObject{{QStringLiteral("deviceId"), device.deviceId},
                                   {QStringLiteral("origin"), device.origin},
                                   {QStringLiteral("name"), device.name},
                                   {QStringLiteral("user"), device.user},
                                   {QStringLiteral("hostName"), device.hostName}});
    }
    // QSaveFile writes to a temporary file, and commit() replaces the old one, so an interrupted
    // write leaves the previous list. A failed open or commit passes silently.
    QSaveFile file(m_deviceFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(devices).toJson());
        file.commit();
    }
}
