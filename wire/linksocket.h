#pragma once

#include <QByteArray>
#include <QSslSocket>
#include <QTimer>

#include <memory>

class DirectTls;
class LinkMessage;

// The TLS socket of one cloud link, command or data. Frames are an 8-byte big-endian
// length counting itself, then one serialised LinkMessage.
class LinkSocket : public QSslSocket
{
    Q_OBJECT

public:
    enum LinkSocketState {
        lsInactive = 0,
        lsActive = 1,
        lsError = 2,
    };
    Q_ENUM(LinkSocketState)

    // A longer declared frame drops the link: it is several times the largest read the
    // relay asks for, and it bounds what one link can make us hold in memory.
    static constexpr qint64 MaxFrameSize = 64 * 1024 * 1024;

    // Without autoRead nothing reads the socket's bytes into messages.
    explicit LinkSocket(bool autoRead = true);
    ~LinkSocket() override;

    // Lower-case hex MD5 of the peer certificate's PEM; empty before the handshake.
    QString origin() const { return m_origin; }
    LinkSocketState linkState() const { return m_linkState; }

    // Connects (through the socket's proxy) and runs TLS with OpenSSL over the plain
    // connection instead of QSslSocket's own layer, which copies every byte three times
    // each way: data links carry the file contents. The identity and the trusted
    // authorities are sslConfiguration()'s, and the server must hold a certificate for
    // `hostName` from them: a server that does not is refused in the handshake, with a
    // warning and without sslErrors(). Only the configuration's peer verify mode
    // QueryPeer lets it through, again with a warning. encrypted() is emitted as usual
    // once the handshake is done.
    void connectToHostDirect(const QString &hostName, quint16 port);
    // A peer that accepts the connection but never completes the handshake drops the
    // link after this long, so that its owner learns the link ended.
    void setDirectHandshakeTimeout(int msec) { m_directHandshakeTimeout = msec; }

    void disconnectFromHost() override;

    void startPingTimer(int msec);
    void stopPingTimer();

    // Queues one frame without waiting for it to drain; false when the socket is not
    // connected or refused the bytes, or when the frame would exceed MaxFrameSize. The payload is not copied into an intermediate frame.
    bool writeMessage(const LinkMessage &message);

    // Hands a delivered payload back once its receiver is done with it, so that the next
    // large frame is read into the same memory instead of a fresh allocation. Shared or
    // small buffers are simply dropped.
    void recycle(QByteArray &&payload);

public slots:
    // Safe from any thread: the disconnect itself runs on the socket's thread.
    void DisconnectFromCloud();

signals:
    // The receiver owns `message` and deletes it.
    void newMessage(LinkSocket *serverSocket, LinkMessage *message);
    void timeToPing();

private slots:
    void linkEncrypted();
    void readyReadSlot();
    void timeToPingSlot();

private:
    void startDirectTls();
    void continueDirectHandshake();
    // The decrypted stream, whichever layer does the TLS.
    qint64 readPlain(char *data, qint64 maxSize);
    bool writePlain(const char *data, int size);
    bool readFrame();
    bool fill(QByteArray &buffer, int size);
    LinkMessage *takeMessage();
    void resetFrame();

    QString m_origin;
    LinkSocketState m_linkState = lsInactive;
    // Length, type, result and data length of the frame being assembled...
    QByteArray m_head;
    // ...and the rest of it, whose front becomes the message's payload without a copy.
    QByteArray m_body;
    // A recycled payload buffer, waiting for the next large frame.
    QByteArray m_spare;
    qint64 m_pendingLength = 0;
    bool m_reading = false;
    QTimer m_pingTimer;
    bool m_directRequested = false;
    QString m_directPeer;
    int m_directHandshakeTimeout = 30000;
    std::unique_ptr<DirectTls> m_direct;
};

// Writes one message as a frame and waits up to 30 s for it to drain. False, writing
// nothing, when the socket is null or not connected, or when the write fails.
bool sendLinkMessage(LinkSocket *socket, const LinkMessage &message);
