#pragma once

#include <QObject>

// Types shared by the control channel, the node and the desktop window.
namespace Kestrom {
Q_NAMESPACE

// Values are reported to control instances as they are: keep them stable.
enum ConnectionState {
    Disconnected = 0,
    Authorization = 1,
    Connecting = 2,
    ConnectionError = 3,
    AuthorizationError = 4,
    Connected = 5,
};
Q_ENUM_NS(ConnectionState)

// Registers the shared types with the meta-object system so that they travel
// through queued connections; safe to call more than once.
void registerMetaTypes();

} // namespace Kestrom

Q_DECLARE_METATYPE(Kestrom::ConnectionState)
