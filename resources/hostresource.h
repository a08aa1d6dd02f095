#pragma once

#include "rootresource.h"
#include "sharedresource.h"

// The top of the node's resource tree: a root with a host name and the "shared" folder of
// publicly linked items.
class HostResource : public RootResource
{
public:
    HostResource(const QString &hostName, const QString &documentRoot, const QString &theme);
    ~HostResource() override;

    CloudResource *findChild(const QStringList &parts, bool create) override;
    CloudResource *openInstance(const QStringList &parts, const QString &query, bool create) override;
    bool clearChildren() override;
    AttributeMap attributes() override;
    ChildAttributes childrenAttributes() override;

    void removeShare(const QString &name);
    void addThemeFile(const QString &name, const QString &path);
    // "/<host>/<share>/<rest>" for a local path inside a share; empty outside every share.
    QString remotePathFor(const QString &localPath);
    QString hostName() const { return m_hostName; }

private:
    const QString m_hostName;
    SharedResource m_shared;
};
