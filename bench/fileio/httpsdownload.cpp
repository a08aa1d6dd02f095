/*
 * Downloads one file from the local nginx over TLS with a blocking QSslSocket, counting only the
 * body length.
 */
#include "httpsdownload.h"

#include <QSslSocket>

#include <vector>

qint64 httpsDownload(quint16 port, const QString &path, const QSslConfiguration &configuration, QString *error)
{
    QSslSocket socket;
    socket.setSslConfiguration(configuration);
    socket.setReadBufferSize(4 * 1024 * 1024);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
    if (!socket.waitForEncrypted(10000)) {
        *error = QStringLiteral("TLS to nginx failed: ") + socket.errorString();
        return -1;
    }
    socket.write(QStringLiteral("GET %1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").arg(path).toUtf8());

    QByteArray head;
    // The header may arrive over several reads; bytes after the blank line already belong to the
    // body and are counted.
    while (!head.contains("\r\n\r\n")) {
        if (!socket.waitForReadyRead(10000)) {
            *error = QStringLiteral("no answer from nginx");
            return -1;
        }
        head += socket.readAll();
    }
    const int end = head.indexOf("\r\n\r\n") + 4;
    qint64 body = head.size() - end;
    if (!head.startsWith("HTTP/1.1 200")) {
        *error = QStringLiteral("nginx answered ") + QString::fromLatin1(head.left(head.indexOf('\r')));
        return -1;
    }
    qint64 length = -1;
    for (const QByteArray &line : head.left(end).split('\n')) {
        // Header names are matched case-insensitively; 15 is the length of "content-length:".
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // Body bytes land in a 1 MiB buffer that each read overwrites. The loop stops after 30 s
    // without data or on a read error, and any shortfall against Content-Length is reported,
    // including a missing header (length -1).
    std::vector<char> buffer(1024 * 1024);
    while (body < length) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(30000))
            break;
        const qint64 got = socket.read(buffer.data(), qint64(buffer.size()));
        if (got < 0)
            break;
        body += got;
    }
    if (body != length) {
        *error = QStringLiteral("short download: %1 of %2 bytes").arg(body).arg(length);
        return -1;
    }
    return body;
}
