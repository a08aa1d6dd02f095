/*
 * Drives one IPCServer per test through raw QLocalSocket clients and checks both the signals it
 * emits, logged by a ServerEvents child, and the reply frames it writes back. init builds a
 * session-mode server in a temporary runtime directory and cleanup destroys it, which closes its
 * clients and removes the socket file so the next test can listen on the same name. Server and
 * clients share this thread, so readBytes and the QTRY macros keep the event loop turning while
 * they wait. Later tests set Limits to check how clients are dropped.
 */
#include "controlchannel.h"
#include "ipcserver.h"
#include "serverevents.h"

#include <QLocalSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The status reply before the node has said anything: type 0, then 44 bytes of
// "Service started;User: ;DeviceId: ;Valid to: ".
const char *initialStatusReply = "00000000 0000002c"
                                 "5365727669636520737461727465 64" // "Service started"
                                 "3b 557365723a20"                 // ";User: "
                                 "3b 4465766963654964 3a20"        // ";DeviceId: "
                                 "3b 56616c696420746f3a20";        // ";Valid to: "

// What the receivers of a request report, in order: done or refused, and a text.
using Reports = QList<QPair<bool, QString>>;

} // namespace

class TestIPCServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_runtime.isValid());
        qputenv("KESTROM_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void init()
    {
        // false selects the session server: its name comes from ControlChannel::sessionName and
        // its socket is 0700, as socketModes checks.
        m_server = std::make_unique<IPCServer>(false);
        QVERIFY(m_server->isListening());
        // The log is the server's child and dies with it in cleanup, so each test gets a fresh,
        // empty one.
        m_events = new ServerEvents(m_server.get());
    }

    // Must happen before the next init: a second server on the same name cannot listen while this
    // one lives.
    void cleanup() { m_server.reset(); }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("answered");

        // Each row is raw client bytes, the signals they must produce and how many done replies
        // come back; type 10 emits two signals yet is answered once.
        QTest::newRow("show window") << hex("00000004 00000000") << QStringList{"showStorage()"} << 1;
        // The share's page is not the server's to open: only the node knows whether,
        // and under which name, the share was added.
        QTest::newRow("add share C:/x") << hex("00000002 00000004 433a2f78") << QStringList{"addShare(C:/x)"} << 1;
        QTest::newRow("add share, UTF-8") << hex("00000002 00000003 2fc3a9")
                                          << QStringList{QString::fromUtf8("addShare(/\xc3\xa9)")} << 1;
        QTest::newRow("add share, empty") << hex("00000002 00000000") << QStringList{"addShare()"} << 1;
        QTest::newRow("remove share") << hex("00000003 00000004 446f6373") << QStringList{"removeShare(Docs)"} << 1;
        QTest::newRow("connect") << hex("00000005 00000000") << QStringList{"connectClient()"} << 1;
        QTest::newRow("disconnect") << hex("00000006 00000000") << QStringList{"disconnectClient()"} << 1;
        QTest::newRow("link storage") << hex("00000007 00000000") << QStringList{"linkStorage()"} << 1;
        QTest::newRow("parse url") << hex("00000008 00000008 6b73743a2f2f2f61") << QStringList{"parseUrl(kst:///a)"}
                                   << 1;
        QTest::newRow("quit") << hex("0000000a 00000000") << QStringList{"disconnectClient()", "quit()"} << 1;
        QTest::newRow("two in one write") << hex("00000005 00000000 00000003 00000001 78")
                                          << QStringList{"connectClient()", "removeShare(x)"} << 2;
        // Type 1, and the unknown type 0x63 below, get no signal and no reply; the frame after
        // each is still read, so the skipped payload is consumed by its length.
        QTest::newRow("type 1 ignored") << hex("00000001 00000002 6162 00000004 00000000")
                                        << QStringList{"showStorage()"} << 1;
        QTest::newRow("unknown type ignored")
            << hex("00000063 00000001 61 00000005 00000000") << QStringList{"connectClient()"} << 1;
    }

    void requests()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QFETCH(int, answered);

        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(bytes);
        QTRY_COMPARE(m_events->events, expected);
        // Each request is answered as done (no receiver refused it); ignored ones are not.
        const QByteArray done = hex("0000006e 00000000").repeated(answered);
        // answered done frames back to back, each type 0x6e with an empty payload.
        QCOMPARE(readBytes(client.get(), done.size()), done);
        // The pause lets any extra reply arrive, so an ignored frame that was answered would show
        // up as leftover bytes.
        QTest::qWait(50);
        QCOMPARE(client->bytesAvailable(), qint64(0));
    }

    void outcomeOfTheReceiver_data()
    {
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<QByteArray>("reply");

        // A refusal goes out as type 0x6f, done as 0x6e, each carrying the receiver's text.
        QTest::newRow("refused") << Reports{{false, "no"}} << hex("0000006f 00000002 6e6f");
        QTest::newRow("done, with a text") << Reports{{true, "ok"}}
                                           << hex("0000006e 00000002 6f6b");
        // Once one receiver refuses, a later done does not overturn it.
        QTest::newRow("a refusal stands") << Reports{{false, "no"}, {true, "ok"}}
                                          << hex("0000006f 00000002 6e6f");
    }

    // What a receiver of the request signal reports is what the control instance hears.
    void outcomeOfTheReceiver()
    {
        QFETCH(Reports, reports);
        QFETCH(QByteArray, reply);

        // The handler runs during the emission of removeShare, before the server writes its
        // answer, so its reports shape that reply; the server is its context, so it goes with the
        // server.
        connect(m_server.get(), &IPCServer::removeShare, m_server.get(), [&] {
            for (const auto &report : reports)
                m_server->requestOutcome(report.first, report.second);
        });
        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(hex("00000003 00000001 78"));
        QCOMPARE(readBytes(client.get(), reply.size()), reply);
        // The next request starts afresh.
        client->write(hex("00000005 00000000"));
        // A plain done with no text shows the reports of the previous request were cleared.
        QCOMPARE(readBytes(client.get(), 8), hex("0000006e 00000000"));
    }

    void signInEndReachesOnlyThoseWhoSignedIn()
    {
        // Type 9 is sign-in: it is answered at once with the status, while its result comes later
        // through signInFinished.
        std::unique_ptr<QLocalSocket> signingIn = connectClient();
        std::unique_ptr<QLocalSocket> bystander = connectClient();
        signingIn->write(hex("00000009 00000003 613a62"));
        QCOMPARE(readBytes(signingIn.get(), 52), hex(initialStatusReply));
        // The bystander only asks for status with type 0, so it must receive none of the sign-in
        // result.
        bystander->write(hex("00000000 00000000"));
        QCOMPARE(readBytes(bystander.get(), 52), hex(initialStatusReply));

        m_server->signInFinished(false, "no");
        // The result reaches the client that signed in, as type 0x6f with the text.
        QCOMPARE(readBytes(signingIn.get(), 10), hex("0000006f 00000002 6e6f"));
        // Told once.
        m_server->signInFinished(true, "ok");
        QTest::qWait(50);
        QCOMPARE(signingIn->bytesAvailable(), qint64(0));
        QCOMPARE(bystander->bytesAvailable(), qint64(0));
    }

    // Every way of cutting two frames into two writes executes both, once, in order.
    void splitAtEveryOffset()
    {
        // 20 bytes: a 12-byte addShare frame and an 8-byte connectClient frame, so cut runs from 1
        // to 19, through both headers and the payload.
        const QByteArray bytes = hex("00000002 00000004 433a2f78 00000005 00000000");
        const QStringList expected{"addShare(C:/x)", "connectClient()"};
        for (int cut = 1; cut < bytes.size(); ++cut) {
            m_events->events.clear();
            // A new client each pass, so no half-frame of an earlier pass is left in the server;
            // the previous one closes at the end of the loop body.
            std::unique_ptr<QLocalSocket> client = connectClient();
            client->write(bytes.left(cut));
            client->flush();
            // Server and client share this thread, so this lets the server read the first part
            // alone before the rest is written.
            QCoreApplication::processEvents();
            client->write(bytes.mid(cut));
            QTRY_COMPARE(m_events->events, expected);
        }
    }

    void statusBeforeAnyState()
    {
        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(hex("00000000 00000000"));
        // 52 bytes: an 8-byte header and the 44 status bytes; a status request emits no signal.
        QCOMPARE(readBytes(client.get(), 52), hex(initialStatusReply));
        QVERIFY(m_events->events.isEmpty());
    }

    void login_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QByteArray>("reply");

        // The payload splits at the first colon only, so the password keeps any later colons. Each
        // valid login emits resetLink then authRequest and is answered with the current status.
        QTest::newRow("two colons") << QByteArray("alice:pa:ss")
                                    << QStringList{"resetLink()", "authRequest(alice,pa:ss)"}
                                    << hex(initialStatusReply);
        QTest::newRow("empty password") << QByteArray("bob:") << QStringList{"resetLink()", "authRequest(bob,)"}
                                        << hex(initialStatusReply);
        QTest::newRow("empty user") << QByteArray(":secret") << QStringList{"resetLink()", "authRequest(,secret)"}
                                    << hex(initialStatusReply);
        // "Invalid authentication" with type 2.
        QTest::newRow("no colon") << QByteArray("alice") << QStringList{}
                                  << hex("00000002 00000016 496e76616c69642061757468656e7469636174696f6e");
    }

    void login()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, expected);
        QFETCH(QByteArray, reply);

        std::unique_ptr<QLocalSocket> client = connectClient();
        // Builds a type 9 header with the length as eight hex digits: for bob: the length 4
        // becomes 00000004.
        client->write(hex("00000009") + hex(QByteArray::number(payload.size(), 16).rightJustified(8, '0')) + payload);
        QCOMPARE(readBytes(client.get(), reply.size()), reply);
        QCOMPARE(m_events->events, expected);
    }

    void stateMapping_data()
    {
        QTest::addColumn<Kestrom::ConnectionState>("state");
        QTest::addColumn<int>("type");

        // Authorization and Connecting both map to 0, the type before any state, and the other
        // states to 1 through 4.
        QTest::newRow("Authorization") << Kestrom::Authorization << 0;
        QTest::newRow("Connecting") << Kestrom::Connecting << 0;
        QTest::newRow("AuthorizationError") << Kestrom::AuthorizationError << 1;
        QTest::newRow("ConnectionError") << Kestrom::ConnectionError << 2;
        QTest::newRow("Connected") << Kestrom::Connected << 3;
        QTest::newRow("Disconnected") << Kestrom::Disconnected << 4;
    }

    void stateMapping()
    {
        QFETCH(Kestrom::ConnectionState, state);
        QFETCH(int, type);

        m_server->stateChanged(state, "Now");
        // The status text shows the user, the device id and the last argument of certLoaded; the
        // third and fourth arguments do not appear in it.
        m_server->certLoaded("alice", "dev-1", "link", "2025-01-01", "2027-01-01");
        const auto [replyType, text] = status();
        QCOMPARE(replyType, type);
        // A state that maps to the current one keeps the message it had.
        const QString message = type == 0 ? QStringLiteral("Service started") : QStringLiteral("Now");
        QCOMPARE(text, message + ";User: alice;DeviceId: dev-1;Valid to: 2027-01-01");
    }

    void sameStateKeepsMessage()
    {
        // Type 3 twice: the second message is dropped. Type 4 then differs, so its message
        // replaces the old one.
        m_server->stateChanged(Kestrom::Connected, "Online");
        m_server->stateChanged(Kestrom::Connected, "Still online");
        QCOMPARE(status(), qMakePair(3, QString("Online;User: ;DeviceId: ;Valid to: ")));
        m_server->stateChanged(Kestrom::Disconnected, "Offline");
        QCOMPARE(status(), qMakePair(4, QString("Offline;User: ;DeviceId: ;Valid to: ")));
    }

    void malformedFrameDropsOnlyThatClient_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");

        // Each bad length ends this client only: 0xffffffff is -1 as a signed length, 0x00100001
        // is 1048577, one byte past 1 MiB, and 0x7fffffff is far beyond.
        QTest::newRow("negative length") << hex("00000004 ffffffff 41414141") << QStringList{};
        QTest::newRow("length just over 1 MiB") << hex("00000002 00100001") << QStringList{};
        QTest::newRow("huge length") << hex("00000002 7fffffff") << QStringList{};
        // The valid frame ahead of the bad header is still carried out before the client is
        // dropped; 0x80000000 is negative as a signed length.
        QTest::newRow("valid frame before it")
            << hex("00000005 00000000 00000000 80000000") << QStringList{"connectClient()"};
    }

    void malformedFrameDropsOnlyThatClient()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);

        std::unique_ptr<QLocalSocket> good = connectClient();
        std::unique_ptr<QLocalSocket> bad = connectClient();
        bad->write(bytes);
        QTRY_COMPARE(bad->state(), QLocalSocket::UnconnectedState);
        QCOMPARE(m_events->events, expected);

        good->write(hex("00000000 00000000"));
        QCOMPARE(readBytes(good.get(), 52), hex(initialStatusReply));
    }

    void frameOfMaximumLengthIsTaken()
    {
        std::unique_ptr<QLocalSocket> client = connectClient();
        // 1048576 bytes, exactly 1 MiB: the largest length taken, one less than the rejected row
        // above.
        const QByteArray path(1024 * 1024, 'p');
        client->write(hex("00000003 00100000") + path);
        QTRY_COMPARE(m_events->events.size(), 1);
        QCOMPARE(m_events->events.first(), "removeShare(" + QString::fromLatin1(path) + ")");
    }

    void broadcastReachesEveryClient()
    {
        std::unique_ptr<QLocalSocket> first = connectClient();
        std::unique_ptr<QLocalSocket> second = connectClient();
        // Once both are answered, the server knows both.
        for (QLocalSocket *client : {first.get(), second.get()}) {
            client->write(hex("00000000 00000000"));
            QCOMPARE(readBytes(client, 52), hex(initialStatusReply));
        }
        // broadcastResponse is reached by name through the meta-object, so the call returns false
        // if it is not invokable.
        QVERIFY(QMetaObject::invokeMethod(m_server.get(), "broadcastResponse",
                                          Q_ARG(ServiceResponse, (ServiceResponse{4, "hi"}))));
        QCOMPARE(readBytes(first.get(), 10), hex("00000004 00000002 6869"));
        QCOMPARE(readBytes(second.get(), 10), hex("00000004 00000002 6869"));
    }

    void closingServerDisconnectsClients()
    {
        std::unique_ptr<QLocalSocket> first = connectClient();
        std::unique_ptr<QLocalSocket> second = connectClient();
        for (QLocalSocket *client : {first.get(), second.get()}) {
            client->write(hex("00000000 00000000"));
            QCOMPARE(readBytes(client, 52), hex(initialStatusReply));
        }
        // Taken before the reset, since the server object is needed to name its socket.
        const QString path = socketPath(*m_server);
        m_server.reset();
        QTRY_COMPARE(first->state(), QLocalSocket::UnconnectedState);
        QTRY_COMPARE(second->state(), QLocalSocket::UnconnectedState);
        QVERIFY(!QFile::exists(path));
    }

    void socketModes_data()
    {
        QTest::addColumn<bool>("runsAsSystem");
        QTest::addColumn<int>("mode");

        QTest::newRow("session: its user alone") << false << 0700;
        // The system server uses a fixed name and is open to every user, while the session one
        // stays owner-only.
        QTest::newRow("system: every user") << true << 0777;
    }

    void socketModes()
    {
        QFETCH(bool, runsAsSystem);
        QFETCH(int, mode);

        // The session server from init holds the session name; it goes first so this one can
        // listen.
        m_server.reset();
        IPCServer server(runsAsSystem);
        QVERIFY(server.isListening());
        QCOMPARE(server.serverName(), runsAsSystem ? QStringLiteral("kstservice") : ControlChannel::sessionName());
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(socketPath(server)).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // Only the permission bits are compared; the file type was checked with S_ISSOCK.
        QCOMPARE(int(info.st_mode & 0777), mode);
    }

    void secondServerCannotListen()
    {
        IPCServer second(false);
        // The name belongs to the live server from init, so this one fails to listen rather than
        // taking over.
        QVERIFY(!second.isListening());
        // The first one still serves.
        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(hex("00000004 00000000"));
        QTRY_COMPARE(m_events->events, QStringList{"showStorage()"});
    }

    void staleSocketIsReplaced()
    {
        const QString path = socketPath(*m_server);
        m_server.reset();
        QVERIFY(!QFile::exists(path));

        // What a crashed service leaves behind: a socket file nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy stops at the size of sun_path and always ends with a NUL, so the path must fit
        // there.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        // Bound but never listened on, then closed: the file stays, but nothing accepts on it.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
        QVERIFY(QFile::exists(path));

        // Listening succeeds only if the server replaces the leftover file.
        m_server = std::make_unique<IPCServer>(false);
        QVERIFY(m_server->isListening());
        m_events = new ServerEvents(m_server.get());
        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(hex("00000005 00000000"));
        QTRY_COMPARE(m_events->events, QStringList{"connectClient()"});
    }

    // Replies pile up for a client that does not read them; past the cap it is dropped,
    // and the server never waits for it.
    void clientThatDoesNotReadIsDropped()
    {
        IPCServer::Limits limits;
        limits.maxUnsentBytes = 4096;
        m_server->setLimits(limits);

        std::unique_ptr<QLocalSocket> mute = connectClient();
        std::unique_ptr<QLocalSocket> other = connectClient();
        QByteArray flood;
        // 100000 status requests ask for 100000 * 52 = 5200000 bytes of replies, far past the
        // 4096-byte cap.
        for (int i = 0; i < 100000; ++i)
            flood += hex("00000000 00000000");
        // Not read: the replies stay in the server's socket and in this one's kernel buffer.
        mute->setReadBufferSize(1);
        mute->write(flood);
        QTRY_COMPARE_WITH_TIMEOUT(mute->state(), QLocalSocket::UnconnectedState, 20000);
        QCOMPARE(m_server->clientCount(), 1);

        other->write(hex("00000000 00000000"));
        QCOMPARE(readBytes(other.get(), 52), hex(initialStatusReply));
    }

    void clientCountIsCapped_data()
    {
        QTest::addColumn<int>("maxClients");
        QTest::addColumn<int>("newcomers");
        QTest::addColumn<bool>("talkerStays");

        // maxClients - 1 quiet clients and one talker fill the server. With 3 and 1 newcomer
        // quiet[0] goes; with 2 both quiet ones go; with 20 the talker goes too once the quiet
        // ones are out; with 1 the talker is alone and the first newcomer pushes it out.
        QTest::newRow("one over") << 3 << 1 << true;
        QTest::newRow("as many as were quiet") << 3 << 2 << true;
        QTest::newRow("many over") << 3 << 20 << false;
        QTest::newRow("a single client") << 1 << 5 << false;
    }

    // Newcomers push out the clients that have been quiet the longest; the newest is served.
    void clientCountIsCapped()
    {
        QFETCH(int, maxClients);
        QFETCH(int, newcomers);
        QFETCH(bool, talkerStays);

        IPCServer::Limits limits;
        limits.maxClients = maxClients;
        m_server->setLimits(limits);

        std::vector<std::unique_ptr<QLocalSocket>> quiet;
        for (int i = 0; i < maxClients - 1; ++i)
            quiet.push_back(connectClient());
        std::unique_ptr<QLocalSocket> talker = connectClient();
        QTRY_COMPARE(m_server->clientCount(), maxClients);
        // Heard from after the quiet ones came.
        QTest::qWait(5);
        // The status request makes the talker the most recently heard of the first group.
        talker->write(hex("00000000 00000000"));
        QCOMPARE(readBytes(talker.get(), 52), hex(initialStatusReply));

        std::vector<std::unique_ptr<QLocalSocket>> later;
        for (int i = 0; i < newcomers; ++i) {
            later.push_back(connectClient());
            // The pause gives each newcomer its own arrival time, so oldest-first has a defined
            // order; the count must settle back at the cap after every arrival.
            QTest::qWait(2);
            QTRY_COMPARE(m_server->clientCount(), maxClients);
        }
        // The newest is served, so pushing out the oldest never drops the one just connected.
        later.back()->write(hex("00000000 00000000"));
        QCOMPARE(readBytes(later.back().get(), 52), hex(initialStatusReply));
        QCOMPARE(m_server->clientCount(), maxClients);
        // Oldest first.
        for (size_t i = 0; i < quiet.size(); ++i) {
            // The first newcomers quiet clients, oldest first, are gone; the rest remain.
            if (i < size_t(newcomers))
                QTRY_COMPARE(quiet[i]->state(), QLocalSocket::UnconnectedState);
            else
                QCOMPARE(quiet[i]->state(), QLocalSocket::ConnectedState);
        }
        if (talkerStays)
            QCOMPARE(talker->state(), QLocalSocket::ConnectedState);
        else
            QTRY_COMPARE(talker->state(), QLocalSocket::UnconnectedState);
    }

    // Unfinished requests of all clients together stay under the cap: the client
    // holding the most goes first.
    void unfinishedRequestsAreCapped()
    {
        IPCServer::Limits limits;
        limits.maxBufferedBytes = 1000;
        m_server->setLimits(limits);

        std::unique_ptr<QLocalSocket> small = connectClient();
        std::unique_ptr<QLocalSocket> large = connectClient();
        // 0x258 = 600 bytes announced and 400 sent; the large client below announces 0x400 = 1024
        // and sends 700. Together the 1100 sent bytes pass the 1000 cap, and large holds more by
        // either measure.
        small->write(hex("00000003 00000258") + QByteArray(400, 's')); // 600 announced
        QTest::qWait(50);
        large->write(hex("00000003 00000400") + QByteArray(700, 'l')); // 1024 announced
        QTRY_COMPARE(large->state(), QLocalSocket::UnconnectedState);
        QCOMPARE(small->state(), QLocalSocket::ConnectedState);

        // The last 200 bytes complete small's 600-byte payload, so its buffered part was kept.
        small->write(QByteArray(200, 's'));
        QTRY_COMPARE(m_events->events, QStringList{"removeShare(" + QString(600, 's') + ")"});
    }

    void idleClientIsDropped()
    {
        IPCServer::Limits limits;
        limits.idleTimeoutMs = 200;
        m_server->setLimits(limits);

        std::unique_ptr<QLocalSocket> idle = connectClient();
        std::unique_ptr<QLocalSocket> halfway = connectClient();
        // Announces 0x10 = 16 payload bytes but sends one, so the frame stays unfinished and emits
        // nothing.
        halfway->write(hex("00000002 00000010 2f"));
        // A partial frame does not keep a client alive: both go once the 200 ms timeout passes.
        QTRY_COMPARE_WITH_TIMEOUT(idle->state(), QLocalSocket::UnconnectedState, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(halfway->state(), QLocalSocket::UnconnectedState, 20000);
        QCOMPARE(m_server->clientCount(), 0);
        QVERIFY(m_events->events.isEmpty());
    }

private:
    static QString socketPath(const IPCServer &server)
    {
        return ControlChannel::serverLocation(server.serverName()).path;
    }

    std::unique_ptr<QLocalSocket> connectClient()
    {
        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(socketPath(*m_server));
        // QVERIFY cannot be used in a function that returns a value, so a failed connection only
        // warns and the caller's next check fails.
        if (!client->waitForConnected(5000))
            qWarning() << "no connection:" << client->errorString();
        return client;
    }

    // The server answers from this thread's event loop, so keep it running.
    static QByteArray readBytes(QLocalSocket *client, int count)
    {
        // On timeout it returns whatever has arrived, so the comparison fails showing the short
        // data.
        if (!QTest::qWaitFor([&] { return client->bytesAvailable() >= count; }, 5000))
            return client->readAll();
        return client->read(count);
    }

    // Asks a fresh client for status and splits the reply: QDataStream reads the two header fields
    // big-endian, then that many bytes are decoded as UTF-8.
    QPair<int, QString> status()
    {
        std::unique_ptr<QLocalSocket> client = connectClient();
        client->write(hex("00000000 00000000"));
        QByteArray header = readBytes(client.get(), 8);
        QDataStream in(header);
        qint32 type = 0;
        qint32 length = 0;
        in >> type >> length;
        return {type, QString::fromUtf8(readBytes(client.get(), length))};
    }

    QTemporaryDir m_runtime;
    std::unique_ptr<IPCServer> m_server;
    // Owned by m_server; valid only between init and cleanup, or until m_server is replaced.
    ServerEvents *m_events = nullptr;
};

QTEST_GUILESS_MAIN(TestIPCServer)
#include "tst_ipcserver.moc"
