#pragma once

#include "linkmessage.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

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
        int link = -1;                        // the data link it went over
    };

    explicit RelayBridge(Relay *relay, int timeoutMs = 60000);
    ~RelayBridge();
    RelayBridge(const RelayBridge &) = delete;
    RelayBridge &operator=(const RelayBridge &) = delete;

    QList<Device> devices() const;
    // Sends a request of `type` to the device with `origin` over `link` (-1: the least busy one).
    Reply call(const QString &origin, LinkMessage::LinkMessageType type, const QVariantHash &params,
               const QByteArray &data = QByteArray(), int link = -1) const;

private:
    QPointer<Relay> m_relay;
    int m_timeoutMs;
};
