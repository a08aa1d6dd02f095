/*
 * Serves the browser side of the service: `install` puts the routes on the HTTPS server, and each
 * handler runs on one of that server's threads. Sign-in makes a session whose cookie later
 * requests carry, and `signedIn` reads it back. `accountDevices` merges the account store's
 * devices with those the relay has linked now. `pickDevice` and `resolve` then choose the device
 * and the tree path a request may reach, and pages and assets are read from the device through
 * `m_transfer`. Public links reach `m_links` from relay notices, taken in the constructor and
 * disconnected in the destructor.
 */
#include "webgateway.h"

#include "accountstore.h"
#include "relay.h"
#include "webhttp.h"
#include "webpages.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <httplib.h>

#include <chrono>
#include <thread>

using namespace WebHttp;

namespace {

// The __Host- prefix makes browsers accept the cookie only with Secure, Path=/ and no Domain,
// which is what sign-in and sign-out set.
const char *const cookieName = "__Host-kestrom";
// Failed sign-ins held back at once; beyond that a guess is refused outright, so a flood of
// guesses can neither go faster nor take every server thread.
constexpr int maxWaitingSignIns = 8;

} // namespace


// `m_transfer` keeps the address of `m_bridge`, which works because `m_bridge` is declared first
// and so is built first.
WebGateway::WebGateway(Relay *relay, AccountStore *accounts)
    : m_bridge(relay), m_transfer(&m_bridge), m_accounts(accounts), m_relay(relay)
{
    // Without a relay the link table stays empty: no stored notice is taken and no later one
    // arrives.
    if (relay) {
        // Runs on the relay's thread; the table locks for itself.
        for (const RelayNotice &notice : relay->notices())
            m_links.take(notice, RelayBridge::hostNameOf(relay, notice.device));
        // With `relay` as the context object the lambda runs on the relay's thread. Every stored
        // notice is passed above, but from here on only GetPublicLink notices reach the table.
        m_noticeConnection = QObject::connect(relay, &Relay::noticeReceived, relay, [this, relay](const RelayNotice &notice) {
            if (notice.type == LinkMessage::GetPublicLink)
                m_links.take(notice, RelayBridge::hostNameOf(relay, notice.device));
        });
    }
}

WebGateway::~WebGateway()
{
    // Cutting the connection first keeps a late notice from running the lambda on a destroyed
    // gateway through its captured `this`.
    QObject::disconnect(m_noticeConnection);
}

void WebGateway::install(httplib::Server &http)
{
    // Downloads hold a thread while they stream; the library's default of a few threads
    // would let one browser's parallel downloads stall everyone else.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Sets the body limit the server enforces to the largest upload slice.
    http.set_payload_max_length(maxSlice);

    http.Get("/", [this](const httplib::Request &request, httplib::Response &response) { page(request, response); });
    // The captured asset name becomes `request.matches[1]` in `asset`.
    http.Get(R"(/app/(.+))",
             [this](const httplib::Request &request, httplib::Response &response) { asset(request, response); });
    // The captured link token is shown by `linkPage`.
    http.Get(R"(/link/([^/]+))",
             [this](const httplib::Request &request, httplib::Response &response) { linkPage(request, response); });
    http.Get("/reset", [](const httplib::Request &, httplib::Response &response) {
        sendHtml(response, 200, WebPages::resetPassword());
    });
    http.Get("/register", [](const httplib::Request &, httplib::Response &response) {
        sendHtml(response, 200, WebPages::registerAccount());
    });
    http.Post("/signin",
              [this](const httplib::Request &request, httplib::Response &response) { signIn(request, response, false); });
    http.Post("/signout",
              [this](const httplib::Request &request, httplib::Response &response) { signOut(request, response); });
    http.Post("/api/signin",
              [this](const httplib::Request &request, httplib::Response &response) { signIn(request, response, true); });
    http.Get("/api/session",
             [this](const httplib::Request &request, httplib::Response &response) { session(request, response); });
    installFileApi(http);
    installSharedRoutes(http);
}

bool WebGateway::signedIn(const httplib::Request &request, Context *context) const
{
    // On success the session is written into `context`, and callers then read its user and request
    // token from there.
    return m_sessions.find(cookie(request, cookieName), &context->session);
}

// Other sites may make a browser send requests here with its cookie; browsers name the
// page that asked in Origin (and Sec-Fetch-Site), and only our own page knows the token.
bool WebGateway::stateChangeAllowed(const httplib::Request &request, const Context *context,
                                    httplib::Response &response, bool needToken) const
{
    const QByteArray origin = header(request, "Origin");
    const QByteArray site = header(request, "Sec-Fetch-Site");
    const QByteArray own = "https://" + header(request, "Host");
    if ((!origin.isEmpty() && origin != own) || (!site.isEmpty() && site != "same-origin" && site != "none")) {
        sendError(response, 403, QStringLiteral("Cross-site request refused"));
        return false;
    }
    // When a token is needed, a missing context or a session without a token always refuses, so an
    // empty header can never match an empty token.
    if (needToken && (!context || context->session.csrfToken.isEmpty()
                      || header(request, "X-CSRF-Token") != context->session.csrfToken)) {
        sendError(response, 403, QStringLiteral("Missing or wrong request token"));
        return false;
    }
    return true;
}

// The account's devices as the account store knows them, online or not; the relay
// knows which are linked now and the host names they serve under.
QList<WebGateway::AccountDevice> WebGateway::accountDevices(const QString &user) const
{
    const QList<AccountStore::Device> records = m_accounts->devicesOf(user);
    // An account with no devices returns early and the relay is not asked.
    if (records.isEmpty())
        return {};
    const QList<RelayBridge::Device> linked = m_bridge.devices();
    QList<AccountDevice> devices;
    for (const AccountStore::Device &record : records) {
        AccountDevice device{record.origin, record.name, record.hostName, false};
        for (const RelayBridge::Device &now : linked) {
            // The inner loop does not stop at the first match; if several linked entries share an
            // origin, the last one with a non-empty host name decides.
            if (now.origin != record.origin)
                continue;
            device.online = true;
            if (!now.hostName.isEmpty() && now.hostName != record.hostName) {
                device.hostName = now.hostName;
                // The newer host name is stored, so the device still shows under it once it goes
                // offline.
                m_accounts->setHostName(record.origin, now.hostName);
            }
        }
        devices.append(device);
    }
    return devices;
}

bool WebGateway::pickDevice(const QString &hostName, Context *context, httplib::Response &response) const
{
    bool offline = false;
    for (const AccountDevice &device : accountDevices(context->session.user)) {
        // Devices without a host name are never chosen. An empty `hostName` accepts the first
        // online device in the account store's order.
        if (device.hostName.isEmpty() || (!hostName.isEmpty() && device.hostName != hostName))
            continue;
        if (!device.online) {
            // The loop goes on after an offline device, since a later device with the same host
            // name may be online.
            offline = true;
            continue;
        }
        context->device = device;
        return true;
    }
    // Offline takes precedence: a host name seen only on offline devices gives 503, and one never
    // seen gives 404.
    if (offline)
        sendError(response, 503, QStringLiteral("The device %1 is offline").arg(hostName));
    else if (hostName.isEmpty())
        sendError(response, 503, QStringLiteral("No device of this account is online"));
    else
        sendError(response, 404, QStringLiteral("No such device: %1").arg(hostName));
    return false;
}

// The tree path for `path`, within one of the device's shares (or the device itself when
// `allowDeviceRoot`); anything else of the device's tree (its document root, its theme) is
// not the browser's to touch through the file API.
bool WebGateway::resolve(const httplib::Request &request, const QString &path, Context *context,
                         httplib::Response &response, bool allowDeviceRoot) const
{
    if (!signedIn(request, context)) {
        sendError(response, 401, QStringLiteral("Sign in first"));
        return false;
    }
    QStringList parts;
    // Example: "/laptop/Photos/a.jpg" splits into laptop, Photos and a.jpg, and gives the tree
    // path "/laptop/Photos/a.jpg"; "/" or a path with ".." is a 400.
    if (!splitPath(path, &parts) || parts.isEmpty()) {
        sendError(response, 400, QStringLiteral("Bad path: %1").arg(path));
        return false;
    }
    // The first part is the device's host name, so the device is chosen before the rest of the
    // path means anything.
    if (!pickDevice(parts.first(), context, response))
        return false;
    context->treePath = QLatin1Char('/') + parts.join(QLatin1Char('/'));
    // Only the device itself is named, as in "/laptop"; just callers that pass `allowDeviceRoot`
    // may use it.
    if (parts.size() == 1) {
        if (allowDeviceRoot)
            return true;
        sendError(response, 403, QStringLiteral("Outside every share: %1").arg(path));
        return false;
    }
    // The device's root lists its shares and nothing else of its tree.
    const RelayBridge::Reply shares =
        m_bridge.call(context->device.origin, LinkMessage::FileInfo,
                      {{QStringLiteral("fullpath"), QLatin1Char('/') + parts.first()}, {QStringLiteral("children"), true}});
    if (!ok(shares)) {
        sendError(response, statusOf(shares), errorOf(shares));
        return false;
    }
    // The reply's attribute names are the device's shares: for "/laptop/Photos/a.jpg" the name
    // "Photos" must be among them.
    if (!shares.message->attributes().contains(parts.at(1))) {
        sendError(response, 403, QStringLiteral("Outside every share: %1").arg(path));
        return false;
    }
    return true;
}

void WebGateway::page(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!signedIn(request, &context))
        return sendHtml(response, 200, WebPages::signIn());
    // The first non-empty part of `item` names the device, so "laptop/Photos" picks the device
    // with host name "laptop".
    const QString item = param(request, "item");
    // The refusals of both picks go into this throwaway response, so a wrong or offline device
    // falls back to any online one instead of an error.
    httplib::Response refusal;
    if (!pickDevice(item.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty), &context, refusal)) {
        // The page of any online device of the account serves; the page itself shows the
        // devices that are offline.
        if (!pickDevice(QString(), &context, refusal))
            return sendHtml(response, 200,
                            WebPages::noDevice(QStringLiteral("No device of this account is online.")));
    }
    QByteArray html;
    QString error;
    // The page is the device's own index.html, read whole from the top of its tree.
    if (!m_transfer.readSmall(context.device.origin, QLatin1Char('/') + context.device.hostName
                                                         + QStringLiteral("/index.html"),
                              &html, &error))
        return sendHtml(response, 502, WebPages::noDevice(QStringLiteral("The device did not send its page: ") + error));
    sendHtml(response, 200, html);
}

void WebGateway::linkPage(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!signedIn(request, &context))
        return sendHtml(response, 200, WebPages::signIn());
    QStringList names;
    for (const AccountDevice &device : accountDevices(context.session.user)) {
        // Devices without a host name are listed by name, and offline ones are marked.
        const QString name = device.hostName.isEmpty() ? device.name : device.hostName;
        names += device.online ? name : QStringLiteral("%1 (offline)").arg(name);
    }
    sendHtml(response, 200, WebPages::linked(QString::fromStdString(request.matches[1]), names));
}

void WebGateway::asset(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    const QString name = QString::fromStdString(request.matches[1]);
    if (!signedIn(request, &context)) {
        // The page of a public folder asks for its files here too: they come from the
        // device of the link it was opened from.
        static const QRegularExpression fromShared(QStringLiteral(R"(^https://[^/]+/shared/([A-Za-z0-9_-]+)(/|$))"));
        const QRegularExpressionMatch match = fromShared.match(QString::fromUtf8(header(request, "Referer")));
        Shared shared;
        // `openShared` answers a dead or refused link itself, so only a missing match still needs
        // an answer.
        if (match.hasMatch() && openShared(match.captured(1), &shared, response, false))
            return serveAsset(shared.link.origin, shared.hostName, name, request, response);
        if (!match.hasMatch())
            sendError(response, 401, QStringLiteral("Sign in first"));
        return;
    }
    // The `host` parameter chooses the device; empty means any online one.
    if (!pickDevice(param(request, "host"), &context, response))
        return;
    serveAsset(context.device.origin, context.device.hostName, name, request, response);
}

void WebGateway::serveAsset(const QString &origin, const QString &hostName, const QString &name,
                            const httplib::Request &request, httplib::Response &response) const
{
    // Only the page's own files and the built-in pictures: the document root may hold more.
    static const QRegularExpression allowed(QStringLiteral(
        R"(^(index\.html|filemanager\.(js|css)|mimetypes/(24|64|128)/[A-Za-z0-9.+_-]+\.png|customtheme/[A-Za-z0-9._-]+)$)"));
    // The whole name must match, so a name such as "index.html/../x" or a picture in another size
    // is a 404.
    if (!allowed.match(name).hasMatch())
        return sendError(response, 404, QStringLiteral("Not found: %1").arg(name));
    QByteArray content;
    QString error;
    // The theme's colours come as a style sheet when asked with "css".
    const bool css = name == QLatin1String("customtheme/colors") && request.has_param("css");
    if (!m_transfer.readSmall(origin, QLatin1Char('/') + hostName + QLatin1Char('/') + name, &content, &error,
                              css ? QStringLiteral("css") : QString()))
        return sendError(response, 404, error);
    response.set_header("Cache-Control", "no-cache");
    // nosniff makes the browser keep the type chosen below and not guess one from the content.
    response.set_header("X-Content-Type-Options", "nosniff");
    // Scripts and style sheets get fixed types; any other type is guessed by QMimeDatabase from
    // the name.
    const QString type = name.endsWith(QLatin1String(".js"))    ? QStringLiteral("text/javascript; charset=utf-8")
                         : name.endsWith(QLatin1String(".css")) || css ? QStringLiteral("text/css; charset=utf-8")
                                                                : QMimeDatabase().mimeTypeForFile(name).name();
    response.set_content(content.toStdString(), type.toStdString());
}

void WebGateway::signIn(const httplib::Request &request, httplib::Response &response, bool json)
{
    // No token is needed here, since no session exists yet; only the cross-site check applies.
    if (!stateChangeAllowed(request, nullptr, response, false))
        return;
    const QString user = param(request, "user");
    const QString password = param(request, "password");
    if (!m_accounts->check(user, password)) {
        // The same answer, after the same wait, for a wrong password and an unknown user.
        if (m_waitingSignIns.fetch_add(1) >= maxWaitingSignIns) {
            m_waitingSignIns.fetch_sub(1);
            return json ? sendError(response, 429, QStringLiteral("Too many sign-in attempts; try again later"))
                        : sendHtml(response, 429, WebPages::signIn(QStringLiteral("Too many sign-in attempts; try "
                                                                                   "again later")));
        }
        // The wait holds this server thread, which is why the number of waiters is capped.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_signInDelay));
        m_waitingSignIns.fetch_sub(1);
        const QString text = QStringLiteral("Wrong user name or password");
        return json ? sendError(response, 403, text) : sendHtml(response, 403, WebPages::signIn(text));
    }
    // A successful sign-in neither waits nor counts against the cap.
    const QByteArray token = m_sessions.create(user);
    response.set_header("Set-Cookie", (QByteArray(cookieName) + '=' + token
                                       + "; Path=/; HttpOnly; Secure; SameSite=Strict")
                                          .toStdString());
    if (json) {
        Context context;
        // The new session is read back to return its request token in the body, since a script
        // cannot read the HttpOnly cookie.
        m_sessions.find(token, &context.session);
        return sendJson(response, 200,
                        {{QStringLiteral("user"), user},
                         {QStringLiteral("csrf"), QString::fromLatin1(context.session.csrfToken)}});
    }
    // 303 makes the browser follow the form's POST with a GET of the page.
    response.status = 303;
    response.set_header("Location", "/");
}

void WebGateway::signOut(const httplib::Request &request, httplib::Response &response) const
{
    if (!stateChangeAllowed(request, nullptr, response, false))
        return;
    // `remove` is not const while this method is, hence the cast. An unknown or empty cookie is
    // passed as it is.
    const_cast<WebSessionStore &>(m_sessions).remove(cookie(request, cookieName));
    // Max-Age=0 makes the browser drop the cookie; the other attributes match the ones sign-in
    // set.
    response.set_header("Set-Cookie",
                        (QByteArray(cookieName) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict").toStdString());
    response.status = 303;
    response.set_header("Location", "/");
}

void WebGateway::session(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!signedIn(request, &context))
        return sendError(response, 401, QStringLiteral("Sign in first"));
    QJsonArray devices;
    for (const AccountDevice &device : accountDevices(context.session.user)) {
        devices.append(QJsonObject{{QStringLiteral("host"), device.hostName},
                                   {QStringLiteral("name"), device.name},
                                   {QStringLiteral("online"), device.online}});
    }
    // The request token is returned here as well, so a page opened with an existing cookie can
    // still send state changes.
    sendJson(response, 200,
             {{QStringLiteral("user"), context.session.user},
              {QStringLiteral("csrf"), QString::fromLatin1(context.session.csrfToken)},
              {QStringLiteral("devices"), devices}});
}

