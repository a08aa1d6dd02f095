/*
 * Tests IPCClient's framing against local servers in a temporary runtime directory that an
 * environment variable points the control channel at. A frame is a 4-byte big-endian type, a
 * 4-byte length and the payload. One test reads the client's bytes from a plain QLocalServer. The
 * reply rows run ScriptedService on its own thread because sendAndWait blocks this one, and its
 * signals are queued back here. The last test needs root to give the socket another owner.
 */
#include "controlchannel.h"
#include "ipcclient.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <unistd.h>

namespace {

QByteArray hex(const char *text)
{
    // Spaces only group the digits for reading; they are removed before decoding.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A service stand-in on a thread of its own, since the client blocks the test's
// thread while it waits. It answers the first whole request with `reply`, written
// one piece after another.
class ScriptedService : public QObject
{
    Q_OBJECT

public:
    ScriptedService(const QString &path, const QList<QByteArray> &reply) : m_path(path), m_reply(reply) {}

public slots:
    // Called through invokeMethod after moveToThread, so the server and its sockets are created
    // on, and served by, the service thread.
    void start()
    {
        m_server = new QLocalServer(this);
        m_server->listen(m_path);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            QLocalSocket *client = m_server->nextPendingConnection();
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                m_received += client->readAll();
                // Fewer than 8 bytes cannot hold a frame header, so the reply waits until at least
                // a header has arrived.
                if (m_received.size() < 8)
                    return;
                emit requestReceived(m_received);
                for (const QByteArray &piece : qAsConst(m_reply)) {
                    client->write(piece);
                    client->flush();
                    // The pause makes each piece likely to arrive as a separate read, so the
                    // client has to join a split header or payload.
                    QThread::msleep(5);
                }
            });
        });
        // Emitted after listen, so the test connects only once the socket exists.
        emit listening();
    }

signals:
    void listening();
    void requestReceived(const QByteArray &bytes);

private:
    QString m_path;
    QList<QByteArray> m_reply;
    QByteArray m_received;
    QLocalServer *m_server = nullptr;
};

} // namespace

class TestIPCClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_runtime.isValid());
        // channelPath builds on the same directory, so a server listening there is the one that
        // connectToChannel(channelName) reaches.
        qputenv("KESTROM_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void sendWritesOneFrame()
    {
        QLocalServer server;
        QVERIFY(server.listen(channelPath()));
        IPCClient client;
        client.connectToChannel(channelName);
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        QLocalSocket *peer = server.nextPendingConnection();

        QVERIFY(client.send(2, "C:/x"));
        // Twelve bytes: type 2, length 4 and the four payload bytes of C:/x.
        QTRY_COMPARE(peer->bytesAvailable(), qint64(12));
        QCOMPARE(peer->readAll(), hex("00000002 00000004 433a2f78"));
    }

    void replies_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("payload");

        QTest::newRow("whole") << QList<QByteArray>{hex("00000003 00000002 6f6b")} << true << 3 << QByteArray("ok");
        QTest::newRow("split header") << QList<QByteArray>{hex("000000"), hex("03 0000"), hex("0002 6f6b")} << true << 3
                                      << QByteArray("ok");
        QTest::newRow("split payload") << QList<QByteArray>{hex("00000002 00000003 61"), hex("62"), hex("63")} << true
                                       << 2 << QByteArray("abc");
        QTest::newRow("empty payload") << QList<QByteArray>{hex("00000004 00000000")} << true << 4 << QByteArray();
        // 0xfffffffe read as a signed length is -2, so sendAndWait returns no value.
        QTest::newRow("negative length") << QList<QByteArray>{hex("00000003 fffffffe")} << false << 0 << QByteArray();
        // 0x00200000 is 2097152 bytes, a length the client does not accept.
        QTest::newRow("oversized length") << QList<QByteArray>{hex("00000003 00200000")} << false << 0 << QByteArray();
        QTest::newRow("no answer") << QList<QByteArray>{} << false << 0 << QByteArray();
        // The header announces 5 payload bytes but only 2 come, so the wait runs out.
        QTest::newRow("half an answer") << QList<QByteArray>{hex("00000003 00000005 6f6b")} << false << 0
                                        << QByteArray();
    }

    void replies()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, answered);
        QFETCH(int, type);
        QFETCH(QByteArray, payload);

        QThread thread;
        auto *service = new ScriptedService(channelPath(), pieces);
        service->moveToThread(&thread);
        // deleteLater on finished destroys the service on its own thread once that thread's loop
        // ends.
        connect(&thread, &QThread::finished, service, &QObject::deleteLater);
        // Queued to this thread, so that the test reads what the service saw without a race.
        bool listening = false;
        QByteArrayList requests;
        connect(
            service, &ScriptedService::listening, this, [&] { listening = true; }, Qt::QueuedConnection);
        connect(
            service, &ScriptedService::requestReceived, this, [&](const QByteArray &bytes) { requests << bytes; },
            Qt::QueuedConnection);
        thread.start();
        // QVERIFY and QCOMPARE return early on failure; the guard still stops and joins the
        // thread, since destroying a running QThread is fatal.
        const auto stopThread = qScopeGuard([&] {
            thread.quit();
            thread.wait();
        });
        QMetaObject::invokeMethod(service, "start");
        QTRY_VERIFY(listening);

        IPCClient client;
        client.connectToChannel(channelName);
        QVERIFY(client.waitForConnected(5000));
        // Long enough for a loaded machine where an answer comes; the rows without
        // one wait it out, so keep it short of the test's patience.
        const std::optional<ServiceResponse> reply = client.sendAndWait(9, "a:b", answered ? 10000 : 500);
        // requestReceived is queued to this thread, which sendAndWait kept busy, so the entry
        // arrives only once the event loop runs again.
        QTRY_COMPARE(requests.size(), 1);
        QCOMPARE(requests.first(), hex("00000009 00000003 613a62"));

        QCOMPARE(reply.has_value(), answered);
        if (answered) {
            QCOMPARE(reply->type, type);
            QCOMPARE(reply->payload, payload);
        }
    }

    void refusesSocketOfAnotherUser()
    {
        // Changing a socket file's owner with chown needs root.
        if (::geteuid() != 0)
            QSKIP("needs root to hand the socket to another user");
        QLocalServer server;
        QVERIFY(server.listen(channelPath()));
        // Gives the socket file an owner other than the user running the test.
        QCOMPARE(::chown(QFile::encodeName(channelPath()).constData(), 65534, 65534), 0);

        IPCClient client;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("untrusted control socket.*another user"));
        client.connectToChannel(channelName);
        QVERIFY(!client.waitForConnected(250));
        // No pending connection means the client refused before connecting.
        QVERIFY(!server.hasPendingConnections());
    }

private:
    static constexpr const char *channelName = "kstservice-test";

    QString channelPath() const { return m_runtime.filePath(channelName); }

    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(TestIPCClient)
#include "tst_ipcclient.moc"
