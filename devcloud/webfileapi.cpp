// The signed-in file API: listings, downloads, previews, uploads, folder operations and
// public links, each a file request on the data links of one of the account's devices.

#include "webgateway.h"

#include "webhttp.h"

#include <QJsonArray>
#include <QJsonObject>

#include <httplib.h>

using namespace WebHttp;

namespace {

// The longest preview query passed to a device; its keys are a handful of short words.
constexpr int maxQuery = 256;

// An invalid time gives an empty string, so a link without an expiry answers "expires" as ""
// rather than a made-up time.
QString isoOrEmpty(const QDateTime &when)
{
    return when.isValid() ? when.toUTC().toString(Qt::ISODate) : QString();
}

QString publicUrl(const httplib::Request &request, const QString &token)
{
    return QStringLiteral("https://%1/shared/%2").arg(QString::fromUtf8(header(request, "Host")), token);
}

} // namespace

void WebGateway::installFileApi(httplib::Server &http)
{
    // The lambdas only forward to member handlers. Upload uses the ContentReader overload of Post,
    // so the body is streamed in pieces to the device instead of being held whole in memory.
    http.Get("/api/list", [this](const httplib::Request &request, httplib::Response &response) { list(request, response); });
    http.Get("/api/file",
             [this](const httplib::Request &request, httplib::Response &response) { download(request, response); });
    http.Get("/api/preview",
             [this](const httplib::Request &request, httplib::Response &response) { preview(request, response); });
    http.Post("/api/upload", [this](const httplib::Request &request, httplib::Response &response,
                                    const httplib::ContentReader &reader) { upload(request, response, reader); });
    // The five state-changing file operations share the handler simple(), which differs only in
    // the message type it sends.
    const std::pair<const char *, LinkMessage::LinkMessageType> simpleRoutes[] = {
        {"/api/mkdir", LinkMessage::MkDir},   {"/api/delete", LinkMessage::Remove}, {"/api/rename", LinkMessage::Rename},
        {"/api/copy", LinkMessage::Copy},     {"/api/move", LinkMessage::Move}};
    for (const auto &route : simpleRoutes) {
        // The type is copied into each lambda because the route array lives on the stack and is
        // gone once installation returns.
        const int type = route.second;
        http.Post(route.first, [this, type](const httplib::Request &request, httplib::Response &response) {
            simple(request, response, type);
        });
    }
    http.Post("/api/link",
              [this](const httplib::Request &request, httplib::Response &response) { makeLink(request, response); });
    http.Post("/api/unlink",
              [this](const httplib::Request &request, httplib::Response &response) { removeLink(request, response); });
}

void WebGateway::list(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    // On failure resolve has already written the error response, so each handler only returns; the
    // same holds for stateChangeAllowed below.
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
        QJsonObject entry = QJsonObject::fromVariantHash(child.value());
        entry.insert(QStringLiteral("name"), child.key());
        const QString link = child.value().value(QStringLiteral("link")).toString();
        // A child whose link yields no token is listed without a publicUrl and is not put into the
        // link table.
        const QString token = PublicLinkTable::tokenOf(link);
        if (!token.isEmpty()) {
            // Links made before the gateway heard of them (made in the window, or before a
            // restart) become servable once they are seen.
            m_links.put(context.device.origin, context.treePath + QLatin1Char('/') + child.key(), link,
                      child.value().value(QStringLiteral("linkData")).toHash());
            entry.insert(QStringLiteral("publicUrl"), publicUrl(request, token));
        }
        children.append(entry);
    }
    // The reply's params describe the listed folder itself and are sent as "item"; its attributes
    // became "children".
    sendJson(response, 200,
             {{QStringLiteral("path"), context.treePath},
              {QStringLiteral("item"), QJsonObject::fromVariantHash(reply.message->params())},
              {QStringLiteral("children"), children}});
}

void WebGateway::download(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false))
        return;
    m_transfer.send(context.device.origin, context.treePath, QString(), WebFileTransfer::Disposition::Attachment,
                    request, response);
}

void WebGateway::preview(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false))
        return;
    const QString query = param(request, "q");
    // The length is counted in QString characters: a 257-character query gets a 400 before
    // anything is sent to a device.
    if (query.size() > maxQuery)
        return sendError(response, 400, QStringLiteral("Preview query too long"));
    m_transfer.send(context.device.origin, context.treePath, query, WebFileTransfer::Disposition::Preview, request,
                    response);
}

void WebGateway::upload(const httplib::Request &request, httplib::Response &response,
                        const httplib::ContentReader &reader) const
{
    qint64 length = 0;
    // The slice length is checked against maxSlice before the path is resolved, so a refused slice
    // never reaches a device.
    if (!sliceLength(request, response, qint64(maxSlice), &length))
        return;
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    bool offsetOk = false;
    // A missing or non-numeric offset fails toLongLong, and a negative one is refused; whether the
    // offset continues the file is checked later by the transfer.
    const qint64 offset = param(request, "offset").toLongLong(&offsetOk);
    if (!offsetOk || offset < 0)
        return sendError(response, 400, QStringLiteral("Bad offset"));
    m_transfer.receive(context.device.origin, context.treePath, offset, length, reader, response);
}

void WebGateway::simple(const httplib::Request &request, httplib::Response &response, int type) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    QVariantHash params{{QStringLiteral("filePath"), context.treePath}};
    // Rename, Copy and Move also resolve a second path from "to". Both paths must be on the same
    // device, because the single message goes to the source device only.
    if (type == LinkMessage::Rename || type == LinkMessage::Copy || type == LinkMessage::Move) {
        Context target;
        if (!resolve(request, param(request, "to"), &target, response, false))
            return;
        if (target.device.origin != context.device.origin)
            return sendError(response, 400, QStringLiteral("Source and destination are on different devices"));
        // Rename sends the resolved target as newName; Copy and Move send it as destPath.
        params.insert(type == LinkMessage::Rename ? QStringLiteral("newName") : QStringLiteral("destPath"),
                      target.treePath);
    }
    // "forced" is sent only for Remove and only for the exact text "true"; unlike "writable", the
    // value "1" does not count.
    if (type == LinkMessage::Remove && param(request, "forced") == QLatin1String("true"))
        params.insert(QStringLiteral("forced"), true);
    const RelayBridge::Reply reply =
        m_bridge.call(context.device.origin, LinkMessage::LinkMessageType(type), params);
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    sendJson(response, 200, {{QStringLiteral("path"), context.treePath}});
}

void WebGateway::makeLink(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    QVariantHash linkData;
    const QString writable = param(request, "writable");
    // Only "1" or "true" make the link writable; any other value, or no value at all, gives false.
    linkData.insert(QStringLiteral("writable"), writable == QLatin1String("1") || writable == QLatin1String("true"));
    const QString expiresText = param(request, "expires").trimmed();
    if (!expiresText.isEmpty()) {
        // A time with no zone, such as one ending T12:00:00, parses as local time and is then
        // re-read as 12:00 UTC. A time with an offset keeps it, so "+02:00" becomes 10:00 UTC.
        QDateTime expires = QDateTime::fromString(expiresText, Qt::ISODateWithMs);
        if (!expires.isValid())
            return sendError(response, 400, QStringLiteral("Bad expiry: %1").arg(expiresText));
        // A time without a zone is read as UTC, as the API says.
        if (expires.timeSpec() == Qt::LocalTime)
            expires = QDateTime(expires.date(), expires.time(), Qt::UTC);
        // The set flags tell the device which fields to apply; when expires or key is not given,
        // neither the flag nor the value is sent.
        linkData.insert(QStringLiteral("setExpires"), true);
        linkData.insert(QStringLiteral("expires"), expires.toUTC());
    }
    const QString key = param(request, "key");
    if (!key.isEmpty()) {
        linkData.insert(QStringLiteral("setKey"), true);
        linkData.insert(QStringLiteral("key"), key);
    }
    const RelayBridge::Reply reply =
        m_bridge.call(context.device.origin, LinkMessage::GetPublicLink,
                      {{QStringLiteral("filePath"), context.treePath}, {QStringLiteral("linkData"), linkData}});
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    const QString link = reply.message->params().value(QStringLiteral("link")).toString();
    const QString token = PublicLinkTable::tokenOf(link);
    // 502 because the device did answer, but with a link from which no token could be taken.
    if (token.isEmpty())
        return sendError(response, 502, QStringLiteral("The device answered an unusable link: %1").arg(link));
    // The device's notice of the link follows; the link works from this answer on.
    m_links.put(context.device.origin, context.treePath, link, linkData);
    // The expiry is read back from linkData, so it is empty exactly when the request gave no
    // expiry.
    sendJson(response, 200,
             {{QStringLiteral("token"), token},
              {QStringLiteral("url"), publicUrl(request, token)},
              {QStringLiteral("expires"), isoOrEmpty(PublicLinkTable::expiryOf(linkData))},
              {QStringLiteral("writable"), linkData.value(QStringLiteral("writable")).toBool()}});
}

void WebGateway::removeLink(const httplib::Request &request, httplib::Response &response) const
{
    Context context;
    if (!resolve(request, param(request, "path"), &context, response, false)
        || !stateChangeAllowed(request, &context, response, true))
        return;
    const RelayBridge::Reply reply = m_bridge.call(context.device.origin, LinkMessage::RemovePublicLink,
                                                   {{QStringLiteral("filePath"), context.treePath}});
    if (!ok(reply))
        return sendError(response, statusOf(reply), errorOf(reply));
    // The table entry is dropped only after the device confirms the removal; on an error the table
    // keeps the link.
    m_links.removeItem(context.device.origin, context.treePath);
    sendJson(response, 200, {{QStringLiteral("ok"), true}});
}
