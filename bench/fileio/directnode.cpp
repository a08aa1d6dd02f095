/*
 * Runs a benchmark serving process that speaks the link's frame format through OpenSSL on a
 * blocking socket. It connects as a TLS client to the relay's port on loopback and presents
 * device.crt and device.key from the identity folder. It then handles one request at a time: it
 * reads an 8-byte length and the rest of the frame, decodes it as a LinkMessage, and answers
 * through sendReply(). Open files are kept in a hash under the request's ID. The loop ends on a
 * failed read or write, a length out of range, or an unknown request type.
 */
#include "directnode.h"

#include "linkmessage.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QtEndian>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Reply header: an 8-byte total length, then the type, result and data length at four bytes each,
// all big-endian.
constexpr int HeadSize = 20;
// Payload is written in 64 KiB slices, so a 1 MiB read reply takes 16 writeAll calls.
constexpr int Slice = 64 * 1024;

// Owns the OpenSSL objects and the socket; the destructor frees them in reverse order of creation,
// so every early return in runDirectNode releases them.
struct Tls
{
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    ~Tls()
    {
        if (ssl)
            SSL_free(ssl);
        if (context)
            SSL_CTX_free(context);
        if (fd >= 0)
            close(fd);
    }
    // SSL_read may return fewer bytes than asked, so the loop keeps reading until size bytes have
    // arrived; any return of zero or less reports failure.
    bool readExactly(char *data, int size)
    {
        for (int done = 0; done < size;) {
            const int got = SSL_read(ssl, data + done, size - done);
            if (got <= 0)
                return false;
            done += got;
        }
        return true;
    }
    bool writeAll(const char *data, int size)
    {
        for (int done = 0; done < size;) {
            const int sent = SSL_write(ssl, data + done, size - done);
            if (sent <= 0)
                return false;
            done += sent;
        }
        return true;
    }
};

// The trailer is the reply's serialized tail from LinkMessage::writeTrailer, streamed in the Qt
// 5.4 format that requests are decoded with. Example: a 1 MiB read reply with a trailer of T bytes
// announces 20 + 1048576 + T.
bool sendReply(Tls &tls, LinkMessage::LinkMessageType type, const QVariantHash &params, const char *data, int size,
               bool nullData)
{
    LinkMessage reply;
    reply.setType(type);
    reply.setResult(LinkMessage::OK);
    reply.setParams(params);
    QByteArray trailer;
    {
        QDataStream out(&trailer, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_4);
        reply.writeTrailer(out);
    }
    char head[HeadSize];
    qToBigEndian<qint64>(HeadSize + size + trailer.size(), head);
    qToBigEndian<qint32>(type, head + 8);
    qToBigEndian<qint32>(LinkMessage::OK, head + 12);
    // nullData writes the all-ones length in place of the byte count; the replies without payload
    // use it.
    qToBigEndian<quint32>(nullData ? 0xFFFFFFFF : quint32(size), head + 16);
    if (!tls.writeAll(head, HeadSize))
        return false;
    for (int offset = 0; offset < size; offset += Slice) {
        if (!tls.writeAll(data + offset, qMin(Slice, size - offset)))
            return false;
    }
    return tls.writeAll(trailer.constData(), trailer.size());
}

} // namespace

// Arguments: port, identity folder, share folder. Blocking, one request at a time.
int runDirectNode(const QStringList &arguments)
{
    // Exit codes: 2 for too few arguments, 1 for a failed connect, identity load or handshake, and
    // 0 once the request loop ends.
    if (arguments.size() < 3)
        return 2;
    // The port is cut to 16 bits, and a non-numeric port becomes 0.
    const quint16 port = quint16(arguments.at(0).toUInt());
    const QByteArray identity = arguments.at(1).toLocal8Bit();
    const QString share = arguments.at(2);

    Tls tls;
    tls.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(tls.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 1;
    const int one = 1;
    setsockopt(tls.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tls.context = SSL_CTX_new(TLS_client_method());
    // The device certificate and key are what the relay's configuration, set to VerifyPeer, asks
    // for.
    if (SSL_CTX_use_certificate_file(tls.context, (identity + "/device.crt").constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(tls.context, (identity + "/device.key").constData(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    tls.ssl = SSL_new(tls.context);
    SSL_set_fd(tls.ssl, tls.fd);
    if (SSL_connect(tls.ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    QHash<QString, int> files;
    std::vector<char> buffer;
    for (;;) {
        char lengthBytes[8];
        if (!tls.readExactly(lengthBytes, 8))
            break;
        // The length counts its own eight bytes, so a frame of exactly 8 has an empty body;
        // anything below 8 or above 64 MiB ends the loop.
        const qint64 length = qFromBigEndian<qint64>(lengthBytes);
        if (length < 8 || length > 64 * 1024 * 1024)
            break;
        QByteArray body(int(length - 8), Qt::Uninitialized);
        if (!tls.readExactly(body.data(), body.size()))
            break;
        LinkMessage request;
        QDataStream in(body);
        in.setVersion(QDataStream::Qt_5_4);
        in >> request;
        const QVariantHash params = request.params();
        const QString id = params.value(QStringLiteral("ID")).toString();
        bool ok = true;
        switch (request.type()) {
        case LinkMessage::FileOpen: {
            // section(..., 3) drops the first three '/'-separated parts, so
            // "/benchhost/bench/data.bin" becomes "data.bin", which is opened under the share
            // folder.
            const QString path = params.value(QStringLiteral("filePath")).toString().section(QLatin1Char('/'), 3);
            const int fd = open((share + QLatin1Char('/') + path).toLocal8Bit().constData(), O_RDONLY);
            // The descriptor is stored even when open failed (-1), so later reads on that ID fail
            // in pread.
            files.insert(id, fd);
            // Seeking to the end gives the size. It moves the file offset, which reads ignore
            // because pread takes its own position.
            const qint64 size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
            ok = sendReply(tls, LinkMessage::FileOpen, {{QStringLiteral("size"), size}}, nullptr, 0, true);
            break;
        }
        case LinkMessage::FileRead: {
            const qint64 pos = params.value(QStringLiteral("pos")).toLongLong();
            const qint64 size = params.value(QStringLiteral("maxReadSize")).toLongLong();
            // The buffer grows to the largest maxReadSize requested and is reused for every later
            // read.
            if (qint64(buffer.size()) < size)
                buffer.resize(size_t(size));
            const ssize_t got = pread(files.value(id, -1), buffer.data(), size_t(size), pos);
            // The returned pos is the request's pos plus the bytes read. End of file, an error or
            // an unknown ID gives an empty reply marked as null data.
            ok = sendReply(tls, LinkMessage::FileRead, {{QStringLiteral("pos"), pos + qMax<qint64>(got, 0)}},
                           buffer.data(), int(qMax<ssize_t>(got, 0)), got <= 0);
            break;
        }
        case LinkMessage::FileClose:
            close(files.take(id));
            ok = sendReply(tls, LinkMessage::FileClose, {}, nullptr, 0, true);
            break;
        // Any other request type ends the loop and the process.
        default:
            ok = false;
        }
        if (!ok)
            break;
    }
    // A TLS close notify is sent before the Tls destructor frees the session and closes the
    // socket.
    SSL_shutdown(tls.ssl);
    return 0;
}
