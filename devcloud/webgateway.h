#pragma once

#include "publiclinktable.h"
#include "relaybridge.h"
#include "webfiletransfer.h"
#include "websessionstore.h"

#include <QByteArray>
#include <QMetaObject>
#include <QString>

#include <atomic>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

class AccountStore;
class Relay;

// The browser's way in: sign-in with an account, then a JSON API that turns requests into
// file requests on the data links of the account's devices, public links that anyone
// holding one may open, and the web file manager page, which the device serves from its
// own document root. Runs on the REST service's HTTPS server; its handlers run on that
// server's threads and reach the relay through a RelayBridge.
class WebGateway
{
public:
    WebGateway(Relay *relay, AccountStore *accounts);
    ~WebGateway();
    WebGateway(const WebGateway &) = delete;
    WebGateway &operator=(const WebGateway &) = delete;

    // How long a failed sign-in waits before it is answered.
    void setSignInDelay(int msec) { m_signInDelay = msec; }
    // Routes of the gateway on `http`; called by the server before it listens.
    void install(httplib::Server &http);

    const PublicLinkTable &publicLinks() const { return m_links; }
    const RelayBridge &bridge() const { return m_bridge; }

    // The largest upload slice a request may carry.
    static constexpr size_t maxSlice = 8 * 1024 * 1024;

private:
    struct AccountDevice
    {
        QString origin;
        QString name;
        QString hostName;
        bool online = false;
    };
    struct Context
    {
        WebSessionStore::Session session;
        AccountDevice device;
        QString treePath;
    };
    struct Shared
    {
        PublicLinkTable::Link link;
        QString hostName; // the first part of the link's item path
        QString name;     // the item's own name
        bool isDir = false;
        qint64 size = 0;
    };

    // Session and devices (webgateway.cpp).
    bool signedIn(const httplib::Request &request, Context *context) const;
    bool stateChangeAllowed(const httplib::Request &request, const Context *context, httplib::Response &response,
                            bool needToken) const;
    QList<AccountDevice> accountDevices(const QString &user) const;
    // The signed-in account's device serving `hostName` (empty: the first online one);
    // answers the refusal itself.
    bool pickDevice(const QString &hostName, Context *context, httplib::Response &response) const;
    bool resolve(const httplib::Request &request, const QString &path, Context *context,
                 httplib::Response &response, bool allowDeviceRoot) const;
    void page(const httplib::Request &request, httplib::Response &response) const;
    void linkPage(const httplib::Request &request, httplib::Response &response) const;
    void asset(const httplib::Request &request, httplib::Response &response) const;
    void serveAsset(const QString &origin, const QString &hostName, const QString &name,
                    const httplib::Request &request, httplib::Response &response) const;
    void signIn(const httplib::Request &request, httplib::Response &response, bool json);
    void signOut(const httplib::Request &request, httplib::Response &response) const;
    void session(const httplib::Request &request, httplib::Response &response) const;

    // The signed-in file API (webfileapi.cpp).
    void installFileApi(httplib::Server &http);
    void list(const httplib::Request &request, httplib::Response &response) const;
    void download(const httplib::Request &request, httplib::Response &response) const;
    void preview(const httplib::Request &request, httplib::Response &response) const;
    void upload(const httplib::Request &request, httplib::Response &response,
                const httplib::ContentReader &reader) const;
    void simple(const httplib::Request &request, httplib::Response &response, int type) const;
    void makeLink(const httplib::Request &request, httplib::Response &response) const;
    void removeLink(const httplib::Request &request, httplib::Response &response) const;

    // Public links (websharedroutes.cpp).
    void installSharedRoutes(httplib::Server &http);
    // The live link of `token`, checked with its device; answers the refusal itself.
    bool openShared(const QString &token, Shared *shared, httplib::Response &response, bool html) const;
    // The item `relative` names beneath the link's item, never outside it.
    bool sharedPath(const Shared &shared, const QString &relative, QString *treePath,
                    httplib::Response &response) const;
    void sharedRoot(const httplib::Request &request, httplib::Response &response) const;
    void sharedFile(const httplib::Request &request, httplib::Response &response) const;
    void sharedList(const httplib::Request &request, httplib::Response &response) const;
    void sharedDownload(const httplib::Request &request, httplib::Response &response, bool preview) const;
    void sharedUpload(const httplib::Request &request, httplib::Response &response,
                      const httplib::ContentReader &reader) const;
    void sharedAsset(const httplib::Request &request, httplib::Response &response) const;

    RelayBridge m_bridge;
    WebFileTransfer m_transfer;
    AccountStore *m_accounts;
    WebSessionStore m_sessions;
    mutable PublicLinkTable m_links;
    Relay *m_relay;
    QMetaObject::Connection m_noticeConnection;
    int m_signInDelay = 2000;
    std::atomic<int> m_waitingSignIns{0};
};
