#pragma once

#include "servicerequest.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QMutex>

#include <optional>

// The control instance's end of the control channel.
class IPCClient : public QLocalSocket
{
    Q_OBJECT

public:
    // How long a control instance waits for the service to answer before giving up.
    static constexpr int defaultReplyTimeout = 10000;

    explicit IPCClient(QObject *parent = nullptr);

    // Starts connecting to the channel `name` unless its socket could have been set
    // up by another user, in which case it logs why and leaves the socket unconnected.
    void connectToChannel(const QString &name);

    // Writes one frame; false when the bytes could not be handed to the service.
    bool send(int type, const QByteArray &payload);

    // Writes one frame and reads one reply; empty when the service does not answer
    // within `timeoutMs` or answers with a broken frame.
    std::optional<ServiceResponse> sendAndWait(int type, const QByteArray &payload,
                                               int timeoutMs = defaultReplyTimeout);

    // Reads one more frame the service sends on its own; empty when none arrives
    // within `timeoutMs`.
    std::optional<ServiceResponse> readResponse(int timeoutMs = defaultReplyTimeout);

    enum class Delivery
    {
        Accepted,
        Refused,     // the service answered with a refusal, given in `refusal`
        Unconfirmed, // no answer within `timeoutMs`, or the connection ended first
    };

    // For requests the service does not answer: sends a status request right behind
    // the request. The service handles one connection's requests in order, so a
    // refusal of the first arrives before the status reply.
    Delivery sendConfirmed(int type, const QByteArray &payload, ServiceResponse *refusal,
                           int timeoutMs = defaultReplyTimeout);

private slots:
    void responseReceived();

private:
    QMutex m_mutex;
    QByteArray m_buffer;
};
