/*
 * Carries requests from worker threads onto the relay's thread and brings results back. Each call
 * posts a lambda with Qt::QueuedConnection, so it runs on the relay's event loop; the lambda fills
 * a shared Handoff and the caller blocks on its condition variable for at most the bridge's
 * time-out. start returns a Pending at once and call is start followed by wait. LinkHold objects
 * adjust m_held under m_holdMutex, and start copies those counts so the relay thread can pick the
 * least loaded data link. None of these calls may block the relay's own thread, because the posted
 * lambda could then run only after the wait had timed out.
 */
#include "relaybridge.h"

#include "relay.h"
#include "relayclient.h"
#include "relaydatalink.h"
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
        // done is set under the lock before the notification, so a waiter that comes later still
        // sees the result.
        done = true;
        ready.notify_all();
    }

    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups and a put made before the wait began; false means
        // the time-out passed.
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
            for (const QString &origin : origins)
                devices += Device{origin, relay->device(origin)->name(), hostNameOf(relay, origin)};
            handoff->put(devices);
        },
        Qt::QueuedConnection);
    // A time-out gives an empty list, which callers cannot tell apart from having no devices.
    if (!handoff->wait(m_timeoutMs))
        return {};
    std::lock_guard<std::mutex> lock(handoff->mutex);
    return handoff->value;
}

QString RelayBridge::hostNameOf(const Relay *relay, const QString &origin)
{
    const QList<RelayNotice> notices = relay->notices();
    // The newest UpdateShare notice from that device with a non-empty share name wins.
    for (auto notice = notices.crbegin(); notice != notices.crend(); ++notice) {
        const QString host = notice->params.value(QStringLiteral("sharename")).toString();
        if (notice->device == origin && notice->type == LinkMessage::UpdateShare && !host.isEmpty())
            return host;
    }
    return QString();
}

// Defined here so that Handoff stays private to this file while the header names only Waiter.
struct RelayBridge::Pending::Waiter : Handoff<Reply>
{
};

RelayBridge::Reply RelayBridge::call(const QString &origin, LinkMessage::LinkMessageType type,
                                     const QVariantHash &params, const QByteArray &data, int link) const
{
    return start(origin, type, params, data, link).wait();
}

RelayBridge::Reply RelayBridge::Pending::wait()
{
    // Moving the pointer out makes a second wait() find none and return the "No request to wait
    // for" reply.
    const std::shared_ptr<Waiter> waiter = std::move(m_waiter);
    if (!waiter) {
        Reply failed;
        failed.error = QStringLiteral("No request to wait for");
        return failed;
    }
    // After a time-out the relay side may still put into the waiter, which the shared pointer
    // keeps alive.
    if (!waiter->wait(m_timeoutMs)) {
        Reply late;
        late.error = QStringLiteral("The device did not answer in time");
        return late;
    }
    std::lock_guard<std::mutex> lock(waiter->mutex);
    return std::move(waiter->value);
}

RelayBridge::Pending RelayBridge::start(const QString &origin, LinkMessage::LinkMessageType type,
                                        const QVariantHash &params, const QByteArray &data, int link) const
{
    Pending started;
    started.m_timeoutMs = m_timeoutMs;
    auto handoff = std::make_shared<Pending::Waiter>();
    started.m_waiter = handoff;
    Relay *relay = m_relay.data();
    // The failure is put before returning, so wait() on this Pending returns at once.
    if (!relay || origin.isEmpty()) {
        Reply failed;
        failed.error = QStringLiteral("The device is offline");
        failed.offline = true;
        handoff->put(std::move(failed));
        return started;
    }
    QHash<int, int> held;
    // Hold counts are copied only when the link is chosen automatically, and under the lock, since
    // LinkHolds change them from other threads.
    if (link < 0) {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        held = m_held;
    }
    QMetaObject::invokeMethod(
        relay,
        [relay, handoff, origin, type, params, data, link, held] {
            // Looked up again on the relay's thread, since the device may have gone after the call
            // was posted.
            RelayDevice *device = relay->device(origin);
            if (!device) {
                Reply failed;
                failed.error = QStringLiteral("The device is offline");
                failed.offline = true;
                handoff->put(std::move(failed));
                return;
            }
            int target = link;
            if (target < 0) {
                int best = 0;
                const QList<RelayDataLink *> links = device->dataLinks();
                for (const RelayDataLink *candidate : links) {
                    const int load = candidate->pendingCount() + held.value(candidate->id());
                    // Load is requests in flight plus handles held. With link 3 at 1 pending and 1
                    // held, and link 4 at 0 and 0, link 4 wins; ties keep the earlier link, and
                    // the first open link is always taken as a start.
                    if (candidate->isOpen() && (target < 0 || load < best)) {
                        target = candidate->id();
                        best = load;
                    }
                }
            }
            RelayClient client(relay);
            client.setDevice(origin);
            LinkMessage request;
            request.setType(type);
            request.setParams(params);
            request.setData(data);
            RelayRequest *pending = client.send(request, target);
            // The connection's context is the request itself, so the handler goes when the request
            // is destroyed.
            QObject::connect(pending, &RelayRequest::finished, pending, [pending, handoff] {
                Reply reply;
                reply.link = pending->link();
                reply.message = pending->takeReply();
                // Without a reply message the request's error string explains why.
                if (!reply.message)
                    reply.error = pending->errorString();
                handoff->put(std::move(reply));
                // deleteLater because this runs inside the request's own finished signal.
                pending->deleteLater();
            });
        },
        Qt::QueuedConnection);
    return started;
}

RelayBridge::LinkHold::LinkHold(const RelayBridge *bridge, int link) : m_bridge(bridge), m_link(link)
{
    // The count rises here and falls in the destructor, so it follows the LinkHold's lifetime
    // exactly.
    m_bridge->hold(m_link, 1);
}

RelayBridge::LinkHold::~LinkHold()
{
    m_bridge->hold(m_link, -1);
}

void RelayBridge::hold(int link, int delta) const
{
    // A negative link names no link, so a LinkHold made with -1 changes nothing.
    if (link < 0)
        return;
    std::lock_guard<std::mutex> lock(m_holdMutex);
    // operator[] creates a zero count first; counts at or below zero are removed, so m_held holds
    // only positive counts.
    int &count = m_held[link];
    count += delta;
    if (count <= 0)
        m_held.remove(link);
}

QHash<int, int> RelayBridge::heldHandles() const
{
    std::lock_guard<std::mutex> lock(m_holdMutex);
    // A copy is returned under the lock, so callers never read the shared hash unlocked.
    return m_held;
}
