#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// The stand-in cloud's accounts: user names and passwords, in memory. Shared by
// the service threads, so every call locks.
class AccountStore
{
public:
    // Lines of "user:password" (the password may hold colons); blank lines and
    // lines starting with '#' are skipped.
    bool loadFile(const QString &path, QString *error);
    // "user:password" as given on the command line.
    bool addFromText(const QString &text);

    // False when the user exists already or the name is empty.
    bool add(const QString &userName, const QString &password);
    bool check(const QString &userName, const QString &password) const;
    int size() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QString> m_passwords;
};
