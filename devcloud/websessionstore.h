#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>

// Signed-in browser sessions of the web gateway, shared by the server's threads. A
// session is known by a random token the browser keeps in a cookie; a second random
// token guards its state-changing requests against other sites.
class WebSessionStore
{
public:
    struct Session
    {
        QString user;
        QByteArray csrfToken;
        QDateTime expires;
    };

    explicit WebSessionStore(int lifetimeSeconds = 12 * 3600) : m_lifetime(lifetimeSeconds) {}

    // A new session for `user`; returns its cookie token.
    QByteArray create(const QString &user);
    // The live session of `token`, or false (unknown or expired).
    bool find(const QByteArray &token, Session *session) const;
    void remove(const QByteArray &token);

    static QByteArray randomToken();

private:
    void dropExpired();

    mutable QMutex m_mutex;
    QHash<QByteArray, Session> m_sessions;
    int m_lifetime;
};
