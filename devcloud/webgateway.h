#pragma once

#include "relaybridge.h"
#include "websessionstore.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

class AccountStore;
class Relay;

// The browser's way in: sign-in with an account, then a JSON API that turns requests into
// file requests on the device's data links, and the web file manager page, which the
// device serves from its own document root. Runs on the REST service's HTTPS server;
// its handlers run on that server's threads and reach the relay through a RelayBridge.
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

    // The largest upload slice a request may carry.
    static constexpr size_t maxSlice = 8 * 1024 * 1024;

private:
    struct Context;

    bool signedIn(const httplib::Request &request, Context *context) const;
    bool stateChangeAllowed(const httplib::Request &request, const Context *context, httplib::Response &response,
                            bool needToken) const;
    bool resolve(const httplib::Request &request, const QString &path, Context *context,
                 httplib::Response &response, bool allowDeviceRoot) const;
    bool pickDevice(const QString &hostName, Context *context) const;

    void page(const httplib::Request &request, httplib::Response &response) const;
    void asset(const httplib::Request &request, httplib::Response &response) const;
    void signIn(const httplib::Request &request, httplib::Response &response, bool json);
    void signOut(const httplib::Request &request, httplib::Response &response) const;
    void session(const httplib::Request &request, httplib::Response &response) const;
    void list(const httplib::Request &request, httplib::Response &response) const;
    void download(const httplib::Request &request, httplib::Response &response) const;
    void upload(const httplib::Request &request, httplib::Response &response, const QByteArray &slice) const;
    void simple(const httplib::Request &request, httplib::Response &response, int type) const;

    bool readSmallFile(const Context &context, const QString &treePath, QByteArray *content, QString *error) const;

    RelayBridge m_bridge;
    AccountStore *m_accounts;
    WebSessionStore m_sessions;
    int m_signInDelay = 2000;
    std::atomic<int> m_waitingSignIns{0};
};
