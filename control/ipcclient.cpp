/*
 * Gives a control instance a blocking way to talk to the service. send() writes one frame and
 * waits up to a second for it to leave. Reply bytes collect in m_buffer, filled both by the
 * ready-read slot and by readResponse(). readResponse() takes whole frames off the front of that
 * buffer one at a time. sendConfirmed() sends a status request right behind the request, so that a
 * refusal comes back before the status reply.
 */
#include "ipcclient.h"

#include "controlchannel.h"
#include "controlframe.h"
#include "controllog.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

IPCClient::IPCClient(QObject *parent) : QLocalSocket(parent)
{
    connect(this, &QLocalSocket::readyRead, this, &IPCClient::responseReceived);
}

void IPCClient::connectToChannel(const QString &name)
{
    const ControlChannel::Location location = ControlChannel::clientLocation(name);
    if (!location.isSafe()) {
        qCWarning(lcControl).noquote() << "Not connecting to an untrusted control socket:" << location.error;
        return;
    }
    connectToServer(location.path, QIODevice::ReadWrite);
}

bool IPCClient::send(int type, const QByteArray &payload)
{
    write(ControlFrame::encode(type, payload));
    // Waits at most one second. If bytes are still queued after that, the call reports failure
    // instead of blocking longer.
    if (bytesToWrite() > 0)
        waitForBytesWritten(1000);
    flush();
    return state() == QLocalSocket::ConnectedState && bytesToWrite() == 0;
}

void IPCClient::responseReceived()
{
    QMutexLocker lock(&m_mutex);
    m_buffer.append(readAll());
}

std::optional<ServiceResponse> IPCClient::sendAndWait(int type, const QByteArray &payload, int timeoutMs)
{
    if (!send(type, payload))
        return std::nullopt;
    return readResponse(timeoutMs);
}

std::optional<ServiceResponse> IPCClient::readResponse(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    for (;;) {
        m_buffer.append(readAll());
        ServiceResponse response;
        switch (ControlFrame::take(m_buffer, &response.type, &response.payload)) {
        case ControlFrame::TakeResult::Taken:
            return response;
        case ControlFrame::TakeResult::Malformed:
            qCWarning(lcControl) << "The service sent a malformed reply";
            return std::nullopt;
        case ControlFrame::TakeResult::Incomplete:
            break;
        }
        // A closed socket ends the wait at once, without waiting for the deadline to pass.
        if (deadline.hasExpired() || state() != QLocalSocket::ConnectedState)
            return std::nullopt;
        // The ready-read notification fills the buffer and takes the mutex itself.
        lock.unlock();
        // Each round sleeps at most one second, then checks the deadline and the connection again.
        // For example, with 200 ms left it waits 200 ms, and an expired deadline gives 0.
        waitForReadyRead(qBound(0, int(deadline.remainingTime()), 1000));
        lock.relock();
    }
}

IPCClient::Delivery IPCClient::sendConfirmed(int type, const QByteArray &payload, ServiceResponse *refusal,
                                             int timeoutMs)
{
    if (!send(type, payload))
        return Delivery::Unconfirmed;
    // Any answer other than PermissionDeniedReply counts as accepted, the status reply included. A
    // refusal arrives in place of the status reply, as the first frame read here.
    const auto reply = sendAndWait(StatusRequest, {}, timeoutMs);
    if (!reply)
        return Delivery::Unconfirmed;
    if (reply->type == PermissionDeniedReply) {
        if (refusal)
            *refusal = *reply;
        return Delivery::Refused;
    }
    return Delivery::Accepted;
}
