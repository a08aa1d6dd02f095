#pragma once

#include "relaybridge.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace httplib {
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

// The small HTTP vocabulary the gateway's parts share: reading a request, answering in
// JSON or HTML, and turning a device's reply into an HTTP status.
namespace WebHttp {

QString param(const httplib::Request &request, const char *name);
QByteArray header(const httplib::Request &request, const char *name);
QByteArray cookie(const httplib::Request &request, const QByteArray &name);

void sendJson(httplib::Response &response, int status, const QJsonObject &object);
void sendError(httplib::Response &response, int status, const QString &text);
void sendHtml(httplib::Response &response, int status, const QByteArray &html);

// The HTTP status that fits a failed reply of the device.
int statusOf(const RelayBridge::Reply &reply);
// The device's own text for a failed reply, unchanged.
QString errorOf(const RelayBridge::Reply &reply);
bool ok(const RelayBridge::Reply &reply);

// The declared length of an upload slice, at most `maxLength` bytes; answers the refusal itself.
bool sliceLength(const httplib::Request &request, httplib::Response &response, qint64 maxLength, qint64 *length);

// Parts of a path as the browser sent it; false when a part could step out of its folder.
bool splitPath(const QString &path, QStringList *parts);

struct ByteRange
{
    qint64 first = 0;
    qint64 length = 0;
    bool partial = false;
    bool satisfiable = true;
};

// One "bytes=" range of a file of `size` bytes. Several ranges, or a header of another
// unit, are answered with the whole file, as a server may.
ByteRange parseRange(const QByteArray &header, qint64 size);

} // namespace WebHttp
