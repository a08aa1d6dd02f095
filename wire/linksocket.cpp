#include "linksocket.h"

#include "directtls.h"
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
// How much a frame body may grow per read when OpenSSL does the TLS: unlike QSslSocket
// it cannot say beforehand how many decrypted bytes are there.
constexpr qint64 DirectReadChunk = 256 * 1024;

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
            if (m_direct && !m_direct->isEncrypted() && m_linkState != lsError) {
                // A server refusing us may just close the connection, with no alert.
                qCWarning(lcLinkWire).noquote() << "Data link TLS with" << m_directPeer
                                                << "failed: connection closed during the handshake";
                m_linkState = lsError;
            }
            resetFrame();
            if (m_linkState == lsActive)
                m_linkState = lsInactive;
        }
    });
    connect(this, &QAbstractSocket::connected, this, &LinkSocket::startDirectTls);
    if (autoRead)
        connect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
}

LinkSocket::~LinkSocket()
{
    // QSslSocket's destructor still reports the state change; our part is gone by then.
    disconnect(this, nullptr, this, nullptr);
}

void LinkSocket::connectToHostDirect(const QString &hostName, quint16 port)
{
    m_directRequested = true;
    connectToHost(hostName, port);
}

void LinkSocket::startDirectTls()
{
    if (!m_directRequested)
        return;
    m_directPeer = peerAddress().toString();
    DirectTls::Transport transport;
    // The plain connection's own read and write: this socket runs unencrypted underneath.
    transport.send = [this](const char *data, int size) { return QSslSocket::writeData(data, size) == size; };
    transport.receive = [this](char *data, qint64 maxSize) { return QSslSocket::readData(data, maxSize); };
    // peerName() is the host name asked for, also when a proxy resolves it.
    m_direct = std::make_unique<DirectTls>(sslConfiguration(), peerName(), std::move(transport));
    if (!m_direct->isValid()) {
        qCWarning(lcLinkWire).noquote() << "Data link TLS not started:" << m_direct->errorString();
        m_linkState = lsError;
        abort();
        return;
    }
    QTimer::singleShot(m_directHandshakeTimeout, this, [this, session = m_direct.get()] {
        if (m_direct.get() != session || session->isEncrypted() || state() != QAbstractSocket::ConnectedState)
            return;
        qCWarning(lcLinkWire).noquote() << "Data link TLS with" << m_directPeer
                                        << "failed: no handshake within" << m_directHandshakeTimeout << "ms";
        m_linkState = lsError;
        abort();
    });
    continueDirectHandshake();
}

void LinkSocket::continueDirectHandshake()
{
    switch (m_direct->handshake()) {
    case DirectTls::Progress::Pending:
        flush();
        return;
    case DirectTls::Progress::Failed:
        qCWarning(lcLinkWire).noquote() << "Data link TLS with" << m_directPeer
                                        << "failed:" << m_direct->errorString();
        m_linkState = lsError;
        abort();
        return;
    case DirectTls::Progress::Done:
        // Only an explicit opt-out of verification gets here with errors; it is never silent.
        if (!m_direct->verificationErrors().isEmpty())
            qCWarning(lcLinkWire).noquote() << "Data link TLS with" << m_directPeer
                                            << "not verified, going on as configured:"
                                            << m_direct->verificationErrors().join(QStringLiteral("; "));
        flush();
        emit encrypted();
        return;
    }
}

void LinkSocket::disconnectFromHost()
{
    if (m_direct && m_direct->isEncrypted() && state() == QAbstractSocket::ConnectedState) {
        m_direct->close();
        flush();
    }
    QSslSocket::disconnectFromHost();
}

qint64 LinkSocket::readPlain(char *data, qint64 maxSize)
{
    if (m_directRequested) {
        // An aborted socket delivers nothing more, whatever OpenSSL still holds.
        if (!m_direct || state() != QAbstractSocket::ConnectedState)
            return 0;
        const qint64 got = m_direct->read(data, maxSize);
        if (got < 0 && !m_direct->errorString().isEmpty() && m_linkState != lsError) {
            // With TLS 1.3 a server's refusal of our certificate, among others, only
            // arrives as an alert after our side finished the handshake.
            qCWarning(lcLinkWire).noquote() << "Data link TLS with" << m_directPeer
                                            << "failed:" << m_direct->errorString();
            m_linkState = lsError;
            // Not from inside the frame assembly that called us.
            QTimer::singleShot(0, this, [this] { abort(); });
        }
        return qMax<qint64>(got, 0);
    }
    return bytesAvailable() > 0 ? qMax<qint64>(read(data, maxSize), 0) : 0;
}

bool LinkSocket::writePlain(const char *data, int size)
{
    if (m_directRequested)
        return m_direct && m_direct->write(data, size);
    return write(data, size) == size;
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
    const QSslCertificate certificate =
        m_direct ? QSslCertificate(m_direct->peerCertificatePem(), QSsl::Pem) : peerCertificate();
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
    if (m_direct && !m_direct->isEncrypted()) {
        // Handshake bytes; what follows them in the same read is taken below.
        continueDirectHandshake();
        if (!self || !m_direct->isEncrypted())
            return;
    }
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
    // OpenSSL hands out one record per read, QSslSocket all it has: read until the body
    // is whole or nothing more is there.
    while (m_body.size() < bodySize) {
        const qint64 have = m_body.size();
        const qint64 wanted = qMin(bodySize - have, m_directRequested ? DirectReadChunk : bytesAvailable());
        if (wanted <= 0)
            break;
        if (have == 0) {
            // Rounded up, so that a buffer of an earlier frame of about the same size fits.
            const qint64 reserve = qMin(InitialReserve, (bodySize + 4095) & ~qint64(4095));
            if (m_spare.capacity() >= reserve)
                m_body = std::move(m_spare);
            else
                m_body.reserve(int(reserve));
        }
        m_body.resize(int(have + wanted));
        const qint64 got = readPlain(m_body.data() + have, wanted);
        m_body.resize(int(have + got));
        if (got == 0)
            break;
    }
    if (m_body.size() < bodySize)
        return false;

    LinkMessage *message = takeMessage();
    if (!message) {
        // A peer that sends more than any request needs is not one we serve.
        qCWarning(lcLinkWire).noquote() << "Message maps over the limit of" << LinkMessage::MaxMapEntries
                                        << "entries per map or" << LinkMessage::MaxDecodedBytes
                                        << "decoded bytes from" << peerAddress().toString() << "- dropping the link";
        m_linkState = lsError;
        abort();
        return false;
    }
    message->setOrigin(m_origin);
    emit newMessage(this, message);
    return true;
}

bool LinkSocket::fill(QByteArray &buffer, int size)
{
    while (buffer.size() < size) {
        const int have = buffer.size();
        // Within the reserved head: no allocation.
        buffer.resize(size);
        const qint64 got = readPlain(buffer.data() + have, size - have);
        buffer.resize(have + int(got));
        if (got == 0)
            break;
    }
    return buffer.size() >= size;
}

// Null when the message's maps were over the limits.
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
            if (!message->readTrailer(in)) {
                resetFrame();
                return nullptr;
            }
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
    if (m_directRequested && !(m_direct && m_direct->isEncrypted()))
        return false;
    if (data.size() <= 4096) {
        head += data;
        head += trailer;
        return writePlain(head.constData(), head.size());
    }
    if (!writePlain(head.constData(), head.size()))
        return false;
    for (int offset = 0; offset < data.size(); offset += WriteSlice) {
        const int length = qMin(WriteSlice, data.size() - offset);
        if (!writePlain(data.constData() + offset, length))
            return false;
        flush();
    }
    return writePlain(trailer.constData(), trailer.size());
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
