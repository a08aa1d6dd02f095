#pragma once

#include "kestrom.h"
#include "kestromnode.h"
#include "kestromsettings.h"

#include <QList>
#include <QPair>
#include <QTimer>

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
    // The window, built when something needs it (see ensureWindow); null before.
    DesktopBackend *window() const { return m_window.get(); }
    // Builds the window now if it is not there yet, bringing it up to date.
    DesktopBackend *ensureWindow();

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
    void wireWindow();
    // Whether this process has a screen to show a window on or a tray to put an icon in.
    static bool hasDisplay();
    void createWindowWhenTrayAppears();
    // What the window would have been told had it been there from the start.
    void noteSettings(const KestromSettings &settings);
    void noteState(Kestrom::ConnectionState state, const QString &message);
    void noteStorageId(const QString &deviceId, const QString &validTo);
    void noteShareAdded(const QString &share, const QString &path);
    void noteShareRemoved(const QString &share);
    void finishSignIn(bool succeeded, const QString &text);

    // A sign-in from a control instance is under way; its end is reported once.
    bool m_signInPending = false;
    bool m_insideSignIn = false;

    // Declared in construction order; released in reverse.
    std::unique_ptr<KestromLinkClient> m_linkClient;
    std::unique_ptr<KestromClient> m_client;
    std::unique_ptr<DesktopBackend> m_window;

    int m_restPort = 443;
    // When each piece of news was last heard (0: never), counted in m_newsHeard.
    qint64 m_newsHeard = 0;
    qint64 m_settingsHeard = 0;
    qint64 m_stateHeard = 0;
    qint64 m_storageIdHeard = 0;
    KestromSettings m_windowSettings;
    Kestrom::ConnectionState m_windowState = Kestrom::Disconnected;
    QString m_windowStateMessage;
    QString m_windowDeviceId;
    QString m_windowValidTo;
    QList<QPair<QString, QString>> m_windowShares;
    // Mirrors the window's own flag: it opens the cloud's page on the next link.
    bool m_signInRequired = false;
    QTimer m_trayProbe;
};
