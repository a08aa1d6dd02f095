// Public links: "/shared/<token>" serves the linked item to anyone holding the token,
// without signing in, and never anything outside that item.

#include "webgateway.h"

#include "webhttp.h"
#include "webpages.h"

#include <QJsonArray>
#include <QJsonObject>

#include <httplib.h>

using namespace WebHttp;

namespace {

// The token is the first capture of every shared route: letters, digits, '_' and '-' only, 1 to
// 1024 characters. So a token can never contain '/' or '.', and a longer one matches no route at
// all.
const char *const tokenPattern = "([A-Za-z0-9_-]{1,1024})";

std::string route(const char *tail)
{
    // For example, route("/file") gives /shared/([A-Za-z0-9_-]{1,1024})/file. The "/?" tail lets
    // the root match with or without a trailing slash.
    return std::string("/shared/") + tokenPattern + tail;
}

QString tokenOf(const httplib::Request &request)
{
    // matches[1] is the token group. Routes with another group, such as /app/(.+), find that group
    // at index 2.
    return QString::fromStdString(request.matches[1]);
}

// What a visitor of a link may see of an entry: not the device's paths nor its links.
QJsonObject publicEntry(QVariantHash attributes)
{
    // The hash is taken by value, so these keys are removed from a copy. Any attribute not named
    // here passes through to the visitor.
    for (const char *key : {"link", "linkData", "itemPath", "storageID"})
        attributes.remove(QLatin1String(key));
    return QJsonObject::fromVariantHash(attributes);
}

void refuse(httplib::Response &response, int status, const QString &text, bool html)
{
    // Browser-facing routes get the refusal page; API routes get sendError's reply with the same
    // status.
    if (html)
        sendHtml(response, status, WebPages::linkRefused(text));
    else
        sendError(response, status, text);
}

} // namespace

void WebGateway::installSharedRoutes(httplib::Server &http)
{
    http.Get(route("/?"),
             [this](const httplib::Request &request, httplib::Response &response) { sharedRoot(request, response); });
    http.Get(route("/file"),
             [this](const httplib::Request &request, httplib::Response &response) { sharedFile(request, response); });
    http.Get(route("/api/list"),
             [this](const httplib::Request &request, httplib::Response &response) { sharedList(request, response); });
    http.Get(route("/api/file"), [this](const httplib::Request &request, httplib::Response &response) {
        sharedDownload(request, response, false);
    });
    http.Get(route("/api/preview"), [this](const httplib::Request &request, httplib::Response &response) {
        sharedDownload(request, response, true);
    });
    // The content-reader form of Post hands the body to the handler as a stream instead of
    // collecting it first.
    http.Post(route("/api/upload"), [this](const httplib::Request &request, httplib::Response &response,
                                           const httplib::ContentReader &reader) {
        sharedUpload(request, response, reader);
    });
    http.Get(route("/app/(.+)"),
             [this](const httplib::Request &request, httplib::Response &response) { sharedAsset(request, response); });
}

// The table says which item a token stands for; the device says whether the link still
// lives (it may have been removed there, or replaced by a link with a custom key) and with
// which expiry and write permission.
bool WebGateway::openShared(const QString &token, Shared *shared, httplib::Response &response, bool html) const
{
    const QString gone = QStringLiteral("This link does not exist or was removed.");
    // The local table is checked first, so an unknown token is refused without contacting any
    // device.
    if (!m_links.find(token, &shared->link)) {
        refuse(response, 404, gone, html);
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString expired = QStringLiteral("This link has expired.");
    // An expiry the table already knows has passed gives 410 before the device is asked. An
    // invalid expiry means the link never expires.
    if (shared->link.expires.isValid() && shared->link.expires <= now) {
        refuse(response, 410, expired, html);
        return false;
    }
    // FileInfo on the linked item both shows the item still exists and returns the link attributes
    // checked below.
    const RelayBridge::Reply info =
        m_bridge.call(shared->link.origin, LinkMessage::FileInfo, {{QStringLiteral("fullpath"), shared->link.itemPath}});
    if (!ok(info)) {
        // If the device is offline, the answer is 503 and the table entry is kept, since the link
        // may work again later. A device 404 means the item is gone, so the token is dropped. Any
        // other failure is passed on as 502 with the device's text.
        if (info.offline) {
            refuse(response, 503, QStringLiteral("The device that shares this item is offline."), html);
        } else if (statusOf(info) == 404) {
            m_links.remove(token);
            refuse(response, 404, gone, html);
        } else {
            refuse(response, 502, errorOf(info), html);
        }
        return false;
    }
    const QVariantHash attributes = info.message->params();
    // The device's current link for the item must map back to this token. If it was removed or
    // replaced, the stale entry is dropped and the visitor gets the same 404 as for an unknown
    // token.
    if (PublicLinkTable::tokenOf(attributes.value(QStringLiteral("link")).toString()) != token) {
        m_links.remove(token);
        refuse(response, 404, gone, html);
        return false;
    }
    const QVariantHash linkData = attributes.value(QStringLiteral("linkData")).toHash();
    // Expiry and write permission are replaced by the device's values, so a change made on the
    // device takes effect at once. The expiry is then checked again with the new value.
    shared->link.expires = PublicLinkTable::expiryOf(linkData);
    shared->link.writable = linkData.value(QStringLiteral("writable")).toBool();
    if (shared->link.expires.isValid() && shared->link.expires <= now) {
        refuse(response, 410, expired, html);
        return false;
    }
    // For the item path /host/docs/report.pdf, hostName is "host" (section 1, after the empty one
    // before the first '/') and name is "report.pdf".
    shared->hostName = shared->link.itemPath.section(QLatin1Char('/'), 1, 1);
    shared->name = shared->link.itemPath.section(QLatin1Char('/'), -1);
    shared->isDir = attributes.value(QStringLiteral("isDir")).toBool();
    shared->size = attributes.value(QStringLiteral("size")).toLongLong();
    return true;
}

bool WebGateway::sharedPath(const Shared &shared, const QString &relative, QString *treePath,
                            httplib::Response &response) const
{
    QStringList parts;
    // splitPath refuses any part that could climb out of its folder, so the joined path stays
    // beneath the linked item. For example, item /host/docs with path "a/b.txt" gives
    // /host/docs/a/b.txt.
    if (!splitPath(relative, &parts)) {
        sendError(response, 400, QStringLiteral("Bad path: %1").arg(relative));
        return false;
    }
    // A linked file has no children, so only an empty relative path reaches it.
    if (!shared.isDir && !parts.isEmpty()) {
        sendError(response, 404, QStringLiteral("Not found: %1").arg(relative));
        return false;
    }
    *treePath = parts.isEmpty() ? shared.link.itemPath
                                : shared.link.itemPath + QLatin1Char('/') + parts.join(QLatin1Char('/'));
    return true;
}

void WebGateway::sharedRoot(const httplib::Request &request, httplib::Response &response) const
{
    Shared shared;
    if (!openShared(tokenOf(request), &shared, response, true))
        return;
    if (!shared.isDir) {
        // A single file gets the gateway's own page, whose download link points at this token's
        // /file route.
        return sendHtml(response, 200,
                        WebPages::sharedFile(shared.name, shared.size,
                                             QStringLiteral("/shared/%1/file").arg(shared.link.token)));
    }
    // A folder is browsed with the device's own page, which tells public mode by its address.
    QByteArray html;
    QString error;
    // The page is read from the root of the device's host, not from inside the linked folder.
    if (!m_transfer.readSmall(shared.link.origin, QLatin1Char('/') + shared.hostName + QStringLiteral("/index.html"),
                              &html, &error))
        return refuse(response, 502, QStringLiteral("The device did not send its page: ") + error, true);
    sendHtml(response, 200, html);
}

void WebGateway::sharedFile(const httplib::Request &request, httplib::Response &response) const
{
    Shared shared;
    if (!openShared(tokenOf(request), &shared, response, false))
        return;
    if (shared.isDir)
        return sendError(response, 409, QStringLiteral("A folder: %1").arg(shared.name));
    m_transfer.send(shared.link.origin, shared.link.itemPath, QString(), WebFileTransfer::Disposition::Attachment,
                    request, response);
}

void WebGateway::sharedList(const httplib::Request &request, httplib::Response &response) const
{
    Shared shared;
    QString treePath;
    if (!openShared(tokenOf(request), &shared, response, false)
        || !sharedPath(shared, param(request, "path"), &treePath, response))
        return;
    // children=true makes the device return the folder's entries in the reply's attribute table,
    // keyed by name.
    const RelayBridge::Reply reply = m_bridge.call(
        shared.link.origin, LinkMessage::FileInfo,
        {{QStringLiteral("fullpath"), treePath}, {QStringLiteral("children"), true}});
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    QJsonArray children;
    const LinkAttributes attributes = reply.message->attributes();
    for (auto child = attributes.cbegin(); child != attributes.cend(); ++child) {
        // Each child is stripped by publicEntry and then given its name from the table key.
        QJsonObject entry = publicEntry(child.value());
        entry.insert(QStringLiteral("name"), child.key());
        children.append(entry);
    }
    // path is whatever follows the linked item in treePath, so the device path stays hidden. For
    // example, /host/docs/a under /host/docs gives "/a", and the link's root gives "".
    sendJson(response, 200,
             {{QStringLiteral("path"), treePath.mid(shared.link.itemPath.size())},
              {QStringLiteral("name"), shared.name},
              {QStringLiteral("writable"), shared.link.writable},
              {QStringLiteral("item"), publicEntry(reply.message->params())},
              {QStringLiteral("children"), children}});
}

void WebGateway::sharedDownload(const httplib::Request &request, httplib::Response &response, bool preview) const
{
    Shared shared;
    QString treePath;
    if (!openShared(tokenOf(request), &shared, response, false)
        || !sharedPath(shared, param(request, "path"), &treePath, response))
        return;
    // Only preview requests read the q parameter, and it is capped at 256 characters before
    // anything reaches the device.
    const QString query = preview ? param(request, "q") : QString();
    if (query.size() > 256)
        return sendError(response, 400, QStringLiteral("Preview query too long"));
    m_transfer.send(shared.link.origin, treePath, query,
                    preview ? WebFileTransfer::Disposition::Preview : WebFileTransfer::Disposition::Attachment, request,
                    response);
}

void WebGateway::sharedUpload(const httplib::Request &request, httplib::Response &response,
                              const httplib::ContentReader &reader) const
{
    qint64 length = 0;
    // The slice length and the cross-site check run before openShared, so a refused upload costs
    // no device call. The check runs here with no session.
    if (!sliceLength(request, response, qint64(maxSlice), &length) || !stateChangeAllowed(request, nullptr, response, false))
        return;
    Shared shared;
    QString treePath;
    if (!openShared(tokenOf(request), &shared, response, false)
        || !sharedPath(shared, param(request, "path"), &treePath, response))
        return;
    // writable is the device's current setting, loaded by openShared.
    if (!shared.link.writable)
        return sendError(response, 403, QStringLiteral("This link is read-only"));
    // Into a linked folder goes a file of it; a linked file is written as a whole.
    if (shared.isDir && treePath == shared.link.itemPath)
        return sendError(response, 400, QStringLiteral("Name the file to upload"));
    bool offsetOk = false;
    const qint64 offset = param(request, "offset").toLongLong(&offsetOk);
    // offset must parse as a whole number and be non-negative. A missing or malformed value is
    // refused rather than read as 0.
    if (!offsetOk || offset < 0)
        return sendError(response, 400, QStringLiteral("Bad offset"));
    m_transfer.receive(shared.link.origin, treePath, offset, length, reader, response);
}

void WebGateway::sharedAsset(const httplib::Request &request, httplib::Response &response) const
{
    Shared shared;
    if (!openShared(tokenOf(request), &shared, response, false))
        return;
    // matches[2] is the asset path after /app/. It is served from the sharing device's host only
    // after the link is confirmed.
    serveAsset(shared.link.origin, shared.hostName, QString::fromStdString(request.matches[2]), request, response);
}
