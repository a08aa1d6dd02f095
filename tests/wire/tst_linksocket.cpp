/*
 * Tests a framed message link over loopback TLS, run once over QSslSocket's TLS and once over the
 * OpenSSL path, checking bytes in both directions, framing, error handling and the handshake. Each
 * test gets a fresh client LinkSocket connected to a LoopbackTls server whose end is a plain
 * QSslSocket, so tests write hand-made frames into it and read the client's raw output from it. A
 * Collector on the client takes ownership of every delivered message. Each frame starts with an
 * 8-byte big-endian length that counts those 8 bytes too. To decode bytes the client sent, a test
 * connects a second link and replays them through that link's server end.
 */
#include "linkmessage.h"
#include "linksocket.h"
#include "loopbacktls.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Builds byte strings from grouped hex text; QByteArray::fromHex skips the spaces, so groups can
// be split for reading.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The node's keep-alive ping as a whole frame, written out by hand.
const QByteArray pingFrame = hex("00000000 00000020  00000002 FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF");

// A FileRead reply: OK, payload "xyz", params {pos: 3 as 64-bit}, no attributes, text "t".
const QByteArray readReplyFrame = hex("00000000 0000003C"
                                      "0000000C 00000000 00000003 78797A"
                                      "00000001 00000006 0070 006F 0073 00000004 00 00000000 00000003"
                                      "00000000 00000002 0074");

// Returns an 8-byte big-endian length followed by `body`, with no check that they agree. For
// example, frameWithLength(12, four bytes) gives a 12-byte frame whose length field is correct,
// while frameWithLength(0, body) gives a deliberately bad header.
QByteArray frameWithLength(qint64 length, const QByteArray &body = QByteArray())
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(length, bytes.data());
    return bytes + body;
}

// Reads the process's resident memory from the VmRSS line of /proc/self/status, given in kB, and
// scales it to bytes. Returns -1 when the file cannot be opened or has no such line.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// One delivered message together with the link that emitted it; the unique_ptr frees the message
// when the entry goes.
struct Received
{
    std::unique_ptr<LinkMessage> message;
    LinkSocket *socket = nullptr;
};

// Collects what a link socket delivers, taking ownership of the messages.
class Collector : public QObject
{
public:
    // Each newMessage hands over a heap message, which is wrapped at once so no delivered message
    // leaks, whatever the test checks.
    explicit Collector(LinkSocket *socket)
    {
        connect(socket, &LinkSocket::newMessage, this, [this](LinkSocket *from, LinkMessage *message) {
            received.push_back({std::unique_ptr<LinkMessage>(message), from});
        });
    }
    // Spins the event loop until at least `count` messages have arrived, giving up after 10 s and
    // returning false then.
    bool waitFor(size_t count) { return QTest::qWaitFor([&] { return received.size() >= count; }, 10000); }
    std::vector<Received> received;
};

} // namespace

class TestLinkSocket : public QObject
{
    Q_OBJECT

private slots:
    // Every case runs over both TLS layers: QSslSocket's, and OpenSSL driven directly
    // (data links), against the same QSslSocket server.
    void initTestCase_data()
    {
        // Global test data: every test below runs once per row, and init() and the OpenSSL-only
        // tests read `direct` with QFETCH_GLOBAL.
        QTest::addColumn<bool>("direct");
        QTest::newRow("QSslSocket") << false;
        QTest::newRow("direct OpenSSL") << true;
    }

    void initTestCase()
    {
        // One loopback authority and server serve the whole run; an invalid setup fails here
        // before any test runs.
        m_tls = std::make_unique<LoopbackTls>();
        QVERIFY(m_tls->isValid());
    }

    void init()
    {
        QFETCH_GLOBAL(bool, direct);
        // The collector is attached before connecting, so a frame that arrives while the
        // connection is being waited for is already recorded.
        m_client = std::make_unique<LinkSocket>();
        m_collector = std::make_unique<Collector>(m_client.get());
        m_server = direct ? connectDirect(m_client.get(), m_tls->clientConfiguration())
                          : m_tls->connectClient(m_client.get(), m_tls->clientConfiguration());
        // A null server end means the handshake failed or timed out; the client's error string
        // says why.
        QVERIFY2(m_server, qPrintable(m_client->errorString()));
    }

    void cleanup()
    {
        // Teardown goes collector, client, then server end. m_server is a QPointer, so if the
        // server side already destroyed that socket, the delete gets null and does nothing.
        m_collector.reset();
        m_client.reset();
        delete m_server;
    }

    void handshakeIdentifiesPeer()
    {
        // The client's origin must be the MD5 of the server certificate's PEM, as hex: 16 digest
        // bytes give the 32 characters checked below.
        const QByteArray serverPem = m_tls->serverConfiguration().localCertificate().toPem();
        QCOMPARE(m_client->origin(),
                 QString::fromLatin1(QCryptographicHash::hash(serverPem, QCryptographicHash::Md5).toHex()));
        QCOMPARE(m_client->origin().size(), 32);
        // After the handshake the link is active and has low-delay and keep-alive set on its
        // socket.
        QCOMPARE(m_client->linkState(), LinkSocket::lsActive);
        QCOMPARE(m_client->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        QCOMPARE(m_client->socketOption(QAbstractSocket::KeepAliveOption).toInt(), 1);

        // A delivered message carries the same origin as its link, and the Collector records that
        // link as the sender.
        m_server->write(pingFrame);
        QVERIFY(m_collector->waitFor(1));
        QCOMPARE(m_collector->received[0].message->origin(), m_client->origin());
        QCOMPARE(m_collector->received[0].socket, m_client.get());
    }

    void pingGoesOutAsGoldenBytes()
    {
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
        QVERIFY(sendLinkMessage(m_client.get(), ping));
        QVERIFY(QTest::qWaitFor([&] { return m_server->bytesAvailable() >= pingFrame.size(); }, 10000));
        // Comparing spaced hex rather than raw bytes makes a mismatch readable byte by byte in the
        // failure output.
        QCOMPARE(m_server->readAll().toHex(' '), pingFrame.toHex(' '));
    }

    void largePayloadBothWays()
    {
        // Above the initial reservation, so the receive buffer grows with what arrives.
        QByteArray payload(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The pattern i*7, truncated to char, repeats every 256 bytes but differs between
        // neighbours, so shifted or duplicated chunks show up.
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7);
        auto reply = LinkMessage::readReply({{"pos", qint64(payload.size())}, {"atEnd", true}}, payload);
        reply->setAttributes({{"a", QVariantHash{{"isDir", false}}}});
        reply->setText("done");

        // The server end is a plain socket, so it can only pass bytes on. The frame is read raw
        // here and replayed through a second link, whose LinkSocket decodes it.
        LinkSocket *serverLink = qobject_cast<LinkSocket *>(m_server);
        QVERIFY(!serverLink); // the server end is a plain socket: send through a second link
        LinkSocket peer;
        Collector peerCollector(&peer);
        QSslSocket *peerServer = m_tls->connectClient(&peer, m_tls->clientConfiguration());
        QVERIFY(peerServer);

        QVERIFY(m_client->writeMessage(*reply));
        QVERIFY(QTest::qWaitFor([&] { return m_server->bytesAvailable() >= 8; }, 10000));
        // peek leaves the length in the buffer, so the readAll below returns the whole frame. The
        // size check then confirms that the length field includes its own 8 bytes.
        const qint64 length = qFromBigEndian<qint64>(m_server->peek(8).constData());
        QVERIFY(QTest::qWaitFor([&] { return m_server->bytesAvailable() >= length; }, 10000));
        const QByteArray frame = m_server->readAll();
        QCOMPARE(qint64(frame.size()), length);
        // The peer link receives byte for byte what the client sent, so every field compared below
        // went through one encode and one decode.
        peerServer->write(frame);

        QVERIFY(peerCollector.waitFor(1));
        const LinkMessage &got = *peerCollector.received[0].message;
        QCOMPARE(got.type(), LinkMessage::FileRead);
        QCOMPARE(got.result(), LinkMessage::OK);
        QCOMPARE(got.params(), reply->params());
        QCOMPARE(got.attributes(), reply->attributes());
        QCOMPARE(got.text(), QStringLiteral("done"));
        // The 3 MiB payload has to survive both the encode and the decode unchanged.
        QVERIFY(got.data() == payload);
        delete peerServer;
    }

    void frameSplitAtEveryOffset_data()
    {
        // Two frames: a header-only ping and a reply with payload, params and text, so splits fall
        // inside every field kind.
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("ping") << pingFrame;
        QTest::newRow("read reply") << readReplyFrame;
    }

    void frameSplitAtEveryOffset()
    {
        QFETCH(QByteArray, frame);
        QSignalSpy readyRead(m_client.get(), &QIODevice::readyRead);
        // For a frame of n bytes there are n-1 rounds, one per split point, each adding exactly
        // one message. After round `split`, the total is therefore `split`.
        for (int split = 1; split < frame.size(); ++split) {
            readyRead.clear();
            m_server->write(frame.left(split));
            // The first part has arrived, yet only the earlier rounds' split-1 messages may exist:
            // a partial frame must never be delivered.
            QVERIFY(readyRead.wait(10000));
            QCOMPARE(m_collector->received.size(), size_t(split - 1));
            m_server->write(frame.mid(split));
            QVERIFY2(m_collector->waitFor(size_t(split)), qPrintable(QString::number(split)));
        }
        // Every copy must decode the same, whichever split point it came through.
        for (const Received &received : m_collector->received)
            checkFrame(frame, *received.message);
    }

    void framesBackToBack()
    {
        // Two whole frames and the start of a third in one write; the rest later.
        m_server->write(readReplyFrame + pingFrame + readReplyFrame.left(11));
        // The 11-byte tail of the third frame covers its length field and a little more. The pause
        // lets a wrongly early delivery of that partial frame show up before the count is checked.
        QVERIFY(m_collector->waitFor(2));
        QTest::qWait(50);
        QCOMPARE(m_collector->received.size(), size_t(2));
        m_server->write(readReplyFrame.mid(11));
        QVERIFY(m_collector->waitFor(3));
        checkFrame(readReplyFrame, *m_collector->received[0].message);
        checkFrame(pingFrame, *m_collector->received[1].message);
        checkFrame(readReplyFrame, *m_collector->received[2].message);
        // Leftover bytes carried across writes must not be treated as an error that drops the
        // link.
        QCOMPARE(m_client->state(), QAbstractSocket::ConnectedState);
    }

    void backToBackLargeFramesStayInOrder()
    {
        // More than the connection takes at once, sent without waiting, with small frames
        // in between: what the kernel does not take at once waits, and nothing overtakes it.
        LinkSocket peer;
        Collector peerCollector(&peer);
        QSslSocket *peerServer = m_tls->connectClient(&peer, m_tls->clientConfiguration());
        QVERIFY(peerServer);
        // Twelve payloads of 1 MiB + i*4099 bytes, from 1,048,576 up to 1,093,665, each followed
        // by a ping, make 24 frames queued before anything is read.
        constexpr int Count = 12;
        QList<QByteArray> payloads;
        for (int i = 0; i < Count; ++i) {
            QByteArray payload(1024 * 1024 + i * 4099, Qt::Uninitialized);
            // Each frame has its own pattern, which depends on i, so one frame's bytes landing in
            // another's place fail the comparison.
            for (int b = 0; b < payload.size(); ++b)
                payload[b] = char(b * (i + 5) + i);
            payloads << payload;
            QVERIFY(m_client->writeMessage(*LinkMessage::readReply({{"pos", qint64(i)}}, payload)));
            LinkMessage ping;
            ping.setType(LinkMessage::Ping);
            QVERIFY(m_client->writeMessage(ping));
        }
        // Whole frames only, counted by their lengths.
        const auto frames = [](const QByteArray &wire) {
            int count = 0;
            // Walks the length fields from frame to frame and counts the frames that are fully
            // present. A length below 8 stops the walk, which also keeps a zero length from
            // looping forever.
            for (qint64 at = 0; at + 8 <= wire.size(); ++count) {
                const qint64 length = qFromBigEndian<qint64>(wire.constData() + at);
                if (length < 8 || at + length > wire.size())
                    break;
                at += length;
            }
            return count;
        };
        QByteArray wire;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Reads accumulate until all 24 whole frames are in, since the kernel and TLS hand
                // them over in arbitrary pieces.
                wire += m_server->readAll();
                return frames(wire) == 2 * Count;
            },
            30000));
        peerServer->write(wire);
        QVERIFY(peerCollector.waitFor(2 * Count));
        // Even entries must be the i-th FileRead with its own pos and payload, and odd entries the
        // pings, so neither a large nor a small frame overtook another.
        for (int i = 0; i < Count; ++i) {
            const LinkMessage &read = *peerCollector.received[size_t(2 * i)].message;
            QCOMPARE(read.type(), LinkMessage::FileRead);
            QCOMPARE(read.params().value("pos").toInt(), i);
            QVERIFY2(read.data() == payloads.at(i), qPrintable(QStringLiteral("frame %1").arg(i)));
            QCOMPARE(peerCollector.received[size_t(2 * i + 1)].message->type(), LinkMessage::Ping);
        }
        delete peerServer;
    }

    void recycledBuffersKeepPayloadsApart()
    {
        // Sizes around the recycling bounds, each frame with its own byte pattern. The
        // receiver keeps a copy of every other payload while handing all of them back:
        // a buffer still shared must never be read into again.
        const QList<int> sizes = {1024 * 1024,       1024 * 1024 + 100, 512 * 1024, 3 * 1024 * 1024 + 1,
                                  300 * 1024,        1024 * 1024,       64 * 1024,  2 * 1024 * 1024 - 40,
                                  2 * 1024 * 1024 - 40};
        QList<QByteArray> sent;
        QByteArray wire;
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray payload(sizes.at(i), Qt::Uninitialized);
            for (int b = 0; b < payload.size(); ++b)
                payload[b] = char(b * (i + 3) + i);
            sent << payload;
            // Frames are encoded here with QDataStream (Qt_5_4) and framed by hand, 8 + body
            // bytes, so the whole batch goes out in one write.
            auto reply = LinkMessage::readReply({{"pos", qint64(i)}}, payload);
            QByteArray body;
            QDataStream out(&body, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_4);
            out << *reply;
            wire += frameWithLength(8 + body.size(), body);
        }

        // The default collector is dropped, so only this handler receives the messages and can
        // hand their buffers back.
        m_collector.reset();
        QList<QByteArray> kept;
        QList<QByteArray> checked;
        connect(m_client.get(), &LinkSocket::newMessage, this, [&](LinkSocket *from, LinkMessage *message) {
            std::unique_ptr<LinkMessage> owned(message);
            const int index = message->params().value("pos").toInt();
            // `checked` gets a shared copy. Even frames also stay in `kept`, still sharing the
            // buffer that is recycled below.
            checked << message->data();
            if (index % 2 == 0)
                kept << message->data();
            // Detaching gives `checked` its own bytes, so its later comparison tests what was
            // delivered, not what the buffer holds after reuse.
            checked.last().detach();
            // takeData moves the payload out of the message. For even frames, `kept` still
            // references it, so the link must not read into it again.
            from->recycle(message->takeData());
        });
        m_server->write(wire);
        QVERIFY(QTest::qWaitFor([&] { return checked.size() == sizes.size(); }, 20000));
        for (int i = 0; i < sizes.size(); ++i)
            QVERIFY2(checked.at(i) == sent.at(i), qPrintable(QStringLiteral("frame %1").arg(i)));
        for (int k = 0; k < kept.size(); ++k)
            QVERIFY2(kept.at(k) == sent.at(2 * k), qPrintable(QStringLiteral("kept payload %1").arg(2 * k)));
    }

    void badLengthDropsLink_data()
    {
        // Each row is a length field the receiver must refuse: below 8 it cannot even cover its
        // own header, and the last two exceed MaxFrameSize.
        QTest::addColumn<qint64>("length");
        QTest::newRow("zero") << qint64(0);
        QTest::newRow("shorter than the length field") << qint64(7);
        QTest::newRow("negative") << qint64(-1);
        QTest::newRow("one above the cap") << LinkSocket::MaxFrameSize + 1;
        QTest::newRow("largest 64-bit") << std::numeric_limits<qint64>::max();
    }

    void badLengthDropsLink()
    {
        QFETCH(qint64, length);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Invalid frame length"));
        // The 12 body bytes after the bad header are never read as a message: the link drops and
        // nothing is delivered.
        m_server->write(frameWithLength(length, hex("00000002 FFFFFFFF FFFFFFFF")));
        QVERIFY(QTest::qWaitFor([&] { return m_client->state() == QAbstractSocket::UnconnectedState; }, 10000));
        QCOMPARE(m_client->linkState(), LinkSocket::lsError);
        QVERIFY(m_collector->received.empty());
    }

    // A frame just under the size limit, of millions of two-character keys: its maps
    // would decode to several hundred megabytes. The link is dropped instead, and the
    // frame's bytes are all it cost.
    void oversizedMapsDropLink()
    {
        // Each key entry is 8 bytes (length and key) plus the 9-byte intValue, so 17 bytes.
        // 3,600,000 entries give 61,200,000 bytes, plus 32 for the header and the fixed fields,
        // 61,200,032 in all.
        const quint32 count = 3600000;
        QByteArray frame;
        frame.reserve(int(8 + 12 + 4 + count * 17 + 8));
        frame.append(8, '\0');
        frame += hex("00000008 FFFFFFFF FFFFFFFF");
        char number[8];
        qToBigEndian<quint32>(count, number);
        frame.append(number, 4);
        const QByteArray intValue = hex("00000002 00 00000001");
        for (quint32 i = 0; i < count; ++i) {
            qToBigEndian<quint32>(4, number);
            qToBigEndian<quint32>(i, number + 4);
            frame.append(number, 8);
            frame += intValue;
        }
        frame += hex("00000000 FFFFFFFF");
        qToBigEndian<qint64>(frame.size(), frame.data());
        // The frame fits the size cap, so the length check cannot be what refuses it; the map
        // limit has to.
        QVERIFY(frame.size() <= LinkSocket::MaxFrameSize);

        // Resident memory is sampled before sending, so the growth measured after the decode
        // attempt is compared with the 200 MiB bound below.
        const qint64 before = residentBytes();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Message maps over the limit"));
        m_server->write(frame);
        frame.clear();
        // The wait ends on disconnect or on any delivery, so a message delivered by mistake fails
        // the empty check quickly instead of running out the 60 s.
        QVERIFY(QTest::qWaitFor([&] { return m_client->state() == QAbstractSocket::UnconnectedState
                                             || !m_collector->received.empty(); },
                                60000));
        const qint64 grown = residentBytes() - before;
        QVERIFY(m_collector->received.empty());
        QCOMPARE(m_client->linkState(), LinkSocket::lsError);
        // 200 MiB is 209,715,200 bytes: decoding every map entry would cost several hundred MiB,
        // while a refusal costs about the frame's own bytes.
        QVERIFY2(grown < 200 * 1024 * 1024, qPrintable(QString::number(grown)));
    }

    // Frames the relay never sends but a broken peer might: delivered, never fatal.
    void shortAndCorruptFrames_data()
    {
        // Each row pairs a malformed frame with the type and result expected after decoding.
        // Frames too short to carry a result keep the default NotYethandled.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("result");
        // A bare 8-byte header: a message with no type gets the defaults.
        QTest::newRow("length only") << frameWithLength(8) << int(LinkMessage::Null)
                                     << int(LinkMessage::NotYethandled);
        QTest::newRow("type only") << frameWithLength(12, hex("00000008")) << int(LinkMessage::FileOpen)
                                   << int(LinkMessage::NotYethandled);
        QTest::newRow("payload longer than frame")
            << frameWithLength(24, hex("0000000C 00000000 00000100 41424344")) << int(LinkMessage::FileRead)
            << int(LinkMessage::OK);
        QTest::newRow("corrupt params") << frameWithLength(28, hex("00000007 00000000 FFFFFFFF 00000005 00000003"))
                                        << int(LinkMessage::FileInfo) << int(LinkMessage::OK);
    }

    void shortAndCorruptFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, type);
        QFETCH(int, result);
        // A valid ping follows each malformed frame, to check that the stream is still in step
        // after it.
        m_server->write(frame + pingFrame);
        QVERIFY(m_collector->waitFor(2));
        const LinkMessage &message = *m_collector->received[0].message;
        QCOMPARE(int(message.type()), type);
        QCOMPARE(int(message.result()), result);
        // Whatever of the body is missing or corrupt is left empty rather than half filled.
        QVERIFY(message.data().isEmpty());
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.text().isEmpty());
        // The frame length kept the stream in step: the next frame reads normally.
        checkFrame(pingFrame, *m_collector->received[1].message);
    }

    void receiverMayAbort()
    {
        LinkSocket *client = m_client.get();
        // Slots run in connection order, so the Collector records the first ping before this
        // handler aborts the link.
        connect(client, &LinkSocket::newMessage, this, [client](LinkSocket *, LinkMessage *) { client->abort(); });
        // Both pings arrive in one write. After the abort, the second one must not be delivered,
        // which the 50 ms pause gives a chance to show.
        m_server->write(pingFrame + pingFrame);
        QVERIFY(m_collector->waitFor(1));
        QTest::qWait(50);
        QCOMPARE(m_collector->received.size(), size_t(1));
    }

    void sendNeedsConnectedSocket()
    {
        // Sending fails in three cases: no socket, a socket never connected, and one that has been
        // aborted.
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
        QVERIFY(!sendLinkMessage(nullptr, ping));
        LinkSocket fresh;
        QVERIFY(!sendLinkMessage(&fresh, ping));
        m_client->abort();
        QVERIFY(!sendLinkMessage(m_client.get(), ping));
    }

    void oversizedMessageRefused()
    {
        LinkMessage write;
        write.setType(LinkMessage::FileWrite);
        // The payload alone is MaxFrameSize bytes, so with the header and the other fields the
        // frame is over the cap.
        write.setData(QByteArray(int(LinkSocket::MaxFrameSize), 'w'));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Message too large for one frame"));
        QVERIFY(!sendLinkMessage(m_client.get(), write));
        // Nothing went out, and the link still carries frames.
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
        // A refused message must leave no partial bytes behind: the next ping arrives as the exact
        // golden frame.
        QVERIFY(sendLinkMessage(m_client.get(), ping));
        QVERIFY(QTest::qWaitFor([&] { return m_server->bytesAvailable() >= pingFrame.size(); }, 10000));
        QCOMPARE(m_server->readAll(), pingFrame);
    }

    void disconnectFromAnotherThread()
    {
        // DisconnectFromCloud runs on a thread other than the one the client lives in.
        QThread *thread = QThread::create([this] { m_client->DisconnectFromCloud(); });
        thread->start();
        // The wait is bounded so a deadlock in the call fails the test instead of hanging it.
        QVERIFY(thread->wait(10000));
        delete thread;
        QCOMPARE(m_client->state(), QAbstractSocket::ConnectedState); // queued, not run on the caller's thread
        // The queued disconnect runs once this thread's event loop turns, and the server end then
        // sees the connection close.
        QVERIFY(QTest::qWaitFor([&] { return m_server->state() == QAbstractSocket::UnconnectedState; }, 10000));
    }

    void missingPeerCertificateWarns()
    {
        // The factory makes the server's accepted ends LinkSockets, so the server side runs the
        // peer-identity check.
        LoopbackTls lenient([] { return new LinkSocket; });
        QVERIFY(lenient.isValid());
        // QueryPeer lets the handshake finish without a client certificate; a default client
        // configuration that trusts only the loopback authority has none to send.
        lenient.setPeerVerifyMode(QSslSocket::QueryPeer);
        QSslConfiguration anonymous = QSslConfiguration::defaultConfiguration();
        anonymous.setCaCertificates({lenient.authority().certificate()});
        QTest::ignoreMessage(QtWarningMsg, "No peer certificate. Port scanning (?) attempt from 127.0.0.1");
        QSslSocket client;
        // The qobject_cast works only because of the factory above; a null result means either no
        // connection or the wrong socket type.
        auto *serverEnd = qobject_cast<LinkSocket *>(lenient.connectClient(&client, anonymous));
        QVERIFY(serverEnd);
        // The link stays up; its origin is the digest of nothing.
        QCOMPARE(serverEnd->origin(), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
        QCOMPARE(serverEnd->state(), QAbstractSocket::ConnectedState);
    }

    // The OpenSSL layer only. A server the device cannot verify is refused in the
    // handshake, unless the configuration asks for no check or for going on with a warning.
    void directTlsToUntrustedServer_data()
    {
        // verifyMode is the client's setting. `trusted` keeps the loopback authority, `served`
        // says whether the link should come up, and `warning` is the expected log pattern, empty
        // for none.
        QTest::addColumn<int>("verifyMode");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("served");
        QTest::addColumn<QString>("warning");
        QTest::newRow("trusted") << int(QSslSocket::VerifyPeer) << true << true << QString();
        QTest::newRow("untrusted") << int(QSslSocket::VerifyPeer) << false << false
                                   << "^Data link TLS with 127.0.0.1 failed: TLS handshake failed: server not trusted: ";
        QTest::newRow("untrusted, automatic") << int(QSslSocket::AutoVerifyPeer) << false << false
                                              << "^Data link TLS with 127.0.0.1 failed: TLS handshake failed: server not trusted: ";
        QTest::newRow("untrusted, query") << int(QSslSocket::QueryPeer) << false << true
                                          << "^Data link TLS with 127.0.0.1 not verified, going on as configured: ";
        QTest::newRow("untrusted, no check") << int(QSslSocket::VerifyNone) << false << true << QString();
    }

    void directTlsToUntrustedServer()
    {
        QFETCH_GLOBAL(bool, direct);
        // The QSslSocket row runs none of these checks; the skip keeps it from exercising the
        // OpenSSL path twice.
        if (!direct)
            QSKIP("OpenSSL layer only");
        QFETCH(int, verifyMode);
        QFETCH(bool, trusted);
        QFETCH(bool, served);
        QFETCH(QString, warning);
        QSslConfiguration configuration = m_tls->clientConfiguration();
        // Without authorities of its own the client falls back to the system's, which
        // never issued the loopback server's certificate.
        if (!trusted)
            configuration.setCaCertificates({});
        configuration.setPeerVerifyMode(QSslSocket::PeerVerifyMode(verifyMode));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        // Counts the server's accepted sockets that finished encryption. Comparing this count
        // before and after shows whether a refused handshake completed on the server side.
        const auto encryptedServerEnds = [this] {
            int count = 0;
            for (QSslSocket *socket : m_tls->acceptedSockets())
                count += socket->isEncrypted() ? 1 : 0;
            return count;
        };
        const int encryptedBefore = encryptedServerEnds();
        LinkSocket link;
        Collector collector(&link);
        QSslSocket *serverEnd = connectDirect(&link, configuration);
        // A refused link must end in lsError and unconnected. The short pause gives the server
        // time to finish a handshake, if one was wrongly completed.
        if (!served) {
            QVERIFY(!serverEnd);
            QVERIFY(QTest::qWaitFor([&] { return link.linkState() == LinkSocket::lsError
                                                 && link.state() == QAbstractSocket::UnconnectedState; }, 10000));
            // The server never saw the handshake through.
            QTest::qWait(100);
            QCOMPARE(encryptedServerEnds(), encryptedBefore);
            return;
        }
        QVERIFY(serverEnd);
        QCOMPARE(link.linkState(), LinkSocket::lsActive);
        // An accepted link, including one with an unverified server, carries frames normally.
        serverEnd->write(readReplyFrame);
        QVERIFY(collector.waitFor(1));
        checkFrame(readReplyFrame, *collector.received[0].message);
    }

    void directTlsRefusedHandshake()
    {
        QFETCH_GLOBAL(bool, direct);
        if (!direct)
            QSKIP("OpenSSL layer only");
        // The server requires a client certificate; this client has none. Under TLS 1.2
        // the refusal ends the handshake (under 1.3 it comes after our side finished).
        LoopbackTls strict;
        QVERIFY(strict.isValid());
        // Pinning the server to TLS 1.2 makes the missing client certificate fail the handshake
        // itself, so `encrypted` is never emitted.
        strict.setProtocol(QSsl::TlsV1_2);
        QSslConfiguration anonymous = QSslConfiguration::defaultConfiguration();
        anonymous.setCaCertificates({strict.authority().certificate()});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Data link TLS with 127.0.0.1 failed: "));
        LinkSocket link;
        QSignalSpy encrypted(&link, &QSslSocket::encrypted);
        link.setSslConfiguration(anonymous);
        link.connectToHostDirect(QStringLiteral("localhost"), strict.serverPort());
        QVERIFY(QTest::qWaitFor([&] { return link.linkState() == LinkSocket::lsError
                                             && link.state() == QAbstractSocket::UnconnectedState; }, 10000));
        QCOMPARE(encrypted.count(), 0);
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
        // A link that failed its handshake refuses to send.
        QVERIFY(!sendLinkMessage(&link, ping));
    }

    void directTlsSilentServer()
    {
        QFETCH_GLOBAL(bool, direct);
        if (!direct)
            QSKIP("OpenSSL layer only");
        // Accepts the connection and never answers the handshake.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Data link TLS with 127.0.0.1 failed: no handshake within 300 ms"));
        LinkSocket link;
        QSignalSpy disconnected(&link, &QAbstractSocket::disconnected);
        link.setSslConfiguration(m_tls->clientConfiguration());
        // With a 300 ms timeout, the expected warning names that value, and the test finishes well
        // inside the 10 s wait.
        link.setDirectHandshakeTimeout(300);
        link.connectToHostDirect(QStringLiteral("localhost"), silent.serverPort());
        QVERIFY(QTest::qWaitFor([&] { return link.linkState() == LinkSocket::lsError
                                             && link.state() == QAbstractSocket::UnconnectedState; }, 10000));
        // A failed handshake emits disconnected exactly once.
        QCOMPARE(disconnected.count(), 1);
    }

    void directTlsBadIdentity()
    {
        QFETCH_GLOBAL(bool, direct);
        if (!direct)
            QSKIP("OpenSSL layer only");
        // A certificate with another identity's key cannot be loaded.
        QSslConfiguration mismatched = m_tls->clientConfiguration();
        // The certificate stays the device's own while the key comes from another identity, so
        // loading the pair fails before any connection is made.
        mismatched.setPrivateKey(m_tls->clientConfiguration(QStringLiteral("someone else")).privateKey());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Data link TLS not started: cannot load the device identity"));
        LinkSocket link;
        link.setSslConfiguration(mismatched);
        link.connectToHostDirect(QStringLiteral("localhost"), m_tls->serverPort());
        QVERIFY(QTest::qWaitFor([&] { return link.state() == QAbstractSocket::UnconnectedState
                                             && link.linkState() == LinkSocket::lsError; }, 10000));
    }

    void pingTimerTicks()
    {
        QSignalSpy ticks(m_client.get(), &LinkSocket::timeToPing);
        // Waiting for two ticks shows the timer repeats rather than firing once. It is stopped so
        // it does not keep firing after the test.
        m_client->startPingTimer(5);
        QVERIFY(QTest::qWaitFor([&] { return ticks.count() >= 2; }, 10000));
        m_client->stopPingTimer();
    }

private:
    // Connects `client` over OpenSSL and waits for both ends; the server end, or null.
    QSslSocket *connectDirect(LinkSocket *client, const QSslConfiguration &config)
    {
        // The spy is attached before connecting so an early encrypted signal is not missed.
        QSignalSpy encrypted(client, &QSslSocket::encrypted);
        client->setSslConfiguration(config);
        client->connectToHostDirect(QStringLiteral("localhost"), m_tls->serverPort());
        QSslSocket *serverEnd = nullptr;
        const bool done = QTest::qWaitFor(
            [&] {
                // Dropping to unconnected means the handshake failed: the wait ends at once, with
                // serverEnd still null.
                if (client->state() == QAbstractSocket::UnconnectedState)
                    return true;
                if (encrypted.isEmpty())
                    return false;
                for (QSslSocket *socket : m_tls->acceptedSockets()) {
                    // The server end is matched by port, since its peer port is the client's local
                    // port, and it must have finished encryption too.
                    if (socket->peerPort() == client->localPort() && socket->isEncrypted())
                        serverEnd = socket;
                }
                return serverEnd != nullptr;
            },
            10000);
        // On timeout the result is null even if a matching socket was found.
        return done ? serverEnd : nullptr;
    }

    // Only two frames are told apart: anything other than pingFrame is checked as readReplyFrame.
    static void checkFrame(const QByteArray &frame, const LinkMessage &message)
    {
        if (frame == pingFrame) {
            QCOMPARE(message.type(), LinkMessage::Ping);
            QCOMPARE(message.result(), LinkMessage::NotYethandled);
            // A ping carries no payload or text at all, so these must be null, not merely empty.
            QVERIFY(message.data().isNull());
            QVERIFY(message.text().isNull());
            QVERIFY(message.params().isEmpty());
            return;
        }
        QCOMPARE(message.type(), LinkMessage::FileRead);
        QCOMPARE(message.result(), LinkMessage::OK);
        QCOMPARE(message.data(), QByteArray("xyz"));
        QCOMPARE(message.params(), (QVariantHash{{"pos", qint64(3)}}));
        QVERIFY(message.attributes().isEmpty());
        QCOMPARE(message.text(), QStringLiteral("t"));
    }

    // Shared across all tests, unlike the client, the collector and the server end, which are
    // replaced for each test.
    std::unique_ptr<LoopbackTls> m_tls;
    std::unique_ptr<LinkSocket> m_client;
    std::unique_ptr<Collector> m_collector;
    // QPointer turns null if the server side destroys its end, so checks and cleanup never touch a
    // deleted socket.
    QPointer<QSslSocket> m_server;
};

// Runs the tests under QCoreApplication, without a GUI. The moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestLinkSocket)
#include "tst_linksocket.moc"
