#pragma once

#include <QByteArray>
#include <QMetaType>

// What a control instance may ask of the service. The values travel on the wire:
// never renumber them; a new request takes the next free value, and a service that
// does not know a value ignores it.
enum ServiceRequestType
{
    StatusRequest = 0,
    // 1 is unused: services ignore it.
    AddShareRequest = 2,
    RemoveShareRequest = 3,
    ShowStorageRequest = 4,
    ConnectRequest = 5,
    DisconnectRequest = 6,
    LinkStorageRequest = 7,
    ParseUrlRequest = 8,
    LoginRequest = 9,
    QuitRequest = 10,
    // Asks for what the status lines leave out: the last error and the shares.
    DetailsRequest = 11,
};

// The reply to a request that changes something, sent once the service has acted on
// it: the payload is a text for the user, the reason when it did not happen. A
// control instance takes any other reply type to such a request as a refusal.
// Also sent, unasked, to a control instance that signed in, when the sign-in ends.
enum RequestOutcome
{
    RequestDone = 110,
    RequestRefused = 111,
};

// The type of a status reply. Control instances read the value, so it stays stable.
enum ServiceState
{
    Working = 0,
    AuthorizationFailed = 1,
    ConnectionFailed = 2,
    Online = 3,
    Offline = 4,
};

// The type of the reply to a request the caller may not make (a service of the whole
// machine takes changes only from its administrators). Apart from the status values
// above, so that a control instance tells the two apart.
constexpr int PermissionDeniedReply = 100;

// One frame of the control channel as it is held in memory.
struct ServiceRequest
{
    int type = 0;
    QByteArray payload;
};

struct ServiceResponse
{
    int type = 0;
    QByteArray payload;
};

Q_DECLARE_METATYPE(ServiceResponse)
Q_DECLARE_METATYPE(ServiceState)
