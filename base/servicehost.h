#pragma once

#include <QString>

// The host of the cloud service, one value for the whole process. It starts as
// Network/host of the configuration file, is the default of the `server` setting,
// and follows `server` whenever settings are applied or an account is created.
namespace ServiceHost {

QString current();
void set(const QString &host);

// Used when neither the configuration file nor the user names a host: a fresh
// install talks to the stand-in cloud on the same machine.
inline constexpr const char *defaultHost = "localhost";

} // namespace ServiceHost
