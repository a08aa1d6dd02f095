#include "webfiletransfer.h"

#include "webhttp.h"

#include <QUrl>
#include <QUuid>

#include <httplib.h>

#include <deque>
#include <memory>
#include <utility>

using namespace WebHttp;

namespace {

// Types that a browser shows but never runs: a device's bytes served inline with any
// other type (HTML, SVG opened as a page) could run script in the gateway's origin.
bool safeInline(const QString &type)
{
    const QString bare = type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return (bare.startsWith(QLatin1String("image/")) && bare != QLatin1String("image/svg+xml"))
           || bare == QLatin1String("text/plain") || bare == QLatin1String("text/css");
}

} // namespace

void WebFileTransfer::send(const QString &origin, const QString &treePath, const QString &query,
                           Disposition disposition, const httplib::Request &request, httplib::Response &response,
                           const QString &linkPath) const
{
    QVariantHash infoParams{{QStringLiteral("fullpath"), treePath}};
    if (!query.isEmpty())
        infoParams.insert(QStringLiteral("query"), query);
    if (!linkPath.isEmpty())
        infoParams.insert(QStringLiteral("linkPath"), linkPath);
    const RelayBridge::Reply info = m_bridge->call(origin, LinkMessage::FileInfo, infoParams);
    if (!ok(info))
        return sendError(response, statusOf(info), errorOf(info));
    if (info.message->params().value(QStringLiteral("isDir")).toBool() && query.isEmpty())
        return sendError(response, 409, QStringLiteral("A folder: %1").arg(treePath));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVariantHash openParams{{QStringLiteral("filePath"), treePath}, {QStringLiteral("ID"), id},
                            {QStringLiteral("read"), true}};
    if (!query.isEmpty())
        openParams.insert(QStringLiteral("query"), query);
    if (!linkPath.isEmpty())
        openParams.insert(QStringLiteral("linkPath"), linkPath);
    const RelayBridge::Reply opened = m_bridge->call(origin, LinkMessage::FileOpen, openParams);
    if (!ok(opened))
        return sendError(response, statusOf(opened), errorOf(opened));
    const qint64 size = opened.message->params().value(QStringLiteral("size")).toLongLong();
    const int link = opened.link;
    const RelayBridge *bridge = m_bridge;
    // The handle keeps its link marked busy until the response is done with it.
    const auto hold = std::make_shared<RelayBridge::LinkHold>(bridge, link);
    const auto close = [bridge, origin, id, link, hold] {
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
    const QString name = treePath.section(QLatin1Char('/'), -1);
    response.status = range.partial ? 206 : 200;
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    // Whatever a browser makes of the bytes, they never run as a page of this origin.
    response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    if (range.partial) {
        response.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                 .arg(range.first)
                                                 .arg(range.first + range.length - 1)
                                                 .arg(size)
                                                 .toStdString());
    }
    QString type = QStringLiteral("application/octet-stream");
    const QString reported = info.message->params().value(QStringLiteral("contentType")).toString();
    if (disposition == Disposition::Preview && safeInline(reported)) {
        type = reported;
        response.set_header("Content-Disposition",
                            ("inline; filename*=UTF-8''" + QUrl::toPercentEncoding(name)).toStdString());
    } else {
        response.set_header("Content-Disposition",
                            ("attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name)).toStdString());
    }
    if (range.length == 0) {
        close();
        response.set_content("", type.toStdString());
        return;
    }
    const qint64 first = range.first;
    response.set_content_provider(
        size_t(range.length), type.toStdString(),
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

void WebFileTransfer::receive(const QString &origin, const QString &treePath, qint64 offset, qint64 length,
                              const httplib::ContentReader &reader, httplib::Response &response,
                              const QString &linkPath) const
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVariantHash openParams{{QStringLiteral("filePath"), treePath},
                            {QStringLiteral("ID"), id},
                            {QStringLiteral("write"), true}};
    // The device opens a file for writing alone by emptying it; a later slice reads and
    // writes so that what earlier slices wrote stays.
    if (offset == 0)
        openParams.insert(QStringLiteral("truncate"), true);
    else
        openParams.insert(QStringLiteral("read"), true);
    if (!linkPath.isEmpty())
        openParams.insert(QStringLiteral("linkPath"), linkPath);
    const RelayBridge::Reply opened = m_bridge->call(origin, LinkMessage::FileOpen, openParams);
    if (!ok(opened))
        return sendError(response, statusOf(opened), errorOf(opened));
    const int link = opened.link;
    const RelayBridge::LinkHold hold(m_bridge, link);
    QString error;
    int status = 409;
    const qint64 size = opened.message->params().value(QStringLiteral("size")).toLongLong();
    // A slice continues the file exactly where the last one ended: no holes, no overlaps.
    if (offset > 0 && offset != size)
        error = QStringLiteral("Upload out of order: the file has %1 bytes, the slice starts at %2").arg(size).arg(offset);

    // The body passes through a few write steps' worth of memory, whatever the slice's size.
    // Several steps are in flight at once, so that the body keeps arriving while the device
    // writes; the device takes them in order, and the slice is answered only after every
    // step's reply and the close.
    QByteArray step;
    step.reserve(writeStep);
    qint64 position = offset;
    qint64 received = 0;
    std::deque<std::pair<RelayBridge::Pending, qint64>> inFlight;
    // Waits for the replies of all but the last `keep` steps sent; false once any failed.
    const auto settle = [&](size_t keep) {
        while (inFlight.size() > keep) {
            RelayBridge::Pending pending = std::move(inFlight.front().first);
            const qint64 expected = inFlight.front().second;
            inFlight.pop_front();
            const RelayBridge::Reply written = pending.wait();
            if (!error.isEmpty())
                continue;
            if (!ok(written))
                error = errorOf(written);
            else if (written.message->params().value(QStringLiteral("bytesWritten")).toLongLong() != expected)
                error = QStringLiteral("Short write to %1").arg(treePath);
        }
        return error.isEmpty();
    };
    const auto flush = [&] {
        // A step that failed stops the slice: nothing more is sent after it is known.
        if (!settle(writeWindow - 1))
            return false;
        inFlight.emplace_back(m_bridge->start(origin, LinkMessage::FileWrite,
                                              {{QStringLiteral("ID"), id}, {QStringLiteral("pos"), position}}, step,
                                              link),
                              qint64(step.size()));
        position += step.size();
        // The step sent shares its bytes until the relay has written them: a fresh buffer.
        step = QByteArray();
        step.reserve(writeStep);
        return true;
    };
    if (error.isEmpty()) {
        reader([&](const char *data, size_t available) {
            received += qint64(available);
            if (received > length) {
                // A step that failed before this is what went wrong first.
                if (settle(0)) {
                    error = QStringLiteral("Upload slice longer than declared");
                    status = 400;
                }
                return false;
            }
            while (available > 0) {
                const size_t take = qMin(available, size_t(writeStep - step.size()));
                step.append(data, int(take));
                data += take;
                available -= take;
                if (step.size() == writeStep && !flush())
                    return false;
            }
            return true;
        });
        if (error.isEmpty() && !step.isEmpty())
            flush();
        settle(0);
        if (error.isEmpty() && received != length) {
            error = QStringLiteral("Upload slice incomplete");
            status = 400;
        }
    }
    const RelayBridge::Reply closed =
        m_bridge->call(origin, LinkMessage::FileClose, {{QStringLiteral("ID"), id}}, QByteArray(), link);
    if (error.isEmpty() && !ok(closed))
        error = errorOf(closed);
    if (!error.isEmpty())
        return sendError(response, status, error);
    sendJson(response, 200, {{QStringLiteral("size"), double(offset + length)}});
}

bool WebFileTransfer::readSmall(const QString &origin, const QString &treePath, QByteArray *content, QString *error,
                                const QString &query) const
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVariantHash openParams{{QStringLiteral("filePath"), treePath}, {QStringLiteral("ID"), id},
                            {QStringLiteral("read"), true}};
    if (!query.isEmpty())
        openParams.insert(QStringLiteral("query"), query);
    const RelayBridge::Reply opened = m_bridge->call(origin, LinkMessage::FileOpen, openParams);
    if (!ok(opened)) {
        *error = errorOf(opened);
        return false;
    }
    const int link = opened.link;
    const RelayBridge::LinkHold hold(m_bridge, link);
    content->clear();
    bool good = true;
    while (good) {
        const RelayBridge::Reply read = m_bridge->call(
            origin, LinkMessage::FileRead,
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
    m_bridge->call(origin, LinkMessage::FileClose, {{QStringLiteral("ID"), id}}, QByteArray(), link);
    return good;
}
