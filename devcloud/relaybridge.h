#pragma once

#include "linkmessage.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class Relay;
class RelayClient;

// Lets threads other than the relay's send file requests to a device and wait for the
// replies. The relay and its links belong to one thread's event loop; every call here is
// posted there and waited for with a time-out, so a stopped or busy relay never hangs
// the caller for good.
class RelayBridge
{
public:
    struct Device
    {
        QString origin;
        QString name;     // the certificate's common name
        QString hostName; // the first part of every path the device serves; empty until it announced its shares
    };

    struct Reply
    {
        std::unique_ptr<LinkMessage> message; // null when the request never got an answer
        QString error;                        // why there is no message
        bool offline = false;                 // no message because the device is not linked now
        int link = -1;                        // the data link it went over
    };

    // Marks a file handle held open on `link` for as long as it lives, so that further
    // requests go to the device's other links: a download's steps stay on the link of
    // its handle, and two downloads on one link would take turns.
    class LinkHold
    {
    public:
        LinkHold(const RelayBridge *bridge, int link);
        ~LinkHold();
        LinkHold(const LinkHold &) = delete;
        LinkHold &operator=(const LinkHold &) = delete;

    private:
        const RelayBridge *m_bridge;
        int m_link;
    };

    explicit RelayBridge(Relay *relay, int timeoutMs = 60000);
    ~RelayBridge();
    RelayBridge(const RelayBridge &) = delete;
    RelayBridge &operator=(const RelayBridge &) = delete;

    QList<Device> devices() const;
    // The host name the device `origin` serves under, from its share announcements; empty
    // before it made one. Only on the relay's thread.
    static QString hostNameOf(const Relay *relay, const QString &origin);
    // Sends a request of `type` to the device with `origin` over `link` (-1: the least busy
    // one, counting requests in flight and handles held open).
    Reply call(const QString &origin, LinkMessage::LinkMessageType type, const QVariantHash &params,
               const QByteArray &data = QByteArray(), int link = -1) const;

    // A request sent without waiting for its reply. Requests started from one thread go
    // out on a link in the order they were started, and the device answers them in that
    // order: a caller may keep several steps of one file in flight and still learn of a
    // failure before it reports success.
    class Pending
    {
    public:
        Pending() = default;
        // Waits for the reply, at most the bridge's time-out from now. Once only.
        Reply wait();

    private:
        friend class RelayBridge;
        struct Waiter;
        std::shared_ptr<Waiter> m_waiter;
        int m_timeoutMs = 0;
    };
    Pending start(const QString &origin, LinkMessage::LinkMessageType type, const QVariantHash &params,
                  const QByteArray &data = QByteArray(), int link = -1) const;

    // Handles held open on each link (link id -> count); for tests.
    QHash<int, int> heldHandles() const;

private:
    void hold(int link, int delta) const;

    QPointer<Relay> m_relay;
    mutable std::mutex m_holdMutex;
    mutable QHash<int, int> m_held;
    int m_timeoutMs;
};
