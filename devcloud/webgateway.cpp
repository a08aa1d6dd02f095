#include "webgateway.h"

#include "accountstore.h"
#include "webpages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <httplib.h>

#include <chrono>
#include <thread>

namespace {

const char *const cookieName = "__Host-kestrom";
constexpr int readStep = 512 * 1024;
constexpr int writeStep = 512 * 1024;
constexpr int maxSmallFile = 4 * 1024 * 1024;
// Failed sign-ins held back at once; beyond that a guess is refused outright, so a flood of
// guesses can neither go faster nor take every server thread.
constexpr int maxWaitingSignIns = 8;

QString param(const httplib::Request &request, const char *name)
{
    return QString::fromStdString(request.get_param_value(name));
}

QByteArray header(const httplib::Request &request, const char *name)
{
    return QByteArray::fromStdString(request.get_header_value(name));
}

QByteArray cookie(const httplib::Request &request, const QByteArray &name)
{
    const QList<QByteArray> pairs = header(request, "Cookie").split(';');
    for (const QByteArray &pair : pairs) {
        const QByteArray trimmed = pair.trimmed();
        if (trimmed.startsWith(name + '='))
            return trimmed.mid(name.size() + 1);
    }
    return {};
}

void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void sendError(httplib::Response &response, int status, const QString &text)
{
    sendJson(response, status, {{QStringLiteral("error"), text}});
}

void sendHtml(httplib::Response &response, int status, const QByteArray &html)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(html.toStdString(), "text/html; charset=utf-8");
}

// The HTTP status that fits a failed reply of the device.
int statusOf(const RelayBridge::Reply &reply)
{
    if (!reply.message)
        return 502;
    const QString text = reply.message->text();
    if (text.startsWith(QLatin1String("Not found")) || text.startsWith(QLatin1String("File doesn't exist")))
        return 404;
    if (reply.message->result() == LinkMessage::BadData)
        return 400;
    return 409;
}

QString errorOf(const RelayBridge::Reply &reply)
{
    if (!reply.message)
        return reply.error;
    return reply.message->text().isEmpty() ? LinkMessage::resultName(reply.message->result())
                                           : reply.message->text();
}

bool ok(const RelayBridge::Reply &reply)
{
    return reply.message && reply.message->result() == LinkMessage::OK;
}

QJsonObject jsonOf(const QVariantHash &attributes)
{
    return QJsonObject::fromVariantHash(attributes);
}

// Parts of a path as the browser sent it; false when a part could step out of its folder.
bool splitPath(const QString &path, QStringList *parts)
{
    *parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : qAsConst(*parts)) {
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\'))
            || part.contains(QChar(0)))
            return false;
    }
    return true;
}

struct ByteRange
{
    qint64 first = 0;
    qint64 length = 0;
    bool partial = false;
    bool satisfiable = true;
};

// One "bytes=" range of a file of `size` bytes. Several ranges, or a header of another unit,
// are answered with the whole file, as a server may.
ByteRange parseRange(const QByteArray &header, qint64 size)
{
    ByteRange range{0, size, false, true};
    if (!header.startsWith("bytes=") || header.contains(','))
        return range;
    const QByteArray spec = header.mid(6).trimmed();
    const int dash = spec.indexOf('-');
    if (dash < 0)
        return range;
    bool firstOk = false;
    bool lastOk = false;
    const QByteArray firstText = spec.left(dash).trimmed();
    const QByteArray lastText = spec.mid(dash + 1).trimmed();
    const qint64 first = firstText.toLongLong(&firstOk);
    const qint64 last = lastText.toLongLong(&lastOk);
    if (firstText.isEmpty()) {
        if (!lastOk || last <= 0) // a suffix of nothing
            return {0, 0, true, false};
        range.first = qMax<qint64>(0, size - last);
    } else {
        if (!firstOk || first < 0 || (!lastText.isEmpty() && (!lastOk || last < first)))
            return range; // malformed: ignored
        if (first >= size)
            return {0, 0, true, false};
        range.first = first;
        if (!lastText.isEmpty())
            range.length = qMin(last, size - 1) - first + 1;
        else
            range.length = size - first;
        range.partial = true;
        return range;
    }
    range.length = size - range.first;
    range.partial = true;
    return range;
}

} // namespace

struct WebGateway::Context
{
    WebSessionStore::Session session;
    RelayBridge::Device device;
    QString treePath;
};

WebGateway::WebGateway(Relay *relay, AccountStore *accounts) : m_bridge(relay), m_accounts(accounts) {}

WebGateway::~WebGateway() = default;

void WebGateway::install(httplib::Server &http)
{
    // Downloads hold a thread while they stream; the library's default of a few threads
    // would let one browser's parallel downloads stall everyone else.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.set_payload_max_length(maxSlice);

    http.Get("/", [this](const httplib::Request &request, httplib::Response &response) { page(request, response); });
    http.Get(R"(/app/(.+))",
             [this](const httplib::Request &request, httplib::Response &response) { asset(request, response); });
    http.Get(R"(/link/([^/]+))", [this](const httplib::Request &request, httplib::Response &response) {
        Context context;
        if (!signedIn(request, &context))
            return sendHtml(response, 200, WebPages::signIn());
        QStringList names;
        for (const RelayBridge::Device &device : m_bridge.devices())
            names += device.hostName.isEmpty() ? device.name : device.hostName;
        sendHtml(response, 200, WebPages::linked(QString::fromStdString(request.matches[1]), names));
    });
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
    http.Get("/api/list", [this](const httplib::Request &request, httplib::Response &response) { list(request, response); });
    http.Get("/api/file",
             [this](const httplib::Request &request, httplib::Response &response) { download(request, response); });
    http.Post("/api/upload", [this](const httplib::Request &request, httplib::Response &response,
                                    const httplib::ContentReader &reader) {
        // The library skips a body over its limit without saying so to the handler: the
        // declared length is checked here, and what arrived against it.
        bool lengthOk = false;
        const qint64 declared = header(request, "Content-Length").toLongLong(&lengthOk);
        if (!lengthOk || declared < 0)
            return sendError(response, 411, QStringLiteral("Upload slices need a Content-Length"));
        if (declared > qint64(maxSlice))
            return sendError(response, 413, QStringLiteral("Upload slice too large"));
        QByteArray slice;
        slice.reserve(int(declared));
        reader([&](const char *data, size_t length) {
            if (qint64(slice.size()) + qint64(length) > declared)
                return false;
            slice.append(data, int(length));
            return true;
        });
        if (slice.size() != declared)
            return sendError(response, 400, QStringLiteral("Upload slice incomplete"));
        upload(request, response, slice);
    });
    const std::pair<const char *, LinkMessage::LinkMessageType> simpleRoutes[] = {
        {"/api/mkdir", LinkMessage::MkDir},   {"/api/delete", LinkMessage::Remove}, {"/api/rename", LinkMessage::Rename},
        {"/api/copy", LinkMessage::Copy},     {"/api/move", LinkMessage::Move}};
    for (const auto &route : simpleRoutes) {
        const int type = route.second;
        http.Post(route.first, [this, type](const httplib::Request &request, httplib::Response &response) {
            simple(request, response, type);
        });
    }
}

bool WebGateway::signedIn(const httplib::Request &request, Context *context) const
{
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
    if (needToken && (!context || context->session.csrfToken.isEmpty()
                      || header(request, "X-CSRF-Token") != context->session.csrfToken)) {
        sendError(response, 403, QStringLiteral("Missing or wrong request token"));
        return false;
    }
    return true;
}

bool WebGateway::pickDevice(const QString &hostName, Context *context) const
{
    const QList<RelayBridge::Device> devices = m_bridge.devices();
    for (const RelayBridge::Device &device : devices) {
        if (!device.hostName.isEmpty() && (hostName.isEmpty() || device.hostName == hostName)) {
            context->device = device;
            return true;
        }
    }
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
    if (!splitPath(path, &parts) || parts.isEmpty()) {
        sendError(response, 400, QStringLiteral("Bad path: %1").arg(path));
        return false;
    }
    if (!pickDevice(parts.first(), context)) {
        sendError(response, 404, QStringLiteral("The device %1 is offline").arg(parts.first()));
        return false;
    }
    context->treePath = QLatin1Char('/') + parts.join(QLatin1Char('/'));
    if (parts.size() == 1) {
        if (allowDeviceRoot)
            return true;
        sendError(response, 403, QStringLiteral("Outside every share: %1").arg(path));
        return false;
    }
    const RelayBridge::Reply shares =
        m_bridge.call(context->device.origin, LinkMessage::FileInfo,
                      {{QStringLiteral("fullpath"), QLatin1Char('/') + parts.first()}, {QStringLiteral("children"), true}});
    if (!ok(shares)) {
        sendError(response, 502, errorOf(shares));
        return false;
    }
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
    const QString item = param(request, "item");
    if (!pickDevice(item.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty), &context))
        return sendHtml(response, 200, WebPages::noDevice(QStringLiteral("No device of this account is online.")));
    QByteArray html;
    QString error;
    if (!readSmallFile(context, QLatin1Char('/') + context.device.hostName + QStringLiteral("/index.html"), &html,
                       &error))
        return sendHtml(response, 502, WebPages::noDevice(QStringLiteral("The device did not send its page: ") + error));
    sendHtml(response, 200, html);
}

void WebGateway::asset(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!signedIn(request, &context))
        return sendError(response, 401, QStringLiteral("Sign in first"));
    // Only the page's own files and the built-in pictures: the document root may hold more.
    static const QRegularExpression allowed(QStringLiteral(
        R"(^(index\.html|filemanager\.(js|css)|mimetypes/(24|64|128)/[A-Za-z0-9.+_-]+\.png|customtheme/[A-Za-z0-9._-]+)$)"));
    const QString name = QString::fromStdString(request.matches[1]);
    if (!allowed.match(name).hasMatch())
        return sendError(response, 404, QStringLiteral("Not found: %1").arg(name));
    if (!pickDevice(param(request, "host"), &context))
        return sendError(response, 404, QStringLiteral("No device of this account is online"));
    QByteArray content;
    QString error;
    if (!readSmallFile(context, QLatin1Char('/') + context.device.hostName + QLatin1Char('/') + name, &content, &error))
        return sendError(response, 404, error);
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    const QString type = name.endsWith(QLatin1String(".js"))    ? QStringLiteral("text/javascript; charset=utf-8")
                         : name.endsWith(QLatin1String(".css")) ? QStringLiteral("text/css; charset=utf-8")
                                                                : QMimeDatabase().mimeTypeForFile(name).name();
    response.set_content(content.toStdString(), type.toStdString());
}

void WebGateway::signIn(const httplib::Request &request, httplib::Response &response, bool json)
{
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
        std::this_thread::sleep_for(std::chrono::milliseconds(m_signInDelay));
        m_waitingSignIns.fetch_sub(1);
        const QString text = QStringLiteral("Wrong user name or password");
        return json ? sendError(response, 403, text) : sendHtml(response, 403, WebPages::signIn(text));
    }
    const QByteArray token = m_sessions.create(user);
    response.set_header("Set-Cookie", (QByteArray(cookieName) + '=' + token
                                       + "; Path=/; HttpOnly; Secure; SameSite=Strict")
                                          .toStdString());
    if (json) {
        Context context;
        m_sessions.find(token, &context.session);
        return sendJson(response, 200,
                        {{QStringLiteral("user"), user},
                         {QStringLiteral("csrf"), QString::fromLatin1(context.session.csrfToken)}});
    }
    response.status = 303;
    response.set_header("Location", "/");
}

void WebGateway::signOut(const httplib::Request &request, httplib::Response &response) const
{
    if (!stateChangeAllowed(request, nullptr, response, false))
        return;
    const_cast<WebSessionStore &>(m_sessions).remove(cookie(request, cookieName));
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
    for (const RelayBridge::Device &device : m_bridge.devices()) {
        devices.append(QJsonObject{{QStringLiteral("host"), device.hostName},
                                   {QStringLiteral("name"), device.name},
                                   {QStringLiteral("online"), true}});
    }
    sendJson(response, 200,
             {{QStringLiteral("user"), context.session.user},
              {QStringLiteral("csrf"), QString::fromLatin1(context.session.csrfToken)},
              {QStringLiteral("devices"), devices}});
}

void WebGateway::list(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, true))
        return;
    const RelayBridge::Reply reply =
        m_bridge.call(context.device.origin, LinkMessage::FileInfo,
                      {{QStringLiteral("fullpath"), context.treePath}, {QStringLiteral("children"), true}});
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    QJsonArray children;
    const LinkAttributes attributes = reply.message->attributes();
    for (auto child = attributes.cbegin(); child != attributes.cend(); ++child) {
        QJsonObject entry = jsonOf(child.value());
        entry.insert(QStringLiteral("name"), child.key());
        children.append(entry);
    }
    sendJson(response, 200,
             {{QStringLiteral("path"), context.treePath},
              {QStringLiteral("item"), jsonOf(reply.message->params())},
              {QStringLiteral("children"), children}});
}

void WebGateway::download(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false))
        return;
    const RelayBridge::Reply info = m_bridge.call(context.device.origin, LinkMessage::FileInfo,
                                                  {{QStringLiteral("fullpath"), context.treePath}});
    if (!ok(info))
        return sendError(response, statusOf(info), errorOf(info));
    if (info.message->params().value(QStringLiteral("isDir")).toBool())
        return sendError(response, 409, QStringLiteral("A folder: %1").arg(context.treePath));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const RelayBridge::Reply opened =
        m_bridge.call(context.device.origin, LinkMessage::FileOpen,
                      {{QStringLiteral("filePath"), context.treePath}, {QStringLiteral("ID"), id},
                       {QStringLiteral("read"), true}});
    if (!ok(opened))
        return sendError(response, statusOf(opened), errorOf(opened));
    const qint64 size = opened.message->params().value(QStringLiteral("size")).toLongLong();
    const QString origin = context.device.origin;
    const int link = opened.link;
    const RelayBridge *bridge = &m_bridge;
    const auto close = [bridge, origin, id, link] {
        bridge->call(origin, LinkMessage::FileClose, {{QStringLiteral("ID"), id}}, QByteArray(), link);
    };

    const ByteRange range = parseRange(header(request, "Range"), size);
    // The library would apply the ranges again to what the provider sends.
    const_cast<httplib::Request &>(request).ranges.clear();
    if (!range.satisfiable) {
        close();
        response.set_header("Content-Range", QStringLiteral("bytes */%1").arg(size).toStdString());
        return sendError(response, 416, QStringLiteral("Range not satisfiable"));
    }
    const QString name = context.treePath.section(QLatin1Char('/'), -1);
    response.status = range.partial ? 206 : 200;
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    if (range.partial) {
        response.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                 .arg(range.first)
                                                 .arg(range.first + range.length - 1)
                                                 .arg(size)
                                                 .toStdString());
    }
    // Always as an attachment: a file shown inline could run script in this origin.
    response.set_header("Content-Disposition",
                        ("attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name)).toStdString());
    if (range.length == 0) {
        close();
        response.set_content("", "application/octet-stream");
        return;
    }
    const qint64 first = range.first;
    response.set_content_provider(
        size_t(range.length), "application/octet-stream",
        [bridge, origin, id, link, first](size_t offset, size_t length, httplib::DataSink &sink) {
            const qint64 want = qMin<qint64>(qint64(length), readStep);
            const RelayBridge::Reply read = bridge->call(
                origin, LinkMessage::FileRead,
                {{QStringLiteral("ID"), id}, {QStringLiteral("pos"), first + qint64(offset)},
                 {QStringLiteral("maxReadSize"), int(want)}},
                QByteArray(), link);
            if (!ok(read))
                return false;
            const QByteArray data = read.message->data().left(int(want));
            if (data.isEmpty())
                return false; // the file shrank under us: end the response short rather than hang
            return sink.write(data.constData(), size_t(data.size()));
        },
        [close](bool) { close(); });
}

void WebGateway::upload(const httplib::Request &request, httplib::Response &response, const QByteArray &slice) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    bool offsetOk = false;
    const qint64 offset = param(request, "offset").toLongLong(&offsetOk);
    if (!offsetOk || offset < 0)
        return sendError(response, 400, QStringLiteral("Bad offset"));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVariantHash openParams{{QStringLiteral("filePath"), context.treePath},
                            {QStringLiteral("ID"), id},
                            {QStringLiteral("write"), true}};
    // The device opens a file for writing alone by emptying it; a later slice reads and
    // writes so that what earlier slices wrote stays.
    if (offset == 0)
        openParams.insert(QStringLiteral("truncate"), true);
    else
        openParams.insert(QStringLiteral("read"), true);
    const RelayBridge::Reply opened = m_bridge.call(context.device.origin, LinkMessage::FileOpen, openParams);
    if (!ok(opened))
        return sendError(response, statusOf(opened), errorOf(opened));
    const int link = opened.link;
    QString error;
    // A slice continues the file exactly where the last one ended: no holes, no overlaps.
    if (offset > 0 && offset != opened.message->params().value(QStringLiteral("size")).toLongLong())
        error = QStringLiteral("Upload out of order: the file has %1 bytes, the slice starts at %2")
                    .arg(opened.message->params().value(QStringLiteral("size")).toLongLong())
                    .arg(offset);
    for (int pos = 0; error.isEmpty() && pos < slice.size(); pos += writeStep) {
        const QByteArray step = slice.mid(pos, writeStep);
        const RelayBridge::Reply written = m_bridge.call(
            context.device.origin, LinkMessage::FileWrite,
            {{QStringLiteral("ID"), id}, {QStringLiteral("pos"), offset + pos}}, step, link);
        if (!ok(written))
            error = errorOf(written);
        else if (written.message->params().value(QStringLiteral("bytesWritten")).toLongLong() != step.size())
            error = QStringLiteral("Short write to %1").arg(context.treePath);
    }
    m_bridge.call(context.device.origin, LinkMessage::FileClose, {{QStringLiteral("ID"), id}}, QByteArray(), link);
    if (!error.isEmpty())
        return sendError(response, 409, error);
    sendJson(response, 200, {{QStringLiteral("size"), double(offset + slice.size())}});
}

void WebGateway::simple(const httplib::Request &request, httplib::Response &response, int type) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    QVariantHash params{{QStringLiteral("filePath"), context.treePath}};
    if (type == LinkMessage::Rename || type == LinkMessage::Copy || type == LinkMessage::Move) {
        Context target;
        if (!resolve(request, param(request, "to"), &target, response, false))
            return;
        if (target.device.origin != context.device.origin)
            return sendError(response, 400, QStringLiteral("Source and destination are on different devices"));
        params.insert(type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath"),
                      target.treePath);
    }
    if (type == LinkMessage::Remove && param(request, "forced") == QLatin1String("true"))
        params.insert(QStringLiteral("forced"), true);
    const RelayBridge::Reply reply =
        m_bridge.call(context.device.origin, LinkMessage::LinkMessageType(type), params);
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    sendJson(response, 200, {{QStringLiteral("path"), context.treePath}});
}

bool WebGateway::readSmallFile(const Context &context, const QString &treePath, QByteArray *content,
                               QString *error) const
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const RelayBridge::Reply opened = m_bridge.call(
        context.device.origin, LinkMessage::FileOpen,
        {{QStringLiteral("filePath"), treePath}, {QStringLiteral("ID"), id}, {QStringLiteral("read"), true}});
    if (!ok(opened)) {
        *error = errorOf(opened);
        return false;
    }
    const int link = opened.link;
    content->clear();
    bool good = true;
    while (good) {
        const RelayBridge::Reply read = m_bridge.call(
            context.device.origin, LinkMessage::FileRead,
            {{QStringLiteral("ID"), id}, {QStringLiteral("pos"), qint64(content->size())},
             {QStringLiteral("maxReadSize"), readStep}},
            QByteArray(), link);
        if (!ok(read)) {
            *error = errorOf(read);
            good = false;
            break;
        }
        content->append(read.message->data());
        if (content->size() > maxSmallFile) {
            *error = QStringLiteral("Too large: %1").arg(treePath);
            good = false;
        }
        if (read.message->params().value(QStringLiteral("atEnd")).toBool() || read.message->data().isEmpty())
            break;
    }
    m_bridge.call(context.device.origin, LinkMessage::FileClose, {{QStringLiteral("ID"), id}}, QByteArray(), link);
    return good;
}
