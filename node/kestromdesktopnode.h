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

    // Why the node is not linked, naming host, port and reason; empty while it is
    // linked or nothing has failed.
    QString lastError() const;

private slots:
    void addShareRequested(const QString &folder);
    void removeShareRequested(const QString &nameOrFolder);
    void connectRequested();
    void parseUrlRequested(const QString &url);
    void reportDetails();
    void signInRequested(const QString &user, const QString &password);
    void signInLinked();
    void signInFailed(const QString &statusText);

private:
    void wire();
    void finishSignIn(bool succeeded, const QString &text);

    // A sign-in from a control instance is under way; its end is reported once.
    bool m_signInPending = false;
    bool m_insideSignIn = false;

    // Declared in construction order; released in reverse.
    std::unique_ptr<KestromLinkClient> m_linkClient;
    std::unique_ptr<KestromClient> m_client;
    std::unique_ptr<DesktopBackend> m_window;
};
