#include "accountstore.h"

#include <QFile>
#include <QMutexLocker>

bool AccountStore::loadFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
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
    if (colon <= 0)
        return false;
    return add(text.left(colon), text.mid(colon + 1));
}

bool AccountStore::add(const QString &userName, const QString &password)
{
    QMutexLocker lock(&m_mutex);
    if (userName.isEmpty() || m_passwords.contains(userName))
        return false;
    m_passwords.insert(userName, password);
    return true;
}

bool AccountStore::check(const QString &userName, const QString &password) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_passwords.constFind(userName);
    return it != m_passwords.constEnd() && *it == password;
}

int AccountStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_passwords.size();
}
