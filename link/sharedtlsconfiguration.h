#pragma once

#include <QSslConfiguration>

// The TLS configuration of the whole process: device key, device certificate and
// service CA. The command link and every data link (each on a thread of its own)
// read it when they connect; the link client writes it after loading the identity.
namespace SharedTlsConfiguration {

QSslConfiguration current();
void set(const QSslConfiguration &configuration);

} // namespace SharedTlsConfiguration
