#pragma once

#include "kestromnode.h"

#include <memory>

class DesktopBackend;
class KestromClient;
class KestromLinkClient;

// The node the service runs: adds the cloud link client, the orchestrator and
// the window to the base node and wires them together.
class KestromDesktopNode : public KestromNode
{
    Q_OBJECT

public:
    explicit KestromDesktopNode(const QString &configPath, QObject *parent = nullptr);
    ~KestromDesktopNode() override;

    KestromLinkClient *linkClient() const { return m_linkClient.get(); }
    KestromClient *client() const { return m_client.get(); }
    DesktopBackend *window() const { return m_window.get(); }

private:
    void wire();

    // Declared in construction order; released in reverse.
    std::unique_ptr<KestromLinkClient> m_linkClient;
    std::unique_ptr<KestromClient> m_client;
    std::unique_ptr<DesktopBackend> m_window;
};
