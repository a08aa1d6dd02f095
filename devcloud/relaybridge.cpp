#include "relaybridge.h"

#include "relay.h"
#include "relayclient.h"
#include "relaydevice.h"
#include "relayrequest.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Filled on the relay's thread, read by the waiting one; shared so that either side may
// go first without the other's memory going away.
template <typename T>
struct Handoff
{
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    T value;

    void put(T result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        value = std::move(result);
        done = true;
        ready.notify_all();
    }

    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done; });
    }
};

} // namespace

RelayBridge::RelayBridge(Relay *relay, int timeoutMs) : m_relay(relay), m_timeoutMs(timeoutMs) {}

RelayBridge::~RelayBridge() = default;

QList<RelayBridge::Device> RelayBridge::devices() const
{
    auto handoff = std::make_shared<Handoff<QList<Device>>>();
    Relay *relay = m_relay.data();
    if (!relay)
        return {};
    QMetaObject::invokeMethod(
        relay,
        [relay, handoff] {
            QList<Device> devices;
            const QStringList origins = relay->devices();
            const QList<RelayNotice> notices = relay->notices();
            for (const QString &origin : origins) {
                Device device{origin, relay->device(origin)->name(), QString()};
                // The host name the device serves under comes with its share announcements.
                for (auto notice = notices.crbegin(); notice != notices.crend(); ++notice) {
                    const QString host = notice->params.value(QStringLiteral("sharename")).toString();
                    if (notice->device == origin && notice->type == LinkMessage::UpdateShare && !host.isEmpty()) {
                        device.hostName = host;
                        break;
                    }
                }
                devices += device;
            }
            handoff->put(devices);
        },
        Qt::QueuedConnection);
    if (!handoff->wait(m_timeoutMs))
        return {};
    std::lock_guard<std::mutex> lock(handoff->mutex);
    return handoff->value;
}

RelayBridge::Reply RelayBridge::call(const QString &origin, LinkMessage::LinkMessageType type,
                                     const QVariantHash &params, const QByteArray &data, int link) const
{
    auto handoff = std::make_shared<Handoff<Reply>>();
    Relay *relay = m_relay.data();
    if (!relay || origin.isEmpty()) {
        Reply failed;
        failed.error = QStringLiteral("The device is offline");
        return failed;
    }
    QMetaObject::invokeMethod(
        relay,
        [relay, handoff, origin, type, params, data, link] {
            if (!relay->device(origin)) {
                Reply failed;
                failed.error = QStringLiteral("The device is offline");
                handoff->put(std::move(failed));
                return;
            }
            RelayClient client(relay);
            client.setDevice(origin);
            LinkMessage request;
            request.setType(type);
            request.setParams(params);
            request.setData(data);
            RelayRequest *pending = client.send(request, link);
            QObject::connect(pending, &RelayRequest::finished, pending, [pending, handoff] {
                Reply reply;
                reply.link = pending->link();
                reply.message = pending->takeReply();
                if (!reply.message)
                    reply.error = pending->errorString();
                handoff->put(std::move(reply));
                pending->deleteLater();
            });
        },
        Qt::QueuedConnection);
    if (!handoff->wait(m_timeoutMs)) {
        Reply late;
        late.error = QStringLiteral("The device did not answer in time");
        return late;
    }
    std::lock_guard<std::mutex> lock(handoff->mutex);
    return std::move(handoff->value);
}
