#include "kestromdesktopnode.h"

#include "desktopbackend.h"
#include "hostresource.h"
#include "kestromclient.h"
#include "kestromlinkclient.h"
#include "localdb.h"
#include "systemconfig.h"

KestromDesktopNode::KestromDesktopNode(const QString &configPath, QObject *parent) : KestromNode(configPath, parent)
{
    const SystemConfig config = SystemConfig::read(configPath);
    m_linkClient = std::make_unique<KestromLinkClient>(config, host());
    m_client = std::make_unique<KestromClient>(userStore(), host());
    m_window = std::make_unique<DesktopBackend>();
    m_window->setRestPort(config.restPort);
    wire();
    m_client->start();
    m_window->addBrowseRow();
}

// The window goes first, then the orchestrator (which saves settings and shares
// as it goes), then the link client: the reverse of construction.
KestromDesktopNode::~KestromDesktopNode()
{
    m_window.reset();
    m_client.reset();
    m_linkClient.reset();
}

void KestromDesktopNode::wire()
{
    KestromLinkClient *link = m_linkClient.get();
    KestromClient *client = m_client.get();
    DesktopBackend *window = m_window.get();

    connect(this, &KestromNode::addShare, client, &KestromClient::addShare);
    connect(this, &KestromNode::removeShare, client, &KestromClient::removeShare);
    connect(this, &KestromNode::connectCloud, link, &KestromLinkClient::ConnectToCloud, Qt::QueuedConnection);
    connect(this, &KestromNode::disconnectCloud, client, &KestromClient::signOut, Qt::QueuedConnection);
    connect(this, &KestromNode::showCloud, window, &DesktopBackend::showCloud);
    connect(this, &KestromNode::showStorage, window, &DesktopBackend::showStorage);
    connect(this, &KestromNode::linkStorage, window, &DesktopBackend::linkStorage);
    connect(this, &KestromNode::showShare, window, &DesktopBackend::showShare);
    connect(this, &KestromNode::parseUrl, window, &DesktopBackend::parseUrl, Qt::QueuedConnection);
    connect(this, &KestromNode::resetLink, link, &KestromLinkClient::clearDeviceId);
    connect(this, &KestromNode::quit, client, &KestromClient::quit);
    // A login passed by a control instance signs in like the window's panel does.
    // Queued: the sign-in waits on REST replies, and the control channel must not
    // be re-entered from inside that wait.
    connect(this, &KestromNode::authRequest, link, &KestromLinkClient::authRequested, Qt::QueuedConnection);

    connect(window, &DesktopBackend::addShare, client, &KestromClient::addShare, Qt::QueuedConnection);
    connect(window, &DesktopBackend::removeShare, client, &KestromClient::removeShare);
    connect(window, &DesktopBackend::settingsChanged, client, &KestromClient::applySettings);
    connect(window, &DesktopBackend::signOut, client, &KestromClient::signOut);
    connect(window, &DesktopBackend::quit, client, &KestromClient::quit);

    connect(client, &KestromClient::shareAdded, window, &DesktopBackend::shareAdded);
    connect(client, &KestromClient::shareRemoved, window, &DesktopBackend::shareRemoved);
    connect(client, &KestromClient::stateChanged, window, &DesktopBackend::stateChanged);
    connect(client, &KestromClient::storageIdUpdated, window, &DesktopBackend::storageIdUpdated);
    connect(client, &KestromClient::showCloud, window, &DesktopBackend::showCloud);
    connect(client, &KestromClient::showStorage, window, &DesktopBackend::showStorage);
    connect(client, &KestromClient::settingsLoaded, window, &DesktopBackend::settingsLoaded);
    connect(client, &KestromClient::settingsSaved, window, &DesktopBackend::writeSettings);
    connect(client, &KestromClient::stateChanged, this, &KestromNode::stateChanged);

    connect(link, &KestromLinkClient::SslOK, this, &KestromNode::certLoaded);
    connect(link, &KestromLinkClient::linkConnected, client, &KestromClient::linkConnected);
    connect(link, &KestromLinkClient::linkDisconnected, client, &KestromClient::linkDisconnected);
    connect(link, &KestromLinkClient::connectionError, client, &KestromClient::connectionError);
    connect(link, &KestromLinkClient::sslError, client, &KestromClient::sslError);
    connect(link, &KestromLinkClient::PrivateKeyError, client, &KestromClient::pkiError);
    connect(link, &KestromLinkClient::PrivateKeyStatus, client, &KestromClient::pkiStatusChange);
    connect(link, &KestromLinkClient::SslOK, client, &KestromClient::certLoaded);
    connect(link, &KestromLinkClient::accountCreated, client, &KestromClient::accountCreated);

    connect(client, &KestromClient::connectCloud, link, &KestromLinkClient::ConnectToCloud, Qt::QueuedConnection);
    connect(client, &KestromClient::resetLink, link, &KestromLinkClient::ResetDeviceId, Qt::DirectConnection);
    connect(client, &KestromClient::authRequired, link, &KestromLinkClient::authRequested);
    connect(client, &KestromClient::disconnectCloud, link, &KestromLinkClient::DisconnectFromCloud,
            Qt::QueuedConnection);
    connect(client, &KestromClient::shareAdded, link, &KestromLinkClient::AddLocalShare, Qt::QueuedConnection);
    connect(client, &KestromClient::shareRemoved, link, &KestromLinkClient::RemoveLocalShare, Qt::QueuedConnection);
    connect(client, &KestromClient::collectionChanged, link, &KestromLinkClient::collectionChanged,
            Qt::QueuedConnection);

    LocalDB *store = LocalDB::instance();
    connect(store, &LocalDB::error, client, &KestromClient::linkError);
    connect(store, &LocalDB::publicLinkAdded, link, &KestromLinkClient::publicLinkAdded);
}
