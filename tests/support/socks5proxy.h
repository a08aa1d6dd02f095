#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QStringList>
#include <QTcpServer>

// A SOCKS5 proxy on loopback for tests: CONNECT only, with username/password
// authentication when credentials are set. It resolves no names through DNS:
// only names given to mapHost() and address literals, so a peer that reaches
// a mapped name can only have come through the proxy.
class Socks5Proxy : public QTcpServer
{
    Q_OBJECT

public:
    struct Credentials
    {
        QByteArray user;
        QByteArray password;
        bool operator==(const Credentials &other) const
        {
            return user == other.user && password == other.password;
        }
    };

    explicit Socks5Proxy(QObject *parent = nullptr);

    // Clients must then authenticate with exactly these; without, no authentication.
    void setCredentials(const QByteArray &user, const QByteArray &password);
    void mapHost(const QString &name, const QHostAddress &address);

    // Every set of credentials a client offered, accepted or not, in order.
    QList<Credentials> offeredCredentials() const { return m_offered; }
    // "host:port" as requested, for each connection relayed to its target.
    QStringList relayedTargets() const { return m_relayed; }
    int relayedCount() const { return m_relayed.size(); }
    // Clients turned away for their credentials or a target that could not be reached.
    int refusedCount() const { return m_refused; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class Socks5Session;

    bool requiresAuthentication() const { return !m_credentials.user.isEmpty() || !m_credentials.password.isEmpty(); }
    QHostAddress resolve(const QString &host) const;

    Credentials m_credentials;
    QHash<QString, QHostAddress> m_hosts;
    QList<Credentials> m_offered;
    QStringList m_relayed;
    int m_refused = 0;
};
