/*
 * Keeps browser sessions in a hash from cookie token to user, CSRF token and expiry. One mutex
 * guards the hash, so the server's threads can create, look up and remove sessions concurrently.
 * Expired sessions are swept only when a new one is created; until then, find treats them as
 * absent.
 */
#include "websessionstore.h"

#include <QMutexLocker>
#include <QRandomGenerator>

QByteArray WebSessionStore::randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // 32 system-random bytes, filled as eight 32-bit words, become a 43-character URL-safe base64
    // string with no padding.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray WebSessionStore::create(const QString &user)
{
    const QByteArray token = randomToken();
    QMutexLocker lock(&m_mutex);
    dropExpired();
    m_sessions.insert(token, {user, randomToken(), QDateTime::currentDateTimeUtc().addSecs(m_lifetime)});
    return token;
}

bool WebSessionStore::find(const QByteArray &token, Session *session) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.constFind(token);
    // An empty token is refused even when the hash happens to hold it.
    if (token.isEmpty() || it == m_sessions.constEnd() || it->expires < QDateTime::currentDateTimeUtc())
        return false;
    *session = *it;
    return true;
}

void WebSessionStore::remove(const QByteArray &token)
{
    QMutexLocker lock(&m_mutex);
    m_sessions.remove(token);
}

void WebSessionStore::dropExpired()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->expires < now)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}
