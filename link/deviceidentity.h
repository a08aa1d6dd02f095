#pragma once

#include "systemconfig.h"

#include <QString>

// The device's identity files in the profile folder: "device.id", "device.key",
// and the CA, certificate and key files named by the configuration.
class DeviceIdentity
{
public:
    explicit DeviceIdentity(const ProfilePaths &paths);

    const ProfilePaths &paths() const { return m_paths; }
    QString idFile() const;
    QString keyFile() const;

    // Reads "device.id" and "device.key"; without a key file the id doubles as key.
    void load();

    QString id() const { return m_id; }
    QString key() const { return m_key; }
    void setId(const QString &id) { m_id = id; }
    void setKey(const QString &key) { m_key = key; }

    // Keeps the current id aside while a new login is tried, and puts it back
    // after a failed one. An id that was not cleared stays as it is.
    void backUpAndClearId();
    void restoreId();

    bool saveId() const;
    bool saveKey() const;
    // Forgets id and key and deletes both files with the certificate and key files.
    void removeAll();
    // Deletes the certificate and key files when they exist.
    void removeCertificateAndKey() const;

    // Ten distinct characters of a 64-character alphabet.
    static QString generateId();
    // Base64 of "id:user:password" in UTF-8: the passphrase of the key file too.
    static QString deriveKey(const QString &id, const QString &userName, const QString &password);

private:
    ProfilePaths m_paths;
    QString m_id;
    QString m_backupId;
    QString m_key;
};
