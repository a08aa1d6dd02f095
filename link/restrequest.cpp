/*
 * Builds the REST calls that provisioning sends to the service. Each call is a URL plus headers,
 * and some also carry a body. Sign-in sends the user name and password. The other calls name the
 * device through a "device:" authorization header. Only the CSR call builds its own multipart
 * body.
 */
#include "restrequest.h"

namespace {

// Replaces the base's whole path and keeps its scheme, host, port and query.
QUrl withPath(const QUrl &base, const QString &path)
{
    QUrl url = base;
    url.setPath(path);
    return url;
}

// Appends to the base's path rather than replacing it, so with a base path "/api" the leaf
// "/getca" gives "/api/getca".
QUrl belowBase(const QUrl &base, const char *leaf)
{
    return withPath(base, base.path() + QLatin1String(leaf));
}

RestRequest devicePost(const QUrl &url, const QString &deviceId)
{
    RestRequest call;
    call.request.setUrl(url);
    call.request.setRawHeader("authorization", "device:" + deviceId.toUtf8());
    return call;
}

} // namespace

// Uses an absolute path, so any path on the base is dropped. The header is "basic:" followed by
// the Base64 of "user:password", with both parts encoded as UTF-8.
RestRequest RestRequest::checkAuth(const QUrl &base, const QString &userName, const QString &password)
{
    RestRequest call;
    call.request.setUrl(withPath(base, QStringLiteral("/rest/checkauth")));
    call.request.setRawHeader("authorization",
                              "basic:" + (userName + QLatin1Char(':') + password).toUtf8().toBase64());
    return call;
}

RestRequest RestRequest::addUser(const QUrl &base, const QString &server, const QString &deviceId,
                                 const QByteArray &postData)
{
    QUrl url = belowBase(base, "/adduser");
    // The host the caller names replaces the base's host, while the base's path, port and scheme
    // stay.
    url.setHost(server);
    RestRequest call = devicePost(url, deviceId);
    call.body = postData;
    return call;
}

RestRequest RestRequest::getCa(const QUrl &base, const QString &deviceId)
{
    return devicePost(belowBase(base, "/getca"), deviceId);
}

RestRequest RestRequest::signCsr(const QUrl &base, const QString &deviceId, const QByteArray &csr,
                                 const QString &userName)
{
    RestRequest call = devicePost(belowBase(base, "/signcsr"), deviceId);
    call.body = signCsrBody(csr, userName);
    call.request.setRawHeader("content-type", "application/x-www-form-urlencoded");
    call.request.setRawHeader("content-type", QByteArray("multipart/form-data; boundary=") + boundary);
    call.request.setHeader(QNetworkRequest::ContentLengthHeader, call.body.size());
    return call;
}

RestRequest RestRequest::removeKey(const QUrl &base, const QString &deviceId)
{
    return devicePost(belowBase(base, "/removekey"), deviceId);
}

// The body has two parts, "csr" and "user", each opened by "--" and the boundary. It is closed by
// "--", the boundary and "--", and every line ends in CRLF. The Content-Length set in signCsr is
// this body's size.
QByteArray RestRequest::signCsrBody(const QByteArray &csr, const QString &userName)
{
    const QByteArray separator = QByteArray("--") + boundary + "\r\n";
    QByteArray body;
    body += separator;
    body += "Content-Disposition: form-data; name=\"csr\"\r\n\r\n";
    body += csr + "\r\n";
    body += separator;
    body += "Content-Disposition: form-data; name=\"user\"\r\n\r\n";
    body += userName.toUtf8() + "\r\n";
    body += QByteArray("--") + boundary + "--\r\n";
    return body;
}
