// The link socket's frame assembler, fed over a real local stream socket. The first input byte
// sets how the rest is cut into writes, so that frames arrive in pieces and back to back. What
// the socket delivers must be what a plain reading of the same frames gives, and each message
// must survive being written again.
#include "fuzzsupport.h"
#include "linkmessagecheck.h"
#include "linksocket.h"

#include <QDataStream>
#include <QtEndian>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Frames
{
    std::vector<std::unique_ptr<LinkMessage>> messages;
};

bool withinLimits(const QByteArray &body)
{
    QDataStream in(body);
    in.setVersion(QDataStream::Qt_5_4);
    qint32 type = 0;
    qint32 result = 0;
    QByteArray data;
    in >> type >> result >> data;
    LinkMessage message;
    return message.readTrailer(in);
}

// The frames a well-behaved assembler delivers: it stops at a bad length and at a message whose
// maps are over the limits (the link drops), and at an incomplete frame (it waits for the rest).
Frames plainReading(const QByteArray &stream)
{
    Frames frames;
    qint64 at = 0;
    while (stream.size() - at >= 8) {
        const qint64 length = qFromBigEndian<qint64>(stream.constData() + at);
        if (length < 8 || length > LinkSocket::MaxFrameSize || length > stream.size() - at)
            break;
        const QByteArray body = stream.mid(int(at + 8), int(length - 8));
        QDataStream in(body);
        in.setVersion(QDataStream::Qt_5_4);
        auto message = std::make_unique<LinkMessage>();
        in >> *message;
        if (!withinLimits(body))
            break;
        frames.messages.push_back(std::move(message));
        at += length;
    }
    return frames;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication();
    if (size < 1)
        return 0;
    const int piece = 1 + data[0] % 64;
    const QByteArray stream = FuzzSupport::bytes(data + 1, size - 1);

    int fds[2];
    FuzzSupport::require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "no socket pair");
    Frames delivered;
    {
        LinkSocket socket;
        FuzzSupport::require(socket.setSocketDescriptor(fds[0]), "the socket does not take the descriptor");
        QObject::connect(&socket, &LinkSocket::newMessage, [&delivered](LinkSocket *, LinkMessage *message) {
            delivered.messages.emplace_back(message);
        });
        for (int at = 0; at < stream.size() && socket.state() == QAbstractSocket::ConnectedState; at += piece) {
            const int length = qMin(piece, stream.size() - at);
            if (!writeAll(fds[1], stream.constData() + at, size_t(length)))
                break;
            socket.waitForReadyRead(5000);
        }
        ::shutdown(fds[1], SHUT_WR);
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForDisconnected(5000);
    }
    ::close(fds[1]);

    const Frames expected = plainReading(stream);
    FuzzSupport::require(delivered.messages.size() == expected.messages.size(),
                         "the socket delivered another number of messages than the frames hold");
    for (size_t i = 0; i < expected.messages.size(); ++i) {
        FuzzSupport::require(LinkMessageCheck::sameMessage(*delivered.messages[i], *expected.messages[i]),
                             "the socket delivered another message than the frame holds");
        LinkMessageCheck::requireRoundTrip(*delivered.messages[i]);
    }
    return 0;
}
