#include "sharedtlsconfiguration.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
QSslConfiguration s_configuration;
bool s_set = false;
} // namespace

namespace SharedTlsConfiguration {

QSslConfiguration current()
{
    QMutexLocker lock(&s_mutex);
    return s_set ? s_configuration : QSslConfiguration::defaultConfiguration();
}

void set(const QSslConfiguration &configuration)
{
    QMutexLocker lock(&s_mutex);
    s_configuration = configuration;
    s_set = true;
}

} // namespace SharedTlsConfiguration
