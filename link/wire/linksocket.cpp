#include "linksocket.h"

#include "linkmessage.h"
#include "linkwirelog.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QThread>
#include <QtEndian>

#include <exception>
#include <memory>

namespace {

constexpr int LengthSize = 8;
// type, result and the payload's length follow the frame length.
constexpr int HeadSize = LengthSize + 12;
// Frames up to this size get their whole buffer at once; larger ones grow with the bytes
// that actually arrive, so a declared length alone cannot make us allocate much.
constexpr qint64 InitialReserve = 2 * 1024 * 1024;
constexpr quint32 NullArray = 0xFFFFFFFF;
// What the socket may hold of bytes not yet read into frames.
constexpr qint64 ReadBufferSize = 512 * 1024;
// Smaller payloads come from the heap's free lists anyway.
constexpr int RecycleMinimum = 128 * 1024;
constexpr int WriteSlice = 64 * 1024;

} // namespace

LinkSocket::LinkSocket(bool autoRead)
{
    qRegisterMetaType<LinkSocket *>();
    qRegisterMetaType<LinkMessage *>();
    m_head.reserve(HeadSize);
    // Frames are assembled as their bytes arrive, so the socket need not hold one whole:
    // a peer sending faster than we handle its requests waits in TCP's flow control
    // instead of filling our memory.
    setReadBufferSize(ReadBufferSize);
    // Connected first, so that everyone else listening to encrypted() sees the origin.
    connect(this, &QSslSocket::encrypted, this, &LinkSocket::linkEncrypted);
    connect(&m_pingTimer, &QTimer::timeout, this, &LinkSocket::timeToPingSlot);
    connect(this, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) {
            resetFrame();
            if (m_linkState == lsActive)
                m_linkState = lsInactive;
        }
    });
    if (autoRead)
        connect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
}

LinkSocket::~LinkSocket()
{
    // QSslSocket's destructor still reports the state change; our part is gone by then.
    disconnect(this, nullptr, this, nullptr);
}

void LinkSocket::startPingTimer(int msec)
{
    m_pingTimer.start(msec);
}

void LinkSocket::stopPingTimer()
{
    m_pingTimer.stop();
}

void LinkSocket::DisconnectFromCloud()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "DisconnectFromCloud", Qt::QueuedConnection);
        return;
    }
    disconnectFromHost();
}

void LinkSocket::linkEncrypted()
{
    const QSslCertificate certificate = peerCertificate();
    if (certificate.isNull())
        qCWarning(lcLinkWire).noquote() << "No peer certificate. Port scanning (?) attempt from"
                                        << peerAddress().toString();
    m_origin = QString::fromLatin1(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex());
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    resetFrame();
    m_linkState = lsActive;
}

void LinkSocket::timeToPingSlot()
{
    emit timeToPing();
}

void LinkSocket::readyReadSlot()
{
    // A receiver that sends a reply may wait for the write, and that wait can deliver
    // readyRead again; the outer call reads whatever came in meanwhile.
    if (m_reading)
        return;
    QPointer<LinkSocket> self(this);
    m_reading = true;
    for (;;) {
        const bool delivered = readFrame();
        if (!self)
            return; // a receiver deleted us
        if (!delivered)
            break;
    }
    m_reading = false;
}

// Reads what the socket holds towards the current frame, without reading past its end:
// bytes of the next frame stay in the socket for the next round. True once a message was
// delivered.
bool LinkSocket::readFrame()
{
    if (m_pendingLength == 0) {
        if (!fill(m_head, LengthSize))
            return false;
        const qint64 length = qFromBigEndian<qint64>(m_head.constData());
        if (length < LengthSize || length > MaxFrameSize) {
            qCWarning(lcLinkWire).noquote() << "Invalid frame length" << length << "from"
                                            << peerAddress().toString() << "- dropping the link";
            m_linkState = lsError;
            resetFrame();
            abort();
            return false;
        }
        m_pendingLength = length;
    }
    if (!fill(m_head, int(qMin<qint64>(HeadSize, m_pendingLength))))
        return false;

    const qint64 bodySize = m_pendingLength - m_head.size();
    const qint64 have = m_body.size();
    const qint64 wanted = qMin(bodySize - have, bytesAvailable());
    if (wanted > 0) {
        if (have == 0) {
            // Rounded up, so that a buffer of an earlier frame of about the same size fits.
            const qint64 reserve = qMin(InitialReserve, (bodySize + 4095) & ~qint64(4095));
            if (m_spare.capacity() >= reserve)
                m_body = std::move(m_spare);
            else
                m_body.reserve(int(reserve));
        }
        m_body.resize(int(have + wanted));
        const qint64 got = read(m_body.data() + have, wanted);
        m_body.resize(int(have + qMax<qint64>(got, 0)));
    }
    if (m_body.size() < bodySize)
        return false;

    LinkMessage *message = takeMessage();
    message->setOrigin(m_origin);
    emit newMessage(this, message);
    return true;
}

bool LinkSocket::fill(QByteArray &buffer, int size)
{
    const int missing = size - buffer.size();
    if (missing > 0 && bytesAvailable() > 0)
        buffer.append(read(missing));
    return buffer.size() >= size;
}

LinkMessage *LinkSocket::takeMessage()
{
    auto message = std::make_unique<LinkMessage>();
    if (m_head.size() < HeadSize) {
        // A frame too short for even the fixed fields: parse what there is.
        QDataStream in(m_head.mid(LengthSize));
        in.setVersion(QDataStream::Qt_5_4);
        in >> *message;
        resetFrame();
        return message.release();
    }

    const char *head = m_head.constData() + LengthSize;
    message->setType(static_cast<LinkMessage::LinkMessageType>(qFromBigEndian<qint32>(head)));
    message->setResult(static_cast<LinkMessage::LinkMessageResult>(qFromBigEndian<qint32>(head + 4)));
    const quint32 dataLength = qFromBigEndian<quint32>(head + 8);
    const bool nullData = dataLength == NullArray;
    if (nullData || dataLength <= quint32(m_body.size())) {
        const int payloadSize = nullData ? 0 : int(dataLength);
        {
            const QByteArray trailer =
                QByteArray::fromRawData(m_body.constData() + payloadSize, m_body.size() - payloadSize);
            QDataStream in(trailer);
            in.setVersion(QDataStream::Qt_5_4);
            message->readTrailer(in);
        }
        // The payload keeps the frame's buffer: no copy of the bytes read.
        if (payloadSize > 0) {
            m_body.truncate(payloadSize);
            message->setData(std::move(m_body));
        }
    }
    // A payload longer than its frame is corrupt: nothing after it can be read either.
    resetFrame();
    return message.release();
}

void LinkSocket::recycle(QByteArray &&payload)
{
    QByteArray buffer = std::move(payload);
    if (!buffer.isDetached() || buffer.capacity() < RecycleMinimum || buffer.capacity() > InitialReserve
        || buffer.capacity() <= m_spare.capacity())
        return;
    // Keeps the allocation: the buffer was reserved, so emptying it does not free it.
    buffer.resize(0);
    m_spare = std::move(buffer);
}

void LinkSocket::resetFrame()
{
    m_head.resize(0);
    m_body = QByteArray();
    m_pendingLength = 0;
}

bool LinkSocket::writeMessage(const LinkMessage &message)
{
    if (state() != QAbstractSocket::ConnectedState)
        return false;

    QByteArray trailer;
    {
        QDataStream out(&trailer, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_4);
        message.writeTrailer(out);
    }
    const QByteArray data = message.data();
    const qint64 total = HeadSize + data.size() + trailer.size();
    if (total > MaxFrameSize) {
        // The peer would drop the link on it: refuse it here and keep the link.
        qCWarning(lcLinkWire) << "Message too large for one frame:" << total << "bytes";
        return false;
    }
    QByteArray head(HeadSize, Qt::Uninitialized);
    qToBigEndian<qint64>(total, head.data());
    qToBigEndian<qint32>(message.type(), head.data() + 8);
    qToBigEndian<qint32>(message.result(), head.data() + 12);
    qToBigEndian<quint32>(data.isNull() ? NullArray : quint32(data.size()), head.data() + 16);

    // Small frames go out as one block. A large payload is handed over in slices, each
    // encrypted and passed on at once: the TLS layer then works on small buffers that stay
    // in the cache and are reused, instead of allocating (and faulting in) several
    // payload-sized ones per frame, and the peer starts decrypting before the last slice
    // is encrypted.
    if (data.size() <= 4096) {
        head += data;
        head += trailer;
        return write(head) == head.size();
    }
    if (write(head) != head.size())
        return false;
    for (int offset = 0; offset < data.size(); offset += WriteSlice) {
        const int length = qMin(WriteSlice, data.size() - offset);
        if (write(data.constData() + offset, length) != length)
            return false;
        flush();
    }
    return write(trailer) == trailer.size();
}

bool sendLinkMessage(LinkSocket *socket, const LinkMessage &message)
{
    if (!socket || !socket->isValid() || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    try {
        if (!socket->writeMessage(message))
            return false;
        socket->waitForBytesWritten(30000);
        return true;
    } catch (const std::exception &) {
        qCCritical(lcLinkWire) << "Error writing to socket";
        return false;
    }
}
