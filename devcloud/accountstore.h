#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

// The stand-in cloud's accounts: user names and passwords, in memory, and the devices
// provisioned for each account. Shared by the service threads, so every call locks.
class AccountStore
{
public:
    struct Device
    {
        QString deviceId; // as the device names itself to the REST service
        QString origin;   // the hex MD5 of its certificate: how the relay knows it
        QString name;     // the certificate's common name
        QString user;     // the account it belongs to
        QString hostName; // the first part of its paths, once it announced its shares
    };

    // Lines of "user:password" (the password may hold colons); blank lines and
    // lines starting with '#' are skipped.
    bool loadFile(const QString &path, QString *error);
    // "user:password" as given on the command line.
    bool addFromText(const QString &text);

    // False when the user exists already or the name is empty.
    bool add(const QString &userName, const QString &password);
    bool check(const QString &userName, const QString &password) const;
    int size() const;

    // Someone showed the account's password just now (a sign-in check or the account's
    // creation): a device provisioned for it soon after belongs to it.
    void noteProven(const QString &userName);
    bool recentlyProven(const QString &userName) const;

    // Keeps the device as the account's; a device id provisioned again replaces its
    // record (a new certificate, perhaps another account).
    void linkDevice(const Device &device);
    // Forgets the device with that id (its key was removed).
    void unlinkDevice(const QString &deviceId);
    void setHostName(const QString &origin, const QString &hostName);
    QList<Device> devicesOf(const QString &userName) const;
    // The record of the device the relay knows by `origin`; false when no account has it.
    bool deviceByOrigin(const QString &origin, Device *device) const;

    // Keeps the device records in `path` (JSON), read now and written on each change, so
    // that devices stay with their accounts across restarts. Empty: memory only.
    bool setDeviceFile(const QString &path, QString *error);

    // How long after a proof a device may still be provisioned for the account.
    static constexpr int proofSeconds = 600;

private:
    void saveDevices() const;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_passwords;
    QHash<QString, QDateTime> m_proven;
    QList<Device> m_devices;
    QString m_deviceFile;
};
