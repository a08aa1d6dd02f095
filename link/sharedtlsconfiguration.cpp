#include "sharedtlsconfiguration.h"

#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace {
QMutex s_mutex;
// Built on first use: a default configuration parses the system's authorities, which
// neither a control instance nor a service without a device identity needs at load time.
std::optional<QSslConfiguration> s_configuration;
} // namespace

namespace SharedTlsConfiguration {

QSslConfiguration current()
{
    QMutexLocker lock(&s_mutex);
    return s_configuration ? *s_configuration : QSslConfiguration::defaultConfiguration();
}

void set(const QSslConfiguration &configuration)
{
    QMutexLocker lock(&s_mutex);
    s_configuration = configuration;
}

} // namespace SharedTlsConfiguration
