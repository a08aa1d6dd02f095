/*
 * Tests a relay server against a fake device made of bare link sockets that connect over mutual
 * TLS. Each test gets a fresh relay and a FakeDevice that shows a certificate issued by a test CA.
 * The first link a device opens becomes its command link, and the links after it become data
 * links. FakeDevice stores every message that arrives on each link in `received`, keyed by socket,
 * so tests wait for running totals and read messages by index. RelayClient and RelayRequest carry
 * requests through the relay to the fake device, which the test answers by hand or through
 * serveFiles.
 */
#include "certificateauthority.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "relay.h"
#include "relayclient.h"
#include "relaydatalink.h"
#include "relaydevice.h"
#include "relayrequest.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include <map>
#include <memory>
#include <vector>

namespace {

// Shows `identity` and trusts only `ca`, because setCaCertificates replaces the default list. With
// VerifyPeer the handshake fails unless the relay's certificate chains to that CA.
QSslConfiguration clientConfiguration(const CertificateAuthority::Issued &identity, const QSslCertificate &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.key);
    config.setCaCertificates({ca});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

// Only the type and params are set; result, attributes and data keep LinkMessage's defaults.
std::unique_ptr<LinkMessage> makeMessage(LinkMessage::LinkMessageType type, const QVariantHash &params = {})
{
    auto message = std::make_unique<LinkMessage>();
    message->setType(type);
    message->setParams(params);
    return message;
}

// A device made of bare link sockets: the test decides what it answers.
class FakeDevice : public QObject
{
public:
    // The configuration is reused for every link that connectLink opens.
    explicit FakeDevice(const QSslConfiguration &config) : m_config(config) {}

    // Connects a link and waits for its handshake; null on failure.
    LinkSocket *connectLink(quint16 port)
    {
        // On success the socket moves into `links`. On failure the unique_ptr deletes it when the
        // function returns.
        auto socket = std::make_unique<LinkSocket>();
        LinkSocket *raw = socket.get();
        // The recorder is connected before the connection starts, so a message sent right after
        // the handshake, such as ConnectDataSockets, is not missed. Each message is held as a
        // unique_ptr in the link's vector.
        connect(raw, &LinkSocket::newMessage, this, [this](LinkSocket *from, LinkMessage *message) {
            received[from].emplace_back(message);
        });
        raw->setSslConfiguration(m_config);
        raw->connectToHostEncrypted("localhost", port);
        // Also stops waiting when the socket drops back to unconnected, so a refused handshake
        // returns null at once instead of after the 10 s limit.
        if (!QTest::qWaitFor([raw] { return raw->isEncrypted() || raw->state() == QAbstractSocket::UnconnectedState; },
                             10000)
            || !raw->isEncrypted())
            return nullptr;
        // `links` keeps connection order, so in a test links[0] is the command link and links[1]
        // and links[2] are the data links opened after it.
        links.push_back(std::move(socket));
        return raw;
    }

    bool waitForMessages(LinkSocket *link, size_t count)
    {
        // Counts every message since the link opened, not only new ones. Callers pass running
        // totals, for example 3 for ConnectDataSockets plus two pings. operator[] creates an empty
        // entry for a link that has none.
        return QTest::qWaitFor([&] { return received[link].size() >= count; }, 10000);
    }

    // A failed QVERIFY here only returns from send; the failure is still recorded for the running
    // test.
    void send(LinkSocket *link, const LinkMessage &message) { QVERIFY(link->writeMessage(message)); }

    // Answers file requests on `link` from `files`, the way a node's worker does.
    void serveFiles(LinkSocket *link, QHash<QString, QByteArray> *files)
    {
        // Runs alongside connectLink's recorder, so served requests are still stored in
        // `received`. `files` is held as a raw pointer and must outlive the link's traffic.
        // `m_open` is one map for all links this device serves, so an ID opened on one link can be
        // read or written on another.
        connect(link, &LinkSocket::newMessage, this, [this, files, link](LinkSocket *, LinkMessage *request) {
            const QVariantHash params = request->params();
            const QString id = params.value("ID").toString();
            std::unique_ptr<LinkMessage> reply;
            switch (request->type()) {
            case LinkMessage::FileOpen: {
                const QString path = params.value("filePath").toString();
                // With "truncate", a path that does not exist yet is created empty and the open
                // succeeds. Without it, a missing path gets the error reply below.
                if (params.contains("truncate"))
                    files->insert(path, QByteArray());
                if (!files->contains(path)) {
                    // The client reports this text as it stands; missingFileReportsDeviceText
                    // compares it.
                    reply = LinkMessage::errorReply(request->type(), LinkMessage::CantHandle,
                                                    "File doesn't exist " + path);
                    break;
                }
                m_open.insert(id, path);
                // The handle is always 1; later requests name the file by "ID" through `m_open`.
                reply = LinkMessage::okReply(request->type(), {{"fh", qint64(1)}, {"size", qint64(files->value(path).size())}});
                break;
            }
            case LinkMessage::FileRead: {
                // An ID that was never opened maps to an empty path, and operator[] inserts an
                // empty file under it. Example: a 1000-byte file with pos 768 and maxReadSize 256
                // gives 232 bytes, new pos 1000 and atEnd. For an empty file, pos 0 gives no data
                // and atEnd, since 0 >= 0.
                const QByteArray &content = (*files)[m_open.value(id)];
                const qint64 pos = params.value("pos").toLongLong();
                const QByteArray data = content.mid(int(pos), params.value("maxReadSize").toInt());
                QVariantHash answer{{"pos", pos + data.size()}};
                if (pos + data.size() >= content.size())
                    answer.insert("atEnd", true);
                reply = LinkMessage::readReply(answer, data);
                break;
            }
            case LinkMessage::FileWrite: {
                QByteArray &content = (*files)[m_open.value(id)];
                const int pos = params.value("pos").toInt();
                const QByteArray data = request->data();
                // A write past the end grows the array first, so replace writes at pos rather than
                // appending. Example: an empty file with pos 256 and 256 bytes grows to 512 bytes.
                // Chunks may arrive out of order across links.
                if (content.size() < pos + data.size())
                    content.resize(pos + data.size());
                content.replace(pos, data.size(), data);
                reply = LinkMessage::okReply(request->type(), {{"pos", qint64(pos + data.size())},
                                                               {"bytesWritten", qint64(data.size())}});
                break;
            }
            case LinkMessage::FileClose:
                m_open.remove(id);
                reply = LinkMessage::okReply(request->type(), {});
                break;
            // Other message types get no reply from this handler.
            default:
                return;
            }
            // The reply goes back on the link that carried the request.
            link->writeMessage(*reply);
        });
    }

    // Public so tests can reach sockets and messages directly; `links` holds only links whose
    // handshake succeeded.
    std::vector<std::unique_ptr<LinkSocket>> links;
    std::map<LinkSocket *, std::vector<std::unique_ptr<LinkMessage>>> received;

private:
    QSslConfiguration m_config;
    QHash<QString, QString> m_open;
};

} // namespace

class TestRelay : public QObject
{
    Q_OBJECT

private slots:
    // CA, relay and device TLS setups are made once per run. The device's origin, the hex MD5 of
    // its certificate's PEM, is the key the relay uses for it in devices() and in its signals.
    void initTestCase()
    {
        QLoggingCategory::setFilterRules("kestrom.devcloud.relay.info=false");
        m_ca = CertificateAuthority::create("Relay Test CA");
        QVERIFY(!m_ca.certificate().isNull());
        m_relayConfig = Relay::tlsConfiguration(m_ca);
        const CertificateAuthority::Issued device = m_ca.issue("device-1");
        m_deviceConfig = clientConfiguration(device, m_ca.certificate());
        m_deviceOrigin = QString::fromLatin1(
            QCryptographicHash::hash(device.certificate.toPem(), QCryptographicHash::Md5).toHex());
    }

    // A fresh relay per test keeps settings such as ping interval and answerPings from carrying
    // over. Ports index 0 is the port from this first listen.
    void init()
    {
        m_relay = std::make_unique<Relay>(m_relayConfig);
        QVERIFY(m_relay->listen());
        m_port = m_relay->ports().value(0);
        m_device = std::make_unique<FakeDevice>(m_deviceConfig);
    }

    // The fake device and its sockets are destroyed before the relay.
    void cleanup()
    {
        m_device.reset();
        m_relay.reset();
    }

    void commandLinkAsksForDataLinks_data()
    {
        QTest::addColumn<int>("maxConnections");
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
    }

    void commandLinkAsksForDataLinks()
    {
        // The relay must pass the value it was given on, unchanged, in the first message on the
        // command link.
        QFETCH(int, maxConnections);
        m_relay->setMaxConnections(maxConnections);
        QSignalSpy connected(m_relay.get(), &Relay::deviceConnected);
        LinkSocket *command = m_device->connectLink(m_port);
        QVERIFY(command);
        QVERIFY(m_device->waitForMessages(command, 1));
        const LinkMessage &first = *m_device->received[command][0];
        QCOMPARE(first.type(), LinkMessage::ConnectDataSockets);
        QCOMPARE(first.params().value("maxConnections"), QVariant(maxConnections));
        // Checks the stored type as well, since QVariant equality alone would also accept a value
        // of another numeric type.
        QCOMPARE(first.params().value("maxConnections").userType(), int(QMetaType::Int));
        QCOMPARE(connected.count(), 1);
        QCOMPARE(connected[0][0].toString(), m_deviceOrigin);
        QCOMPARE(m_relay->devices(), QStringList{m_deviceOrigin});
        // The device name is the common name "device-1" from the issued certificate.
        QCOMPARE(m_relay->device()->name(), QStringLiteral("device-1"));
    }

    void furtherLinksAreDataLinks()
    {
        // connectDevice returns only after ConnectDataSockets arrives, so the relay has taken this
        // link as the command link before the next two open.
        LinkSocket *command = connectDevice();
        QSignalSpy dataUp(m_relay.get(), &Relay::dataLinkConnected);
        QVERIFY(m_device->connectLink(m_port));
        QVERIFY(m_device->connectLink(m_port));
        QTRY_COMPARE(dataUp.count(), 2);
        QCOMPARE(m_relay->devices().size(), 1);
        QCOMPARE(m_relay->device()->dataLinks().size(), 2);

        // Without its command link the device has no data links either.
        QSignalSpy down(m_relay.get(), &Relay::deviceDisconnected);
        // Dropping the command link must take down the device and both of its data links.
        command->disconnectFromHost();
        QVERIFY(down.wait(10000));
        QVERIFY(m_relay->devices().isEmpty());
        QTRY_VERIFY(m_device->links[1]->state() == QAbstractSocket::UnconnectedState);
        QTRY_VERIFY(m_device->links[2]->state() == QAbstractSocket::UnconnectedState);

        // The next link is a command link again.
        LinkSocket *again = m_device->connectLink(m_port);
        QVERIFY(again);
        QVERIFY(m_device->waitForMessages(again, 1));
        QCOMPARE(m_device->received[again][0]->type(), LinkMessage::ConnectDataSockets);
    }

    void certificateFromAnotherAuthorityRefused()
    {
        // The first setup shows a certificate from a foreign CA; the second shows none. Both still
        // trust the test CA, so only the client side is at fault.
        const CertificateAuthority stranger = CertificateAuthority::create("Stranger CA");
        QSslConfiguration config = clientConfiguration(stranger.issue("intruder"), m_ca.certificate());
        QSslConfiguration anonymous = QSslConfiguration::defaultConfiguration();
        anonymous.setCaCertificates({m_ca.certificate()});
        for (const QSslConfiguration &refused : {config, anonymous}) {
            FakeDevice intruder(refused);
            // TLS 1.3 finishes the client's side before the server checks its certificate.
            if (LinkSocket *link = intruder.connectLink(m_port))
                QTRY_COMPARE(link->state(), QAbstractSocket::UnconnectedState);
            // Checked per configuration, so neither one may register a device.
            QVERIFY(m_relay->devices().isEmpty());
        }
    }

    void answersPings()
    {
        LinkSocket *command = connectDevice();
        // With answering off, the first ping is read but gets no reply.
        m_relay->setAnswerPings(false);
        m_device->send(command, *makeMessage(LinkMessage::Ping));
        // A notice behind the ping shows that the relay has dealt with the ping.
        QSignalSpy notices(m_relay.get(), &Relay::noticeReceived);
        m_device->send(command, *makeMessage(LinkMessage::UpdateShare));
        QVERIFY(notices.wait(10000));
        m_relay->setAnswerPings(true);
        m_device->send(command, *makeMessage(LinkMessage::Ping));
        QVERIFY(m_device->waitForMessages(command, 2));
        // A short pause lets a late reply to the first ping land before the count below.
        QTest::qWait(50);
        // ConnectDataSockets, then one reply: the first ping went unanswered.
        QCOMPARE(m_device->received[command].size(), size_t(2));
        const LinkMessage &reply = *m_device->received[command][1];
        QCOMPARE(reply.type(), LinkMessage::PingReply);
        QCOMPARE(reply.result(), LinkMessage::OK);
        QVERIFY(reply.params().isEmpty());
    }

    void pingsOnItsOwn()
    {
        // A 20 ms interval with a one-minute timeout makes the relay ping repeatedly without
        // dropping the silent fake.
        m_relay->setPingInterval(20);
        m_relay->setPingTimeout(60000);
        LinkSocket *command = connectDevice();
        // Three messages: ConnectDataSockets, then two pings.
        QVERIFY(m_device->waitForMessages(command, 3));
        QCOMPARE(m_device->received[command][1]->type(), LinkMessage::Ping);
        QCOMPARE(m_device->received[command][2]->type(), LinkMessage::Ping);
    }

    void dropsDeviceThatStopsAnswering()
    {
        m_relay->setPingInterval(20);
        // The fake never answers pings, so the 50 ms timeout makes the relay close the command
        // link.
        m_relay->setPingTimeout(50);
        LinkSocket *command = connectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(command->state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(m_relay->devices().isEmpty());
    }

    void recordsNotices()
    {
        LinkSocket *command = connectDevice();
        QSignalSpy spy(m_relay.get(), &Relay::noticeReceived);
        // Three notice types are sent in order and must be recorded in that order, each with the
        // sender's origin.
        auto update = makeMessage(LinkMessage::UpdateShare, {{"sharename", "host"}, {"addfolder", "music"}});
        update->setAttributes({{"music", QVariantHash{{"isDir", true}}}});
        auto changed = makeMessage(LinkMessage::CollectionChanged, {{"collectionPath", "/host/music"}});
        auto link = makeMessage(LinkMessage::GetPublicLink,
                                {{"link", "https://x/p"}, {"itemPath", "/host/a"}, {"linkData", QVariantHash{}}});
        link->setResult(LinkMessage::OK);
        m_device->send(command, *update);
        m_device->send(command, *changed);
        m_device->send(command, *link);
        QTRY_COMPARE(spy.count(), 3);

        const QList<RelayNotice> notices = m_relay->notices();
        QCOMPARE(notices.size(), 3);
        QCOMPARE(notices[0].type, LinkMessage::UpdateShare);
        QCOMPARE(notices[0].device, m_deviceOrigin);
        QCOMPARE(notices[0].params, update->params());
        QCOMPARE(notices[0].attributes, update->attributes());
        QCOMPARE(notices[1].type, LinkMessage::CollectionChanged);
        QCOMPARE(notices[2].type, LinkMessage::GetPublicLink);
        QCOMPARE(notices[2].params.value("itemPath").toString(), QStringLiteral("/host/a"));
    }

    void switchPortAndBadCertificate()
    {
        // A second listen adds a port, which appears at index 1.
        QVERIFY(m_relay->listen());
        const quint16 otherPort = m_relay->ports().value(1);
        LinkSocket *command = connectDevice();

        QVERIFY(m_relay->sendBadCertificate(m_deviceOrigin));
        QVERIFY(m_relay->sendSwitchPort(m_deviceOrigin, otherPort));
        // Both go out on the command link after ConnectDataSockets, at indices 1 and 2.
        QVERIFY(m_device->waitForMessages(command, 3));
        QCOMPARE(m_device->received[command][1]->type(), LinkMessage::BadCertificate);
        const LinkMessage &switchPort = *m_device->received[command][2];
        QCOMPARE(switchPort.type(), LinkMessage::SwitchPort);
        QCOMPARE(switchPort.params().value("fuseport"), QVariant(int(otherPort)));

        // The device follows: it drops its link and comes back on the other port.
        QSignalSpy down(m_relay.get(), &Relay::deviceDisconnected);
        command->disconnectFromHost();
        QVERIFY(down.wait(10000));
        // The relay accepts the returning device on the new port as a fresh command link.
        LinkSocket *moved = m_device->connectLink(otherPort);
        QVERIFY(moved);
        QVERIFY(m_device->waitForMessages(moved, 1));
        QCOMPARE(m_device->received[moved][0]->type(), LinkMessage::ConnectDataSockets);
        // An origin with no connected device is refused.
        QVERIFY(!m_relay->sendSwitchPort("no such device", otherPort));
    }

    // Several requests in flight on one link, answered in order.
    void requestsPipelineOnOneLink()
    {
        // All three requests are sent before any reply. The fake answers them in arrival order,
        // and each reply must reach the matching request on the single data link.
        connectDevice();
        LinkSocket *data = connectDataLink();
        RelayClient client(m_relay.get());
        QCOMPARE(client.dataLinks().size(), 1);

        std::vector<std::unique_ptr<RelayRequest>> requests;
        for (int i = 0; i < 3; ++i) {
            auto info = makeMessage(LinkMessage::FileInfo, {{"fullpath", QString("/host/%1").arg(i)}});
            requests.emplace_back(client.send(*info));
        }
        QVERIFY(m_device->waitForMessages(data, 3));
        for (int i = 0; i < 3; ++i) {
            const LinkMessage &request = *m_device->received[data][size_t(i)];
            QCOMPARE(request.type(), LinkMessage::FileInfo);
            // The reply echoes "fullpath" as "name" so each request can be matched to its own
            // answer.
            auto reply = LinkMessage::okReply(LinkMessage::FileInfo, {{"name", request.params().value("fullpath")}});
            m_device->send(data, *reply);
        }
        for (int i = 0; i < 3; ++i) {
            QVERIFY(requests[size_t(i)]->waitForFinished(10000));
            QVERIFY(requests[size_t(i)]->reply());
            QCOMPARE(requests[size_t(i)]->reply()->params().value("name").toString(), QString("/host/%1").arg(i));
            QCOMPARE(requests[size_t(i)]->link(), client.dataLinks().value(0));
        }
    }

    void largeReadReply()
    {
        connectDevice();
        LinkSocket *data = connectDataLink();
        RelayClient client(m_relay.get());
        std::unique_ptr<RelayRequest> request(
            client.send(*makeMessage(LinkMessage::FileRead, {{"ID", "1"}, {"maxReadSize", 2 * 1024 * 1024}})));
        QVERIFY(m_device->waitForMessages(data, 1));
        // A 2 MiB payload must come through whole in the reply's data.
        const QByteArray payload(2 * 1024 * 1024, 'k');
        m_device->send(data, *LinkMessage::readReply({{"pos", qint64(payload.size())}}, payload));
        QVERIFY(request->waitForFinished(10000));
        QVERIFY(request->reply());
        QVERIFY(request->reply()->data() == payload);
    }

    // A device stays silent on requests it cannot handle; the next reply shows it.
    void unansweredRequestFailsAtNextReply()
    {
        connectDevice();
        LinkSocket *data = connectDataLink();
        RelayClient client(m_relay.get());
        // Copy gets no answer. When the FilePos reply arrives with Copy still first in line, Copy
        // must finish without a reply and with an error, and the reply goes to the FilePos
        // request.
        std::unique_ptr<RelayRequest> ignored(client.send(*makeMessage(LinkMessage::Copy)));
        std::unique_ptr<RelayRequest> answered(client.send(*makeMessage(LinkMessage::FilePos, {{"ID", "7"}})));
        QVERIFY(m_device->waitForMessages(data, 2));
        m_device->send(data, *LinkMessage::okReply(LinkMessage::FilePos, {{"pos", qint64(3)}}));
        QVERIFY(answered->waitForFinished(10000));
        QVERIFY(answered->reply());
        QVERIFY(ignored->isFinished());
        QVERIFY(!ignored->reply());
        QVERIFY(!ignored->errorString().isEmpty());

        // A reply nobody asked for is dropped and harms nothing.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unexpected Rename"));
        m_device->send(data, *LinkMessage::okReply(LinkMessage::Rename, {}));
        std::unique_ptr<RelayRequest> next(client.send(*makeMessage(LinkMessage::Ping, {{"ping", 1}})));
        QVERIFY(m_device->waitForMessages(data, 3));
        // The "ping" value 2 differs from the request's 1, showing the reply came from the device.
        m_device->send(data, *LinkMessage::okReply(LinkMessage::PingReply, {{"ping", 2}}));
        QVERIFY(next->waitForFinished(10000));
        QVERIFY(next->reply());
        QCOMPARE(next->reply()->params().value("ping"), QVariant(2));
    }

    void requestsFailWhenLinkCloses()
    {
        connectDevice();
        LinkSocket *data = connectDataLink();
        RelayClient client(m_relay.get());
        std::unique_ptr<RelayRequest> request(client.send(*makeMessage(LinkMessage::FileInfo)));
        QVERIFY(m_device->waitForMessages(data, 1));
        // The device closes the data link while the request is still waiting.
        data->disconnectFromHost();
        QVERIFY(request->waitForFinished(10000));
        QVERIFY(!request->reply());
        QCOMPARE(request->errorString(), QStringLiteral("Data link closed"));
        QTRY_VERIFY(client.dataLinks().isEmpty());
    }

    void requestsThatCannotGo_data()
    {
        QTest::addColumn<bool>("withDevice");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("link");
        // Link -1 is used in the first two rows; 999 names no data link. With no device, with a
        // notice type, or with an unknown link, the request cannot be sent.
        QTest::newRow("no device") << false << int(LinkMessage::FileInfo) << -1;
        QTest::newRow("not a file request") << true << int(LinkMessage::UpdateShare) << -1;
        QTest::newRow("unknown link") << true << int(LinkMessage::FileInfo) << 999;
    }

    void requestsThatCannotGo()
    {
        QFETCH(bool, withDevice);
        QFETCH(int, type);
        QFETCH(int, link);
        if (withDevice) {
            connectDevice();
            connectDataLink();
        }
        RelayClient client(m_relay.get());
        std::unique_ptr<RelayRequest> request(
            client.send(*makeMessage(static_cast<LinkMessage::LinkMessageType>(type)), link));
        // The request is already finished when send returns.
        QVERIFY(request->isFinished());
        QVERIFY(!request->reply());
        QVERIFY(!request->errorString().isEmpty());
        QSignalSpy finished(request.get(), &RelayRequest::finished);
        // The finished signal still fires later from the event loop, so a caller that connects
        // after send returns still gets it.
        QVERIFY(finished.wait(10000)); // from the event loop, after the caller could connect
        // The blocking call form must fail the same way and leave an error text.
        QVERIFY(!client.call(*makeMessage(static_cast<LinkMessage::LinkMessageType>(type)), link));
        QVERIFY(!client.errorString().isEmpty());
    }

    void wholeFiles_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("window");
        // Chunks are 256 bytes. The empty and one-byte rows are edge cases. 1024 bytes is exactly
        // four chunks with three in flight, and 1000 bytes is three full chunks plus 232 bytes.
        QTest::newRow("empty") << 0 << 4;
        QTest::newRow("one byte") << 1 << 4;
        QTest::newRow("exact chunks") << 1024 << 3;
        QTest::newRow("partial last chunk") << 1000 << 2;
        QTest::newRow("one at a time") << 777 << 1;
    }

    void wholeFiles()
    {
        QFETCH(int, size);
        QFETCH(int, window);
        connectDevice();
        QHash<QString, QByteArray> files;
        // Two data links share one file hash and one open-file map, so chunks may go over either
        // link.
        m_device->serveFiles(connectDataLink(), &files);
        m_device->serveFiles(connectDataLink(), &files);
        RelayClient client(m_relay.get());
        // Each byte depends on its index, so a chunk written at the wrong offset changes the
        // content.
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char(i * 31 + 7);

        // The 256 is the chunk size that the rows' sizes are worked out from.
        QVERIFY2(client.writeFile("/host/f.bin", content, 256, window), qPrintable(client.errorString()));
        QCOMPARE(files.value("/host/f.bin"), content);
        QByteArray back;
        QVERIFY2(client.readFile("/host/f.bin", &back, 256, window), qPrintable(client.errorString()));
        QCOMPARE(back, content);
    }

    void missingFileReportsDeviceText()
    {
        connectDevice();
        QHash<QString, QByteArray> files;
        m_device->serveFiles(connectDataLink(), &files);
        RelayClient client(m_relay.get());
        // Set beforehand so the test shows that a failed read empties the buffer.
        QByteArray content("stale");
        QVERIFY(!client.readFile("/host/none", &content));
        // The device's error text reaches the client as it stands.
        QCOMPARE(client.errorString(), QStringLiteral("File doesn't exist /host/none"));
        QVERIFY(content.isEmpty());
    }

private:
    // Returns null unless the link connects and ConnectDataSockets arrives, so a non-null result
    // is a registered command link.
    LinkSocket *connectDevice()
    {
        LinkSocket *command = m_device->connectLink(m_port);
        if (!command || !m_device->waitForMessages(command, 1))
            return nullptr;
        return command;
    }

    LinkSocket *connectDataLink()
    {
        // The spy exists before the link connects. The count check covers a signal already emitted
        // while connectLink ran the event loop, which wait() alone would miss.
        QSignalSpy dataUp(m_relay.get(), &Relay::dataLinkConnected);
        LinkSocket *data = m_device->connectLink(m_port);
        if (!data || !(dataUp.count() > 0 || dataUp.wait(10000)))
            return nullptr;
        return data;
    }

    CertificateAuthority m_ca;
    QSslConfiguration m_relayConfig;
    QSslConfiguration m_deviceConfig;
    QString m_deviceOrigin;
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<FakeDevice> m_device;
    quint16 m_port = 0;
};

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
