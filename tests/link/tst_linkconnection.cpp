/*
 * Tests KestromLinkClient against a Relay listening on loopback and a RestService for the cloud's
 * REST side, all signed by one CertificateAuthority made in initTestCase. initTestCase provisions
 * a single profile by signing in as alice, and every later case reuses that profile folder. Before
 * each case, init builds a fresh TempTree, HostResource, Relay capped at three data links, and
 * client. After each case, cleanup tears them down, client first. Most cases call linkUp to reach
 * a fully linked state, then act as the relay through Relay, RelayClient and LinkMessage. They
 * check signals, DataLinkPool counters, relay notices and /proc/self entries, polling with
 * QTest::qWaitFor for up to LongWait milliseconds.
 */
#include "accountstore.h"
#include "certificateauthority.h"
#include "datalinkpool.h"
#include "hostresource.h"
#include "kestromlinkclient.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "relay.h"
#include "relayclient.h"
#include "relaydevice.h"
#include "relayrequest.h"
#include "restservice.h"
#include "servicehost.h"
#include "temptree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

// Name under which HostResource publishes its shares; remote paths below such as /testhost/docs
// start with it.
const QString Host = QStringLiteral("testhost");
// Upper bound in milliseconds for each wait; the case that starts 32 data links waits four times
// this.
constexpr int LongWait = 20000;

// Open descriptors of this process that point into `folder`.
int openFilesUnder(const QString &folder)
{
    // Linux only: each entry in /proc/self/fd is a symlink to what the descriptor refers to, so
    // its target is a file path for open files.
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    // System is added so that entries whose target is not a regular file are listed as well; only
    // targets whose text starts with the folder path are counted.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(folder))
            ++count;
    }
    return count;
}

// Deterministic pseudo-random bytes from an xorshift32 state (shifts 13, 17, 5), keeping the low
// byte of each step; the same size and seed give the same bytes.
QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Forcing the low bit keeps the state nonzero, which xorshift needs to keep producing values:
    // seeds 3, 7 and 11 are odd and stay as they are, while 0 would become 1.
    quint32 x = seed | 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// Comparing digests keeps a mismatch report to two 32-byte values instead of whole payloads.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Entries of a /proc/self folder: threads in "task", descriptors in "fd".
int procEntries(const char *folder)
{
    // Callers take differences between two counts, so only changes matter, not the absolute
    // numbers.
    return QDir(QStringLiteral("/proc/self/") + QLatin1String(folder))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// First argument of each emission, in the order they arrived; for PrivateKeyError that is the
// message text.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).toString());
    return result;
}

// Collects warnings while it lives and passes every message on.
class WarningCapture
{
public:
    // qInstallMessageHandler takes a plain function pointer with no context, so state lives in
    // statics and only one capture may be alive at a time.
    WarningCapture() { s_previous = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture()
    {
        // The previous handler goes back and the lines are emptied, so the next capture starts
        // with nothing.
        qInstallMessageHandler(s_previous);
        s_lines.clear();
    }
    // Substring match, case-sensitive.
    QStringList lines(const QString &containing) const { return s_lines.filter(containing); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Only warnings are recorded, but every message is forwarded to the previous handler so
        // test output is unchanged.
        if (type == QtWarningMsg)
            s_lines.append(message);
        s_previous(type, context, message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

// The stand-in cloud's REST service on loopback, with one account.
struct Cloud
{
    // accounts is declared before service, so it is constructed first and the service gets a valid
    // store; alice/secret is the sign-in initTestCase uses.
    explicit Cloud(const CertificateAuthority &ca) : service(ca, &accounts) { accounts.add("alice", "secret"); }

    AccountStore accounts;
    RestService service;
};

} // namespace

// Each private slot is a QtTest case; a slot ending in _data supplies rows to the case of the same
// name, which then runs once per row with init before and cleanup after.
class TestLinkConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dataLinksStartOneAfterAnother_data();
    void dataLinksStartOneAfterAnother();
    void connectingAgainRestartsTheLink();
    void manyDataLinksAskedGetTheCap();
    void malformedConnectDataSocketsChangesNothing_data();
    void malformedConnectDataSocketsChangesNothing();
    void filesServedEndToEnd();
    void commandMessagesForOthers_data();
    void commandMessagesForOthers();
    void disconnectAndConnectAgain();
    void shareChangesReachTheRelay();
    void shareTexts_data();
    void shareTexts();
    void unansweredPingDropsTheLink_data();
    void unansweredPingDropsTheLink();
    void answeredPingsKeepTheLink();
    void switchPortReconnects();
    void badCertificateIsReported();
    void relayDropMidTransferLeavesNothingBehind();
    void unprovisionedNodeAsksForLogin();
    void untrustedRelay_data();
    void untrustedRelay();
    void resetWhileLinked();

private:
    std::unique_ptr<KestromLinkClient> makeClient(const QString &profile, bool warningsOnly = false);
    // Connects and waits until the relay's maximum of data links has finished its handshakes.
    bool linkUp();
    // True once any recorded notice has this type and, unless key is empty, a param key whose text
    // equals value.
    bool waitForNotice(LinkMessage::LinkMessageType type, const QString &key, const QString &value);
    // True once the pool has neither workers nor threads left.
    bool waitUntilIdle();

    // Made once in initTestCase; signs the REST service, each relay and the node's provisioned
    // identity.
    CertificateAuthority m_ca;
    // Lives for the whole run, unlike the per-case members below.
    std::unique_ptr<Cloud> m_cloud;
    // Holds the identity that initTestCase provisions; every case reuses it except those that pass
    // their own folder.
    QTemporaryDir m_profile;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<Relay> m_relay;
    // Gets a raw pointer to m_host, so it must be destroyed before m_host.
    std::unique_ptr<KestromLinkClient> m_client;
};

void TestLinkConnection::initTestCase()
{
    // Redirects QStandardPaths to test locations so the run does not touch the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    ServiceHost::set(QStringLiteral("localhost"));
    m_ca = CertificateAuthority::create("Devcloud Test CA");
    QVERIFY(!m_ca.certificate().isNull());
    // The node trusts the service's CA for REST, as it would trust a public one.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the list, so the default configuration now accepts only
    // certificates issued by the test CA.
    trusting.setCaCertificates({m_ca.certificate()});
    QSslConfiguration::setDefaultConfiguration(trusting);
    m_cloud = std::make_unique<Cloud>(m_ca);
    // The service must be up before makeClient reads its port.
    QVERIFY(m_cloud->service.start());

    // One identity, provisioned the way a user's sign-in does it, serves every case.
    QVERIFY(m_profile.isValid());
    // A relay is needed only for makeClient's port here; it is dropped again once provisioning is
    // done.
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(m_ca));
    QVERIFY(m_relay->listen());
    m_tree = std::make_unique<TempTree>();
    m_host = std::make_unique<HostResource>(Host, m_tree->path(), m_tree->path());
    auto client = makeClient(m_profile.path());
    QSignalSpy connected(client.get(), &KestromLinkClient::linkConnected);
    // authRequested signs in over REST with the account Cloud created and stores the identity
    // under m_profile.
    QVERIFY(client->authRequested("alice", "secret"));
    // Signing in connects at once.
    QVERIFY(connected.wait(LongWait));
    // Only the client and relay go; m_tree and m_host stay until init replaces them, and the
    // profile files stay for all cases.
    client.reset();
    m_relay.reset();
}

void TestLinkConnection::init()
{
    // Replacing the pointer deletes any earlier tree, and cleanup already reset it.
    m_tree = std::make_unique<TempTree>();
    QVERIFY(m_tree->isValid());
    m_tree->addDir(QStringLiteral("docs"));
    m_tree->addDir(QStringLiteral("more"));
    m_tree->addDir(QStringLiteral("www"));
    m_tree->addDir(QStringLiteral("theme"));
    m_tree->addFile(QStringLiteral("docs/hello.txt"), "hello\n");
    // www and theme are passed to HostResource; docs is shared separately below.
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(m_ca));
    QVERIFY(m_relay->listen());
    // Three data links per link is what most cases below expect.
    m_relay->setMaxConnections(3);
    // The relay exists by now, so makeClient picks up its listening port.
    m_client = makeClient(m_profile.path());
    // Every case starts with docs shared, which share and listing checks rely on.
    m_client->AddLocalShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
}

void TestLinkConnection::cleanup()
{
    // The client goes first because it holds m_host's raw pointer; the relay goes before the host
    // and tree it served.
    m_client.reset();
    m_relay.reset();
    m_host.reset();
    m_tree.reset();
}

std::unique_ptr<KestromLinkClient> TestLinkConnection::makeClient(const QString &profile, bool warningsOnly)
{
    SystemConfig config;
    config.host = QStringLiteral("localhost");
    // Without a relay the port is 1; value(0) yields 0 instead of failing when the relay lists no
    // ports.
    config.port = m_relay ? m_relay->ports().value(0) : 1;
    config.restUrl = QStringLiteral("https://localhost/rest");
    // The REST port is the service's own, so the client reaches the loopback service under the
    // localhost name the CA's certificates use.
    config.restPort = m_cloud->service.port();
    config.profilePath = profile;
    config.treatSslErrorsAsWarnings = warningsOnly;
    // Relative paths; resetWhileLinked copies exactly these files into a new profile folder and
    // checks that the key there is deleted.
    config.caFile = QStringLiteral("ssl/rootCA.crt");
    config.certFile = QStringLiteral("ssl/user.crt");
    config.keyFile = QStringLiteral("ssl/user.key");
    auto client = std::make_unique<KestromLinkClient>(config, m_host.get());
    client->setRestTimeout(LongWait);
    return client;
}

bool TestLinkConnection::linkUp()
{
    // Connecting is asynchronous; both sides are then polled.
    m_client->ConnectToCloud();
    // Read from the relay so that a case that changed setMaxConnections before calling linkUp
    // waits for its own number.
    const int wanted = m_relay->maxConnections();
    // The relay's view is checked only once the client's pool reports every link connected,
    // because && short-circuits.
    return QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == wanted; }, LongWait) &&
           RelayClient(m_relay.get()).waitForDataLinks(wanted, LongWait);
}

bool TestLinkConnection::waitForNotice(LinkMessage::LinkMessageType type, const QString &key, const QString &value)
{
    return QTest::qWaitFor(
        [&] {
            // All recorded notices are scanned, not only new ones, so callers clear notices first
            // when an older match would mislead.
            for (const RelayNotice &notice : m_relay->notices()) {
                if (notice.type == type && (key.isEmpty() || notice.params.value(key).toString() == value))
                    return true;
            }
            return false;
        },
        LongWait);
}

bool TestLinkConnection::waitUntilIdle()
{
    DataLinkPool *pool = m_client->dataLinks();
    // A worker leaving the pool does not mean its thread has ended, so both counters must reach
    // zero.
    return QTest::qWaitFor([&] { return pool->workerCount() == 0 && pool->threadCount() == 0; }, LongWait);
}

void TestLinkConnection::dataLinksStartOneAfterAnother_data()
{
    QTest::addColumn<int>("maxConnections");
    // Rows for one data link and for three.
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
}

void TestLinkConnection::dataLinksStartOneAfterAnother()
{
    QFETCH(int, maxConnections);
    m_relay->setMaxConnections(maxConnections);
    // Each workerStarting carries, as its first argument, how many handshakes had finished when
    // that worker started.
    QSignalSpy starting(m_client->dataLinks(), &DataLinkPool::workerStarting);
    QSignalSpy connected(m_client.get(), &KestromLinkClient::linkConnected);
    QVERIFY(linkUp());
    QCOMPARE(connected.count(), 1);
    // 0 is the state seen while linked; cases below see 3 after a disconnect.
    QCOMPARE(m_client->linkState(), 0);
    // Each worker starts once every earlier one has finished its handshake.
    QList<int> handshakesBefore;
    for (const QList<QVariant> &arguments : qAsConst(starting))
        handshakesBefore.append(arguments.at(0).toInt());
    QList<int> expected;
    for (int i = 0; i < maxConnections; ++i)
        expected.append(i);
    // With three links the arguments must be 0, 1, 2: each worker starts only after all earlier
    // handshakes.
    QCOMPARE(handshakesBefore, expected);
    QCOMPARE(m_client->dataLinks()->workerCount(), maxConnections);
    // A pause to show that the relay holds exactly the expected number and that no extra link
    // arrives later.
    QTest::qWait(200);
    QCOMPARE(RelayClient(m_relay.get()).dataLinks().size(), maxConnections);
    // Connecting again while linked is a no-op.
    m_client->ConnectToCloud();
    QCOMPARE(m_client->dataLinks()->workerCount(), maxConnections);
}

void TestLinkConnection::connectingAgainRestartsTheLink()
{
    QSignalSpy connected(m_client.get(), &KestromLinkClient::linkConnected);
    // Two calls back to back, with no event processing between them.
    m_client->ConnectToCloud();
    m_client->ConnectToCloud();
    QVERIFY(QTest::qWaitFor([&] { return !m_relay->devices().isEmpty(); }, LongWait));
    // The signal may already have fired during the previous wait, so an existing count of one also
    // passes.
    QVERIFY(connected.wait(LongWait) || connected.count() == 1);
    QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 3; }, LongWait));
    // The two calls still give a single linkConnected.
    QCOMPARE(connected.count(), 1);
}

void TestLinkConnection::manyDataLinksAskedGetTheCap()
{
    // Baselines taken before any link starts, so the differences below count only what linking
    // added.
    const int threadsBefore = procEntries("task");
    const int descriptorsBefore = procEntries("fd");
    // The relay asks for far more links than the node allows; the node caps them at 32.
    m_relay->setMaxConnections(10000);
    m_client->ConnectToCloud();
    DataLinkPool *pool = m_client->dataLinks();
    const int cap = 32;
    // The longer wait allows for 32 handshakes that run one after another.
    QVERIFY(QTest::qWaitFor([&] { return pool->connectedCount() >= cap; }, 4 * LongWait));
    // Once the last link allowed is up, no further one is started.
    QCOMPARE(pool->connectedCount(), cap);
    QCOMPARE(pool->workerCount(), cap);
    QCOMPARE(pool->maxConnections(), cap);
    QVERIFY(RelayClient(m_relay.get()).waitForDataLinks(cap, LongWait));

    // Asking again and again adds nothing. Each request is answered with a share update
    // once handled; a link it had started would be in the pool by then.
    m_relay->clearNotices();
    LinkMessage again;
    again.setType(LinkMessage::ConnectDataSockets);
    again.setParams({{QStringLiteral("maxConnections"), 10000}});
    const int repeats = 50;
    // Fifty requests, each asking for 10000 links.
    for (int i = 0; i < repeats; ++i)
        QVERIFY(m_relay->device()->sendCommand(again));
    QVERIFY(QTest::qWaitFor(
        [&] {
            int updates = 0;
            for (const RelayNotice &notice : m_relay->notices())
                updates += notice.type == LinkMessage::UpdateShare ? 1 : 0;
            // One UpdateShare per request means every request has been handled.
            return updates >= repeats;
        },
        LongWait));
    QCOMPARE(pool->workerCount(), cap);
    QCOMPARE(pool->connectedCount(), cap);

    // One thread per data link; three descriptors per link in this process (the node's
    // end, its thread's event loop wake-up, and the relay's end); a little room besides.
    const int threads = procEntries("task") - threadsBefore;
    const int descriptors = procEntries("fd") - descriptorsBefore;
    QVERIFY2(threads <= cap + 8, qPrintable(QString::number(threads)));
    QVERIFY2(descriptors <= 3 * cap + 16, qPrintable(QString::number(descriptors)));

    // The links serve.
    RelayClient relayClient(m_relay.get());
    QByteArray content;
    // A file read through the relay proves the capped links still carry data.
    QVERIFY2(relayClient.readFile(QStringLiteral("/") + Host + QStringLiteral("/docs/hello.txt"), &content),
             qPrintable(relayClient.errorString()));
    QCOMPARE(content, QByteArray("hello\n"));
}

void TestLinkConnection::malformedConnectDataSocketsChangesNothing_data()
{
    QTest::addColumn<QVariantHash>("params");
    // One row lacks the key entirely; the other gives a value that is not a number.
    QTest::newRow("no maxConnections") << QVariantHash{};
    QTest::newRow("text") << QVariantHash{{QStringLiteral("maxConnections"), QStringLiteral("many")}};
}

void TestLinkConnection::malformedConnectDataSocketsChangesNothing()
{
    QFETCH(QVariantHash, params);
    QVERIFY(linkUp());
    QSignalSpy connected(m_client.get(), &KestromLinkClient::linkConnected);
    LinkMessage message;
    message.setType(LinkMessage::ConnectDataSockets);
    message.setParams(params);
    QVERIFY(m_relay->device()->sendCommand(message));
    // A ping after it comes back only once the message before it was handled.
    QSignalSpy starting(m_client->dataLinks(), &DataLinkPool::workerStarting);
    LinkMessage ping;
    ping.setType(LinkMessage::Ping);
    m_relay->clearNotices();
    QVERIFY(m_relay->device()->sendCommand(ping));
    // A fixed pause gives the node time to handle both messages before the counters are read.
    QTest::qWait(300);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(starting.count(), 0);
    // Still the three set in init: the bad value neither replaced the cap nor started workers.
    QCOMPARE(m_client->dataLinks()->workerCount(), 3);
    QCOMPARE(m_client->dataLinks()->maxConnections(), 3);
}

void TestLinkConnection::commandMessagesForOthers_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("warned");
    // Rows give each message type and whether the node logs a warning for it.
    QTest::newRow("file request") << int(LinkMessage::FileRead) << true;
    QTest::newRow("add share") << int(LinkMessage::AddShare) << true;
    QTest::newRow("update share") << int(LinkMessage::UpdateShare) << false;
    QTest::newRow("public link") << int(LinkMessage::GetPublicLink) << false;
    QTest::newRow("null") << int(LinkMessage::Null) << false;
}

void TestLinkConnection::commandMessagesForOthers()
{
    QFETCH(int, type);
    QFETCH(bool, warned);
    QVERIFY(linkUp());
    // The origin the node names is the relay's: its certificate's hash.
    const QSslCertificate relayCertificate = m_relay->device()->commandSocket()->localCertificate();
    // Hex MD5 of the relay certificate's PEM, 32 characters, which the warning names as the
    // sender.
    const QString origin =
        QString::fromLatin1(QCryptographicHash::hash(relayCertificate.toPem(), QCryptographicHash::Md5).toHex());
    // Installed after linkUp, so only warnings from this message are seen.
    WarningCapture warnings;
    LinkMessage message;
    message.setType(static_cast<LinkMessage::LinkMessageType>(type));
    QVERIFY(m_relay->device()->sendCommand(message));
    QTest::qWait(300);
    // Exact text the node logs, built from the type's name and the origin.
    const QStringList expected{QStringLiteral("KestromLinkClient: you sent it to wrong guy: ") +
                               LinkMessage::typeName(type) + QStringLiteral(" from ") + origin};
    // Either exactly this one line or no line at all, depending on the row.
    QCOMPARE(warnings.lines(QStringLiteral("wrong guy")), warned ? expected : QStringList());
    // Nothing else changes: the link stays up with all its workers.
    QCOMPARE(m_client->linkState(), 0);
    QCOMPARE(m_client->dataLinks()->connectedCount(), 3);
}

void TestLinkConnection::disconnectAndConnectAgain()
{
    QVERIFY(linkUp());
    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    m_client->DisconnectFromCloud();
    QVERIFY(disconnected.wait(LongWait));
    // 3 is the state after the link is dropped.
    QCOMPARE(m_client->linkState(), 3);
    QVERIFY(waitUntilIdle());
    // A share added while not linked is announced with the next link's first update only.
    m_relay->clearNotices();
    m_client->AddLocalShare(QStringLiteral("more"), m_tree->filePath(QStringLiteral("more")));
    // The relay must forget the old device first, or linkUp's relay-side wait could count stale
    // links.
    QVERIFY(QTest::qWaitFor([&] { return m_relay->devices().isEmpty(); }, LongWait));
    QVERIFY(linkUp());
    QVERIFY(waitForNotice(LinkMessage::UpdateShare, QStringLiteral("sharename"), Host));
    const RelayNotice update = m_relay->notices().constFirst();
    // The new share arrives in the full share list of the first update, not as an addfolder
    // change.
    QVERIFY(!update.params.contains(QStringLiteral("addfolder")));
    QVERIFY(update.attributes.contains(QStringLiteral("more")));
}

void TestLinkConnection::filesServedEndToEnd()
{
    QVERIFY(linkUp());
    RelayClient remote(m_relay.get());

    LinkMessage list;
    list.setType(LinkMessage::FileInfo);
    // Asks for the folder's entries as well as its own information.
    list.insertParam(QStringLiteral("fullpath"), QStringLiteral("/testhost/docs"));
    list.insertParam(QStringLiteral("children"), true);
    std::unique_ptr<LinkMessage> listing = remote.call(list);
    QVERIFY2(listing, qPrintable(remote.errorString()));
    QVERIFY(listing->attributes().contains(QStringLiteral("hello.txt")));

    // 3 * 524288 + 1234 = 1574098 bytes, so the read ends with a partial block after three full
    // ones.
    const QByteArray content = patternBytes(3 * 524288 + 1234, 7);
    m_tree->addFile(QStringLiteral("docs/big.bin"), content);
    QByteArray back;
    QVERIFY2(remote.readFile(QStringLiteral("/testhost/docs/big.bin"), &back), qPrintable(remote.errorString()));
    // Both sides are hashed; equal digests mean the bytes arrived in order and complete.
    QCOMPARE(sha256(back), sha256(content));

    // 700000 bytes written remotely are then read straight from disk.
    const QByteArray upload = patternBytes(700000, 11);
    QVERIFY2(remote.writeFile(QStringLiteral("/testhost/docs/up.bin"), upload), qPrintable(remote.errorString()));
    QCOMPARE(sha256(m_tree->read(QStringLiteral("docs/up.bin"))), sha256(upload));
}

void TestLinkConnection::shareChangesReachTheRelay()
{
    QVERIFY(linkUp());
    QVERIFY(waitForNotice(LinkMessage::UpdateShare, QStringLiteral("sharename"), Host));
    const RelayNotice first = m_relay->notices().constFirst();
    // The version text is compared literally.
    QCOMPARE(first.params.value(QStringLiteral("version")).toString(), QStringLiteral("2.1.5.1189"));
    QVERIFY(first.attributes.contains(QStringLiteral("docs")));
    QVERIFY(!first.params.contains(QStringLiteral("addfolder")));

    // From another thread, as the control channel or the window may call.
    const QString morePath = m_tree->filePath(QStringLiteral("more"));
    // The call runs on a plain thread and returns before join; the notice is then awaited on this
    // thread.
    std::thread adder([this, morePath] { m_client->AddLocalShare(QStringLiteral("more"), morePath); });
    adder.join();
    // An added share is announced as an addfolder change, unlike the first update.
    QVERIFY(waitForNotice(LinkMessage::UpdateShare, QStringLiteral("addfolder"), QStringLiteral("more")));
    QVERIFY(m_relay->notices().constLast().attributes.contains(QStringLiteral("more")));
    // The client's share table maps the name to the local path.
    QCOMPARE(m_client->shares().value(QStringLiteral("more")), morePath);

    std::thread remover([this] { m_client->RemoveLocalShare(QStringLiteral("docs")); });
    remover.join();
    QVERIFY(waitForNotice(LinkMessage::UpdateShare, QStringLiteral("removefolder"), QStringLiteral("docs")));
    // The removal update lists shares without docs.
    QVERIFY(!m_relay->notices().constLast().attributes.contains(QStringLiteral("docs")));

    // publicLinkAdded produces a GetPublicLink notice that carries the link text.
    m_client->publicLinkAdded(QStringLiteral("/testhost/more"), QStringLiteral("abc"), {{"writable", true}});
    QVERIFY(waitForNotice(LinkMessage::GetPublicLink, QStringLiteral("link"), QStringLiteral("abc")));

    // collectionChanged is reported to the relay with the remote path as collectionPath.
    m_client->collectionChanged(QStringLiteral("/testhost/more"), morePath);
    QVERIFY(waitForNotice(LinkMessage::CollectionChanged, QStringLiteral("collectionPath"),
                          QStringLiteral("/testhost/more")));
}

void TestLinkConnection::shareTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    // Rows give the text, with %1 standing for the tree root, the share name expected, and the
    // folder it should map to; an empty name means nothing is added.
    QTest::newRow("name and path") << "music:%1/more"
                                   << "music"
                                   << "more";
    QTest::newRow("path only") << "%1/more"
                               << "more"
                               << "more";
    // The trailing slash is dropped before the name is taken from the last path part.
    QTest::newRow("path with trailing slash") << "%1/more/"
                                              << "more"
                                              << "more";
    // docs already exists, so the share table must stay as it was, with docs still on its own
    // folder.
    QTest::newRow("existing name") << "docs:%1/more"
                                   << "docs"
                                   << "docs";
    // A path that does not exist adds no share.
    QTest::newRow("missing path") << "gone:%1/nothing"
                                  << ""
                                  << "";
    // A colon at index 1 still separates name from path here, giving the name X.
    QTest::newRow("colon at index 1") << "X:%1/more"
                                      << "X"
                                      << "more";
}

void TestLinkConnection::shareTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    const QHash<QString, QString> before = m_client->shares();
    // %1 becomes the tree root, so the paths exist on disk.
    m_client->AddShare(text.arg(m_tree->path()));
    QHash<QString, QString> expected = before;
    // Inserting the name with its folder; for existing name this rewrites docs with its old path,
    // so expected equals before.
    if (!name.isEmpty())
        expected.insert(name, m_tree->filePath(folder));
    QCOMPARE(m_client->shares(), expected);
    // The host opens a share only if it knows the name, so an empty name must yield no share.
    std::unique_ptr<CloudResource> share(m_host->openInstance({name}, QString(), false));
    QCOMPARE(bool(share), !name.isEmpty());
}

void TestLinkConnection::unansweredPingDropsTheLink_data()
{
    QTest::addColumn<int>("pingInterval");
    QTest::addColumn<int>("replyTimeout");
    // Rows vary the ping interval against the reply time-out, in milliseconds.
    QTest::newRow("reply time-out longer than the interval") << 100 << 300;
    // The default: the next ping is due just as the first one's time runs out.
    QTest::newRow("equal") << 200 << 200;
    QTest::newRow("reply time-out shorter") << 300 << 100;
}

void TestLinkConnection::unansweredPingDropsTheLink()
{
    QFETCH(int, pingInterval);
    QFETCH(int, replyTimeout);
    // The relay stays silent, so each ping the client sends goes unanswered.
    m_relay->setAnswerPings(false);
    m_client->setKeepAliveIntervals(pingInterval, replyTimeout);
    QVERIFY(linkUp());
    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    QVERIFY(disconnected.wait(LongWait));
    QCOMPARE(m_client->linkState(), 3);
    QVERIFY(waitUntilIdle());
    // The relay sees the device go as well.
    QVERIFY(QTest::qWaitFor([&] { return m_relay->devices().isEmpty(); }, LongWait));
}

void TestLinkConnection::answeredPingsKeepTheLink()
{
    // The client pings every 50 ms and waits up to 1000 ms for a reply.
    m_client->setKeepAliveIntervals(50, 1000);
    // The relay pings too, and drops a link that does not answer.
    m_relay->setPingInterval(50);
    // With 50 ms pings and a 500 ms time-out, the relay too must hear answers to keep the link.
    m_relay->setPingTimeout(500);
    QVERIFY(linkUp());
    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    // 1500 ms spans many intervals on both sides.
    QTest::qWait(1500);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(m_client->dataLinks()->connectedCount(), 3);
}

void TestLinkConnection::switchPortReconnects()
{
    QVERIFY(linkUp());
    // A second listen adds a port, reachable as ports().at(1).
    QVERIFY(m_relay->listen());
    const quint16 newPort = m_relay->ports().at(1);
    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    QSignalSpy connected(m_client.get(), &KestromLinkClient::linkConnected);
    // The relay tells the node's device to move to the new port.
    QVERIFY(m_relay->sendSwitchPort(m_relay->devices().constFirst(), newPort));
    QVERIFY(connected.wait(LongWait));
    // The move is one disconnect followed by one connect.
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(m_client->linkPort(), newPort);
    QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 3; }, LongWait));
    // The relay's end of the command link is now on the new port.
    QCOMPARE(m_relay->device()->commandSocket()->localPort(), newPort);
}

void TestLinkConnection::badCertificateIsReported()
{
    QVERIFY(linkUp());
    QSignalSpy errors(m_client.get(), &KestromLinkClient::PrivateKeyError);
    QVERIFY(m_relay->sendBadCertificate(m_relay->devices().constFirst()));
    QVERIFY(errors.wait(LongWait));
    // The exact text reported when the relay rejects the certificate.
    QCOMPARE(texts(errors), QStringList{QStringLiteral("Certificate declined by server")});
}

void TestLinkConnection::relayDropMidTransferLeavesNothingBehind()
{
    // 2 * 524288 = 1048576 bytes, two read blocks of maxReadSize.
    m_tree->addFile(QStringLiteral("docs/big.bin"), patternBytes(2 * 524288, 3));
    QVERIFY(linkUp());
    RelayClient remote(m_relay.get());
    LinkMessage open;
    open.setType(LinkMessage::FileOpen);
    open.insertParam(QStringLiteral("filePath"), QStringLiteral("/testhost/docs/big.bin"));
    open.insertParam(QStringLiteral("ID"), QStringLiteral("h1"));
    open.insertParam(QStringLiteral("read"), true);
    // Both requests go over the same data link, the first the relay reports.
    const int link = remote.dataLinks().constFirst();
    // The open registers handle h1, which leaves a descriptor into the tree open in this process.
    QVERIFY2(remote.call(open, link), qPrintable(remote.errorString()));
    QVERIFY(openFilesUnder(m_tree->path()) > 0);
    LinkMessage read;
    read.setType(LinkMessage::FileRead);
    read.insertParam(QStringLiteral("ID"), QStringLiteral("h1"));
    read.insertParam(QStringLiteral("pos"), 0);
    read.insertParam(QStringLiteral("maxReadSize"), 524288);
    // The read is sent but not awaited; pending stays alive until the end of the case.
    std::unique_ptr<RelayRequest> pending(remote.send(read, link));

    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    // The relay drops the command link while the read is under way.
    m_relay->device()->close();
    QVERIFY(disconnected.wait(LongWait));
    QVERIFY(waitUntilIdle());
    // Every descriptor into the tree has been closed after the drop.
    QCOMPARE(openFilesUnder(m_tree->path()), 0);
}

void TestLinkConnection::unprovisionedNodeAsksForLogin()
{
    // An empty profile has no identity.
    QTemporaryDir empty;
    auto client = makeClient(empty.path());
    QSignalSpy errors(client.get(), &KestromLinkClient::PrivateKeyError);
    QSignalSpy connectionErrors(client.get(), &KestromLinkClient::connectionError);
    client->ConnectToCloud();
    // Checked without waiting: the error is emitted during ConnectToCloud itself.
    QVERIFY(texts(errors).contains(QStringLiteral("Login is required")));
    QCOMPARE(client->linkState(), 3);
    QTest::qWait(100);
    // After the pause there is still no connection error, and the relay saw no device: no
    // connection was attempted.
    QCOMPARE(connectionErrors.count(), 0);
    QVERIFY(m_relay->devices().isEmpty());
}

void TestLinkConnection::untrustedRelay_data()
{
    QTest::addColumn<bool>("warningsOnly");
    QTest::addColumn<bool>("receiverIgnores");
    QTest::addColumn<bool>("links");
    // Rows set whether errors only warn, whether the sslError receiver sets ignore, and whether
    // links are expected to come up.
    QTest::newRow("refused") << false << false << false;
    QTest::newRow("receiver ignores") << false << true << true;
    QTest::newRow("warnings only") << true << false << true;
}

void TestLinkConnection::untrustedRelay()
{
    QFETCH(bool, warningsOnly);
    QFETCH(bool, receiverIgnores);
    QFETCH(bool, links);
    // A relay whose own certificate the node's CA did not issue, but which knows the node's.
    const CertificateAuthority other = CertificateAuthority::create("Other CA");
    QSslConfiguration configuration = Relay::tlsConfiguration(other);
    // The relay still trusts the test CA, so it accepts the node's own certificate and only the
    // node's check fails.
    configuration.setCaCertificates(configuration.caCertificates() << m_ca.certificate());
    m_relay = std::make_unique<Relay>(configuration);
    QVERIFY(m_relay->listen());
    m_client = makeClient(m_profile.path(), warningsOnly);
    QSignalSpy warnings(m_client.get(), &KestromLinkClient::sslWarning);
    QSignalSpy keyErrors(m_client.get(), &KestromLinkClient::PrivateKeyError);
    QSignalSpy connectionErrors(m_client.get(), &KestromLinkClient::connectionError);
    int sslErrors = 0;
    connect(m_client.get(), &KestromLinkClient::sslError, this,
            [&sslErrors, receiverIgnores](const QList<QSslError> &errors, bool &ignore) {
                sslErrors += errors.size();
                ignore = receiverIgnores;
            });
    const QString deviceId = m_client->deviceId();
    QVERIFY(!deviceId.isEmpty());

    m_client->ConnectToCloud();
    if (links) {
        QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 3; }, LongWait));
        QCOMPARE(m_client->deviceId(), deviceId);
    } else {
        QVERIFY(connectionErrors.wait(LongWait));
        // The node ends the handshake itself, reported as SslHandshakeFailedError.
        QCOMPARE(connectionErrors.constFirst().at(0).value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::SslHandshakeFailedError);
        // The node turned the relay down: its own identity is not at fault and stays.
        QVERIFY(keyErrors.isEmpty());
        QCOMPARE(m_client->deviceId(), deviceId);
        QVERIFY(m_relay->devices().isEmpty());
    }
    // sslWarning fires only when errors are treated as warnings.
    QCOMPARE(warnings.isEmpty(), !warningsOnly);
    // The sslError receiver runs only when errors are not treated as warnings.
    QCOMPARE(sslErrors == 0, warningsOnly);
}

void TestLinkConnection::resetWhileLinked()
{
    // A copy of the provisioned profile: the reset deletes the identity.
    QTemporaryDir profile;
    // The ssl folder must exist before files can be copied into it.
    QVERIFY(QDir().mkpath(profile.filePath(QStringLiteral("ssl"))));
    for (const QString &file : {QStringLiteral("device.id"), QStringLiteral("device.key"),
                                QStringLiteral("ssl/rootCA.crt"), QStringLiteral("ssl/user.crt"),
                                QStringLiteral("ssl/user.key")})
        QVERIFY(QFile::copy(QDir(m_profile.path()).filePath(file), profile.filePath(file)));
    // The client works on the copy, so m_profile keeps its identity for later cases.
    m_client = makeClient(profile.path());
    m_client->AddLocalShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
    QVERIFY(linkUp());
    RelayClient remote(m_relay.get());
    LinkMessage listing;
    listing.setType(LinkMessage::FileInfo);
    listing.insertParam(QStringLiteral("fullpath"), QStringLiteral("/testhost/docs"));
    listing.insertParam(QStringLiteral("children"), true);
    // The link ids are taken while the old identity is linked, for the checks after the reset.
    const QList<int> formerLinks = remote.dataLinks();
    QCOMPARE(formerLinks.size(), 3);
    // A listing on the first link works before the reset.
    QVERIFY2(remote.call(listing, formerLinks.first()), qPrintable(remote.errorString()));

    QSignalSpy disconnected(m_client.get(), &KestromLinkClient::linkDisconnected);
    QSignalSpy errors(m_client.get(), &KestromLinkClient::PrivateKeyError);
    // Checked without waiting: the reset disconnects and removes every worker before it returns.
    m_client->ResetDeviceId();
    // By the time the identity is gone, so is every link of it.
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(m_client->dataLinks()->workerCount(), 0);
    QCOMPARE(m_client->dataLinks()->connectedCount(), 0);
    // Threads may take longer to end, so only they are polled.
    QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->threadCount() == 0; }, LongWait));
    QVERIFY(m_client->deviceId().isEmpty());
    QVERIFY(!QFile::exists(profile.filePath(QStringLiteral("ssl/user.key"))));
    // Login is required is reported once the identity is gone.
    QCOMPARE(texts(errors), QStringList{QStringLiteral("Login is required")});

    // A request on a link of the old identity is never answered.
    for (int link : formerLinks) {
        // 3000 ms per link, so up to 9 s for the three links.
        std::unique_ptr<LinkMessage> reply = remote.call(listing, link, 3000);
        QVERIFY2(!reply, qPrintable(QString::number(link)));
    }
    // The relay drops the device as well.
    QVERIFY(QTest::qWaitFor([&] { return m_relay->devices().isEmpty(); }, LongWait));
}

// A QCoreApplication main: the tests need an event loop but no GUI.
QTEST_GUILESS_MAIN(TestLinkConnection)
#include "tst_linkconnection.moc"
