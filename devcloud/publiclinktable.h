#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantHash>

struct RelayNotice;

// The public links the gateway serves at "/shared/<token>": which device and which item of
// its tree each token stands for. Filled from the links the devices announce (and report in
// listings), emptied when a link is removed. Shared by the server's threads and the relay's.
class PublicLinkTable
{
public:
    struct Link
    {
        QString token;    // as it appears in the gateway's URLs
        QString nodeLink; // as the device wrote it: "/shared/" + its token
        QString origin;   // the device
        QString itemPath; // the item in the device's tree
        QDateTime expires; // invalid: never
        bool writable = false;
    };

    // The URL token of a device's link "/shared/<Base64>": the same token in the URL-safe
    // alphabet, so that it is one path segment. Empty for anything else.
    static QString tokenOf(const QString &nodeLink);
    // The expiry a device's link data names; invalid when it names none.
    static QDateTime expiryOf(const QVariantHash &linkData);

    // Takes a link the device `origin` announced or reported for `itemPath`.
    void put(const QString &origin, const QString &itemPath, const QString &nodeLink, const QVariantHash &linkData);
    // Takes the link of a device's GetPublicLink notice; other notices are ignored. Devices
    // name the item beneath their host, which `hostName` is.
    void take(const RelayNotice &notice, const QString &hostName);
    bool find(const QString &token, Link *link) const;
    void remove(const QString &token);
    void removeItem(const QString &origin, const QString &itemPath);
    int size() const;

    // A device may announce any number of links; beyond this many the oldest go.
    static constexpr int maxLinks = 100000;

private:
    mutable QMutex m_mutex;
    QHash<QString, Link> m_links;
    QHash<QString, QString> m_tokenOfItem; // origin + '\n' + item path -> token
    quint64 m_serial = 0;
    QHash<QString, quint64> m_age;
};
