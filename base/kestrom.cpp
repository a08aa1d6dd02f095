/*
 * Registers the connection-state enum and the settings type for queued signals.
 */
#include "kestrom.h"

#include "kestromsettings.h"

namespace Kestrom {

void registerMetaTypes()
{
    qRegisterMetaType<Kestrom::ConnectionState>("Kestrom::ConnectionState");
    KestromSettings::registerMetaType();
}

} // namespace Kestrom
