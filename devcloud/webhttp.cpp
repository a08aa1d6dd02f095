/*
 * Small helpers shared by the web handlers: reading parameters, headers and the session cookie;
 * writing JSON, error and HTML answers with their headers; turning relay replies into HTTP
 * statuses and texts; and checking upload lengths, paths and Range headers before a handler acts
 * on them.
 */
#include "webhttp.h"

#include <QJsonDocument>

#include <httplib.h>

namespace WebHttp {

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
    // Example: "a=1; __Host-kestrom=abc" gives "abc". The '=' in the test keeps a cookie whose
    // name only begins with `name` from matching.
    const QList<QByteArray> pairs = header(request, "Cookie").split(';');
    for (const QByteArray &pair : pairs) {
        const QByteArray trimmed = pair.trimmed();
        if (trimmed.startsWith(name + '='))
            return trimmed.mid(name.size() + 1);
    }
    // A missing cookie or Cookie header gives an empty value.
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

int statusOf(const RelayBridge::Reply &reply)
{
    // Without a reply message: 503 when the device is offline, 502 for any other failure of the
    // call.
    if (!reply.message)
        return reply.offline ? 503 : 502;
    const QString text = reply.message->text();
    // Device texts starting "Not found" or "File doesn't exist" become 404, BadData 400, and any
    // other failure 409.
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
    // An empty device text falls back to the result's name, so an error never reaches the browser
    // empty.
    return reply.message->text().isEmpty() ? LinkMessage::resultName(reply.message->result())
                                           : reply.message->text();
}

bool ok(const RelayBridge::Reply &reply)
{
    return reply.message && reply.message->result() == LinkMessage::OK;
}

bool sliceLength(const httplib::Request &request, httplib::Response &response, qint64 maxLength, qint64 *length)
{
    // The library skips a body over its limit without saying so to the handler: the
    // declared length is checked here, and what arrives against it.
    bool lengthOk = false;
    *length = header(request, "Content-Length").toLongLong(&lengthOk);
    // A missing or non-numeric Content-Length fails to convert, and a negative one is refused the
    // same way, with 411.
    if (!lengthOk || *length < 0) {
        sendError(response, 411, QStringLiteral("Upload slices need a Content-Length"));
        return false;
    }
    if (*length > maxLength) {
        sendError(response, 413, QStringLiteral("Upload slice too large"));
        return false;
    }
    return true;
}

bool splitPath(const QString &path, QStringList *parts)
{
    *parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : qAsConst(*parts)) {
        // "." and "..", a backslash or a NUL anywhere in a part fails the whole path.
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\'))
            || part.contains(QChar(0)))
            return false;
    }
    return true;
}

ByteRange parseRange(const QByteArray &header, qint64 size)
{
    // The default is the whole file: first 0, length `size`, not partial.
    ByteRange range{0, size, false, true};
    // A header without "bytes=", or asking for several ranges, is ignored and the whole file is
    // sent.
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
        // A suffix range: with size 1000, "-500" gives first 500 and length 500, and "-5000"
        // clamps to the whole file. "-0" cannot be served: the fourth field, true by default, is
        // false.
        if (!lastOk || last <= 0) // a suffix of nothing
            return {0, 0, true, false};
        range.first = qMax<qint64>(0, size - last);
        range.length = size - range.first;
        range.partial = true;
        return range;
    }
    // A start past its end, such as "500-200", or text that is not a number, is ignored and the
    // whole file is sent.
    if (!firstOk || first < 0 || (!lastText.isEmpty() && (!lastOk || last < first)))
        return range; // malformed: ignored
    // With size 1000, "1000-" starts past the last byte and cannot be served.
    if (first >= size)
        return {0, 0, true, false};
    range.first = first;
    // With size 1000, "200-" gives length 800, and "0-2000" clamps its end to 999 and gives 1000.
    range.length = lastText.isEmpty() ? size - first : qMin(last, size - 1) - first + 1;
    range.partial = true;
    return range;
}

} // namespace WebHttp
