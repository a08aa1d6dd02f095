#pragma once

// What the worker's sources share: the log category and the steps of a request's way from
// the path it names to the item.

#include "cloudresource.h"
#include "kestromfileworker.h"

#include <QLoggingCategory>
#include <QStringList>

Q_DECLARE_LOGGING_CATEGORY(lcFileService)

namespace FileWorker {

// Deletes a per-request instance when the handler is done with it, unless the
// handler kept it (in the handle table). Tree nodes belong to the tree.
class InstanceGuard
{
public:
    explicit InstanceGuard(CloudResource *resource = nullptr) : m_resource(resource) {}
    ~InstanceGuard() { reset(); }
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    void reset(CloudResource *resource = nullptr)
    {
        if (m_resource && m_resource->isInstance())
            delete m_resource;
        m_resource = resource;
    }
    CloudResource *get() const { return m_resource; }
    CloudResource *release()
    {
        CloudResource *resource = m_resource;
        m_resource = nullptr;
        return resource;
    }

private:
    CloudResource *m_resource;
};

inline QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// "." and ".." would walk out of a share once the parts become file-system
// paths; no item of the tree carries such a name.
inline bool hasDotPart(const QStringList &parts)
{
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return true;
    }
    return false;
}

// Names the publicly linked item a request is made beneath (its tree path, host first).
inline const QString keyLinkPath = QStringLiteral("linkPath");

} // namespace FileWorker

struct KestromFileWorker::Target
{
    QString path;      // as the request names it
    QStringList parts; // below the host name
    FileWorker::InstanceGuard item;
    Reply failure;

    CloudResource *resource() const { return item.get(); }
};
