/*
 * Keeps one host string for the whole process behind a mutex, so any thread may read or replace
 * it.
 */
#include "servicehost.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
QString s_host = QString::fromLatin1(ServiceHost::defaultHost);
} // namespace

namespace ServiceHost {

QString current()
{
    QMutexLocker lock(&s_mutex);
    return s_host;
}

void set(const QString &host)
{
    QMutexLocker lock(&s_mutex);
    s_host = host;
}

} // namespace ServiceHost
