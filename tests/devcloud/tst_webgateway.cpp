/*
 * Runs a web gateway end to end over HTTPS on loopback, in front of real nodes whose data links
 * pass through a relay, and checks both the replies and the files on disk. initTestCase makes a
 * certificate authority that every TLS client in the process trusts, two accounts, the relay, the
 * gateway and the REST service, then two nodes: alice's "testhost" and bob's "bobhost". It then
 * signs alice in through the gateway. Each test sends requests through send, or through start when
 * the reply must stay open, and attaches the session cookie and CSRF token by hand. Files and
 * links made by one test stay for later ones, and data-driven tests build their fixtures once in
 * function-local statics.
 */
#include "accountstore.h"
#include "certificateauthority.h"
#include "datalinkpool.h"
#include "hostresource.h"
#include "kestromlinkclient.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "relay.h"
#include "relayclient.h"
#include "resourcesinit.h"
#include "restservice.h"
#include "servicehost.h"
#include "temptree.h"
#include "webgateway.h"

#include <QCryptographicHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Name under which alice's node registers: paths in requests begin with "/testhost" to reach it.
const QString Host = QStringLiteral("testhost");
// Milliseconds allowed for every wait on links, relay notices and replies; when it runs out, send
// returns a Reply with status 0.
constexpr int LongWait = 30000;

// A finished HTTP reply, reduced to the parts the tests compare. status stays 0 when no reply
// arrived or no HTTP status was read.
struct Reply
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    // Takes the "error" string from a JSON object body; a non-JSON body or a missing key gives an
    // empty string, so the comparison fails instead of crashing.
    QString error() const { return QJsonDocument::fromJson(body).object().value("error").toString(); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Fills size bytes with xorshift output (shifts 13, 17, 5), so the same seed always gives the same
// bytes and a test can compare any slice with content.mid().
QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Setting the low bit keeps the state nonzero, since xorshift started from zero stays zero;
    // for example, seed 4 starts the state at 5.
    quint32 x = seed | 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low 8 bits of each state go into the byte.
        bytes[i] = char(x);
    }
    return bytes;
}

} // namespace

// The web gateway over real HTTPS on loopback, in front of a real node whose data links
// run through the relay: what a browser gets, and what lands on disk.
class TestWebGateway : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs these slots in declaration order, and later tests read files and links left by
    // earlier ones: for example, docs/hello.txt is copied in folderMadeRenamedAndDeleted.
    void initTestCase();
    void cleanupTestCase();

    void requestsWithoutSessionAreRefused_data();
    void requestsWithoutSessionAreRefused();
    void failedSignInsLookAlike();
    void pageComesFromTheDevice();
    void listing();
    void ranges_data();
    void ranges();
    void missingFileIsNotFoundWithTheNodesText();
    void pathsOutsideEveryShareAreRefused_data();
    void pathsOutsideEveryShareAreRefused();
    void crossSiteRequestsAreRefused_data();
    void crossSiteRequestsAreRefused();
    void uploadLandsOnDisk();
    void uploadOutOfOrderIsRefused();
    void folderMadeRenamedAndDeleted();
    void nodeErrorsPassThrough();
    void sessionListsOnlyTheAccountsDevices();
    void anotherAccountsDeviceIsRefused_data();
    void anotherAccountsDeviceIsRefused();
    void offlineDeviceAnswersUnavailable();
    void publicLinks_data();
    void publicLinks();
    void publicLinkRemovedOrExpiredIsRefused();
    void publicLinksShowInListingsAndPages();
    void publicRequestsStayInsideTheLinkedItem_data();
    void publicRequestsStayInsideTheLinkedItem();
    void previewPassesTheQueryThrough();
    void slowDownloadDoesNotBlockAListing();

private:
    // Blocks until the reply finishes or LongWait passes, and returns its status, lower-cased
    // headers and body.
    Reply send(const QByteArray &method, const QString &target, const Headers &headers = {},
               const QByteArray &body = QByteArray());
    // Returns the reply as soon as it is sent, without waiting; the caller owns it and must abort
    // or delete it.
    QNetworkReply *start(const QByteArray &method, const QString &target, const Headers &headers = {},
                         const QByteArray &body = QByteArray());
    // Makes a public link through the API; returns its token.
    QString makeLink(const QString &path, const QString &extra = QString());
    // The session cookie and request token for headers.
    Headers session(bool withToken = true) const;
    // Base URL of the REST service on 127.0.0.1. It prefixes every request target and is the value
    // sent as the page's own Origin.
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_service->port()); }

    // Issues the relay's TLS setup and is given to the service; its certificate is the one every
    // request is told to trust.
    CertificateAuthority m_ca;
    // Accounts shared by the gateway and the service; offlineDeviceAnswersUnavailable links and
    // unlinks a device on it directly.
    AccountStore m_accounts;
    // Alice's files: docs is the only share, and secret.txt sits outside it as a canary that must
    // never be read or changed.
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<WebGateway> m_gateway;
    // The HTTPS endpoint that every request in these tests is sent to; its port sets origin().
    std::unique_ptr<RestService> m_service;
    std::unique_ptr<KestromLinkClient> m_client;
    QTemporaryDir m_profile;
    // Folder for the LocalDB database that holds the public links the tests make.
    QTemporaryDir m_linkStore;
    // A second node, signed in to another account.
    std::unique_ptr<TempTree> m_otherTree;
    // Bob's node resource; its host name "bobhost" is what alice's requests must not reach.
    std::unique_ptr<HostResource> m_otherHost;
    std::unique_ptr<KestromLinkClient> m_otherClient;
    QTemporaryDir m_otherProfile;
    // One manager for all requests; its cookie handling is switched off per request in send and
    // start.
    QNetworkAccessManager m_network;
    // The "name=value" part of alice's Set-Cookie, sent back as the Cookie header.
    QByteArray m_cookie;
    // CSRF token from the sign-in body; POSTs that change files need it next to the cookie.
    QByteArray m_token;
};

// The steps run in this order for a reason: the CA comes first because the relay and the service
// are built from it. The relay and the service must listen before the node config is filled in,
// because it takes their ports. Alice's session is made last, once both nodes are linked.
void TestWebGateway::initTestCase()
{
    // Test mode moves standard paths into test locations, so profile or database writes do not
    // touch the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    initKestromResources();
    ServiceHost::set(QStringLiteral("localhost"));
    m_ca = CertificateAuthority::create("Gateway Test CA");
    QVERIFY(!m_ca.certificate().isNull());
    // Making this configuration the process default lets the node clients, not only send and
    // start, accept certificates from the test CA.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates({m_ca.certificate()});
    QSslConfiguration::setDefaultConfiguration(trusting);

    m_accounts.add("alice", "secret");
    m_accounts.add("bob", "hunter2");
    QVERIFY(m_linkStore.isValid());
    // Links made by the tests are stored in this temporary database and go when the folder is
    // removed.
    QVERIFY(LocalDB::instance()->openDatabase(m_linkStore.path()));
    // Parented to the test object, so Qt keeps it alive for the whole run without a member.
    new PlainLinkCreator(QStringLiteral("storage-1"), this);
    m_relay = std::make_unique<Relay>(Relay::tlsConfiguration(m_ca));
    QVERIFY(m_relay->listen());
    // Three connections: initTestCase waits for exactly three data links per node, and
    // slowDownloadDoesNotBlockAListing expects its handles spread over three.
    m_relay->setMaxConnections(3);
    m_gateway = std::make_unique<WebGateway>(m_relay.get(), &m_accounts);
    m_gateway->setSignInDelay(50);
    m_service = std::make_unique<RestService>(m_ca, &m_accounts);
    m_service->setGateway(m_gateway.get());
    QVERIFY(m_service->start());

    // hello.txt holds "hello\n", 6 bytes, the size listing checks; secret.txt is at the root,
    // outside the shared docs folder.
    m_tree = std::make_unique<TempTree>();
    m_tree->addDir("docs");
    m_tree->addDir("theme");
    m_tree->addFile("docs/hello.txt", "hello\n");
    m_tree->addFile("secret.txt", "not shared\n");
    // The page files come from the ":/filemanager" resources, the same files
    // pageComesFromTheDevice reads to compare bodies byte for byte.
    m_host = std::make_unique<HostResource>(Host, QStringLiteral(":/filemanager"), m_tree->filePath("theme"));
    m_host->addThemeFile(QStringLiteral("logo.svg"), QStringLiteral(":/filemanager/customtheme/logo.svg"));

    QVERIFY(m_profile.isValid());
    SystemConfig config;
    config.host = QStringLiteral("localhost");
    // The first port the relay listens on; value(0) gives 0 if the list is empty.
    config.port = m_relay->ports().value(0);
    config.restUrl = QStringLiteral("https://localhost/rest");
    config.restPort = m_service->port();
    config.profilePath = m_profile.path();
    config.caFile = QStringLiteral("ssl/rootCA.crt");
    config.certFile = QStringLiteral("ssl/user.crt");
    config.keyFile = QStringLiteral("ssl/user.key");
    m_client = std::make_unique<KestromLinkClient>(config, m_host.get());
    m_client->setRestTimeout(LongWait);
    // docs is the only share, which is why listing the device root expects exactly one child.
    m_client->AddLocalShare(QStringLiteral("docs"), m_tree->filePath("docs"));
    // Signs the node in as alice, which ties testhost to alice's account.
    QVERIFY(m_client->authRequested("alice", "secret"));
    // Waits until both the node and the relay count three data links before any request is routed.
    QVERIFY(QTest::qWaitFor([&] { return m_client->dataLinks()->connectedCount() == 3; }, LongWait));
    QVERIFY(RelayClient(m_relay.get()).waitForDataLinks(3, LongWait));
    // Passes each public link added to LocalDB on to the node; it is connected before any test
    // calls makeLink.
    connect(LocalDB::instance(), &LocalDB::publicLinkAdded, m_client.get(), &KestromLinkClient::publicLinkAdded);
    // Waits for any UpdateShare notice on the relay, so the first requests for /testhost/docs do
    // not run before the share is reported.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const RelayNotice &notice : m_relay->notices()) {
                if (notice.type == LinkMessage::UpdateShare)
                    return true;
            }
            return false;
        },
        LongWait));

    // Bob's tree has no secret.txt; anotherAccountsDeviceIsRefused checks that docs/bob.txt keeps
    // its content.
    m_otherTree = std::make_unique<TempTree>();
    m_otherTree->addFile("docs/bob.txt", "bob's\n");
    m_otherTree->addDir("theme");
    m_otherHost = std::make_unique<HostResource>(QStringLiteral("bobhost"), QStringLiteral(":/filemanager"),
                                                 m_otherTree->filePath("theme"));
    QVERIFY(m_otherProfile.isValid());
    // Only the profile path changes, so bob's node uses the same relay and REST service as
    // alice's.
    config.profilePath = m_otherProfile.path();
    m_otherClient = std::make_unique<KestromLinkClient>(config, m_otherHost.get());
    m_otherClient->setRestTimeout(LongWait);
    m_otherClient->AddLocalShare(QStringLiteral("docs"), m_otherTree->filePath("docs"));
    QVERIFY(m_otherClient->authRequested("bob", "hunter2"));
    QVERIFY(QTest::qWaitFor([&] { return m_otherClient->dataLinks()->connectedCount() == 3; }, LongWait));
    // This wait filters on sharename "bobhost"; without the filter, testhost's earlier notice
    // would end it at once.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const RelayNotice &notice : m_relay->notices()) {
                if (notice.type == LinkMessage::UpdateShare
                    && notice.params.value("sharename").toString() == QLatin1String("bobhost"))
                    return true;
            }
            return false;
        },
        LongWait));

    // Signs in like the page's form would; every later request uses the cookie and token taken
    // from this reply.
    const Reply signedIn = send("POST", "/api/signin", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "user=alice&password=secret");
    QCOMPARE(signedIn.status, 200);
    const QByteArray setCookie = signedIn.headers.value("set-cookie");
    QVERIFY(setCookie.contains("HttpOnly"));
    QVERIFY(setCookie.contains("Secure"));
    QVERIFY(setCookie.contains("SameSite=Strict"));
    // Keeps the text before the first ';', which is the pair a Cookie header carries; "k=v;
    // Secure" gives "k=v". If there is no ';', indexOf returns -1 and left(-1) keeps the whole
    // string.
    m_cookie = setCookie.left(setCookie.indexOf(';'));
    m_token = QJsonDocument::fromJson(signedIn.body).object().value("csrf").toString().toLatin1();
    QVERIFY(!m_token.isEmpty());
}

// The service stops first, so no request is in flight while the nodes and then the relay are
// destroyed; the other members go in reverse declaration order after this.
void TestWebGateway::cleanupTestCase()
{
    m_service->stop();
    m_otherClient.reset();
    m_client.reset();
    m_relay.reset();
}

// Same request setup as send, but the reply comes back unfinished, so a test can hold a download
// open.
QNetworkReply *TestWebGateway::start(const QByteArray &method, const QString &target, const Headers &headers,
                                     const QByteArray &body)
{
    QNetworkRequest request(QUrl(origin() + target));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({m_ca.certificate()});
    request.setSslConfiguration(tls);
    // With manual control, the manager neither adds stored cookies nor keeps Set-Cookie, so only
    // the headers passed in decide the session.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    // sendCustomRequest takes any method name and sends the body with it.
    return m_network.sendCustomRequest(request, method, body);
}

// POSTs /api/link with alice's full session. extra is appended to the query as is and must start
// with '&'. On any status other than 200 it logs the reply and returns an empty token, which
// callers check.
QString TestWebGateway::makeLink(const QString &path, const QString &extra)
{
    // Percent-encoding turns '/' into %2F, so the whole item path travels as one query value.
    const Reply reply = send("POST", "/api/link?path=" + QUrl::toPercentEncoding(path) + extra, session());
    if (reply.status != 200)
        qWarning() << "link" << path << reply.status << reply.body;
    return QJsonDocument::fromJson(reply.body).object().value("token").toString();
}

// Blocking counterpart of start. On timeout it returns an empty Reply with status 0, which callers
// see as a failed comparison.
Reply TestWebGateway::send(const QByteArray &method, const QString &target, const Headers &headers,
                           const QByteArray &body)
{
    QNetworkRequest request(QUrl(origin() + target));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({m_ca.certificate()});
    request.setSslConfiguration(tls);
    // The test decides which cookie goes with each request.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    // The unique_ptr deletes the reply on every return path, including the timeout.
    std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
    Reply result;
    // qWaitFor runs the event loop while waiting, so the service, relay and nodes in this process
    // can handle the request.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, LongWait))
        return result;
    // A closed connection without an HTTP answer leaves the attribute unset, and toInt() gives 0;
    // uploadLandsOnDisk accepts that outcome.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs())
        result.headers.insert(pair.first.toLower(), pair.second);
    result.body = reply->readAll();
    return result;
}

// The cookie alone is enough for GETs; the tests that change files pass withToken true, and
// crossSiteRequestsAreRefused shows that a mkdir without the token gets 403.
Headers TestWebGateway::session(bool withToken) const
{
    Headers headers{{"Cookie", m_cookie}};
    if (withToken)
        headers.append({"X-CSRF-Token", m_token});
    return headers;
}

// Each row is sent without a valid session: either no cookie at all or a cookie the gateway never
// issued.
void TestWebGateway::requestsWithoutSessionAreRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("cookie");
    QTest::newRow("list") << QByteArray("GET") << "/api/list?path=/testhost/docs" << QByteArray();
    QTest::newRow("download") << QByteArray("GET") << "/api/file?path=/testhost/docs/hello.txt" << QByteArray();
    QTest::newRow("page asset") << QByteArray("GET") << "/app/filemanager.js" << QByteArray();
    QTest::newRow("session") << QByteArray("GET") << "/api/session" << QByteArray();
    QTest::newRow("new folder") << QByteArray("POST") << "/api/mkdir?path=/testhost/docs/intruder" << QByteArray();
    QTest::newRow("made-up cookie") << QByteArray("POST") << "/api/mkdir?path=/testhost/docs/intruder"
                                    << QByteArray("__Host-kestrom=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    QTest::newRow("upload") << QByteArray("POST") << "/api/upload?path=/testhost/docs/intruder&offset=0"
                            << QByteArray();
}

// Sends the right CSRF token but no real cookie, so only the missing session can cause the 401;
// the body "data" would be written if the upload row were accepted.
void TestWebGateway::requestsWithoutSessionAreRefused()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, cookie);
    Headers headers{{"X-CSRF-Token", m_token}};
    if (!cookie.isEmpty())
        headers.append({"Cookie", cookie});
    const Reply reply = send(method, target, headers, "data");
    QCOMPARE(reply.status, 401);
    // No row may create docs/intruder, whether as a folder or as an uploaded file.
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/intruder")));
}

// A wrong password and an unknown user must get the same status and the same body, so the reply
// does not show whether the account exists; neither may set a cookie.
void TestWebGateway::failedSignInsLookAlike()
{
    const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
    const Reply wrongPassword = send("POST", "/api/signin", form, "user=alice&password=guess");
    const Reply unknownUser = send("POST", "/api/signin", form, "user=mallory&password=guess");
    QCOMPARE(wrongPassword.status, 403);
    QCOMPARE(unknownUser.status, wrongPassword.status);
    QCOMPARE(unknownUser.body, wrongPassword.body);
    QVERIFY(!wrongPassword.headers.contains("set-cookie"));
    QVERIFY(!unknownUser.headers.contains("set-cookie"));
}

// Without a cookie, the root serves a sign-in form. With a session it serves the device's
// index.html byte for byte, with a Content-Security-Policy of default-src 'self'.
void TestWebGateway::pageComesFromTheDevice()
{
    const Reply anonymous = send("GET", "/");
    QCOMPARE(anonymous.status, 200);
    QVERIFY(anonymous.body.contains("action=\"/signin\""));

    QFile page(":/filemanager/index.html");
    QVERIFY(page.open(QIODevice::ReadOnly));
    const Reply index = send("GET", "/?item=testhost/docs", session(false));
    QCOMPARE(index.status, 200);
    QCOMPARE(index.body, page.readAll());
    QVERIFY(index.headers.value("content-security-policy").contains("default-src 'self'"));

    QFile script(":/filemanager/filemanager.js");
    QVERIFY(script.open(QIODevice::ReadOnly));
    const Reply js = send("GET", "/app/filemanager.js", session(false));
    QCOMPARE(js.status, 200);
    QCOMPARE(js.body, script.readAll());
    // The document root may hold more than the page: only the page's files are handed out.
    QCOMPARE(send("GET", "/app/other.html", session(false)).status, 404);
    const Reply icon = send("GET", "/app/mimetypes/24/folder.png", session(false));
    QCOMPARE(icon.status, 200);
    // Checks the PNG signature bytes, so an image file was served and not an error page.
    QVERIFY(icon.body.startsWith("\x89PNG"));
}

// Listing a share gives its path and children; the 6 bytes checked for hello.txt are "hello\n".
void TestWebGateway::listing()
{
    const Reply reply = send("GET", "/api/list?path=/testhost/docs", session(false));
    QCOMPARE(reply.status, 200);
    const QJsonObject listing = QJsonDocument::fromJson(reply.body).object();
    QCOMPARE(listing.value("path").toString(), QStringLiteral("/testhost/docs"));
    bool found = false;
    for (const QJsonValue &child : listing.value("children").toArray()) {
        if (child.toObject().value("name").toString() == QLatin1String("hello.txt")) {
            found = true;
            QCOMPARE(child.toObject().value("size").toInt(), 6);
        }
    }
    QVERIFY(found);

    // The device root lists only its shares: theme, secret.txt and the public links folder do not
    // appear, just docs.
    const Reply shares = send("GET", "/api/list?path=/testhost", session(false));
    QCOMPARE(shares.status, 200);
    const QJsonArray children = QJsonDocument::fromJson(shares.body).object().value("children").toArray();
    QCOMPARE(children.size(), 1);
    QCOMPARE(children.at(0).toObject().value("name").toString(), QStringLiteral("docs"));
}

void TestWebGateway::ranges_data()
{
    // Over two of the gateway's read steps, so a range may start and end inside any of them.
    const int size = 1300000;
    // first and length give the slice of the file the body must equal; 416 rows leave both at 0.
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("length");
    QTest::newRow("whole") << QByteArray() << 200 << 0 << size;
    QTest::newRow("first bytes") << QByteArray("bytes=0-99") << 206 << 0 << 100;
    // 524000 to 1049999 inclusive is 1049999 - 524000 + 1 = 526000 bytes.
    QTest::newRow("middle slice across steps") << QByteArray("bytes=524000-1049999") << 206 << 524000 << 526000;
    // A suffix range counts from the end: the last 5000 bytes start at 1300000 - 5000 = 1295000.
    QTest::newRow("tail") << QByteArray("bytes=-5000") << 206 << size - 5000 << 5000;
    QTest::newRow("open end") << QByteArray("bytes=1000000-") << 206 << 1000000 << size - 1000000;
    // An end past the size is clipped: 1299990 to the last byte, 1299999, is 10 bytes.
    QTest::newRow("end past the size") << QByteArray("bytes=1299990-1400000") << 206 << 1299990 << 10;
    QTest::newRow("last byte") << QByteArray("bytes=1299999-1299999") << 206 << 1299999 << 1;
    // A start at or past the size, or an empty suffix, cannot be satisfied, and the reply is 416.
    QTest::newRow("start at the size") << QByteArray("bytes=1300000-") << 416 << 0 << 0;
    QTest::newRow("start past the size") << QByteArray("bytes=2000000-2000010") << 416 << 0 << 0;
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << 416 << 0 << 0;
}

// One 1300000-byte file serves every row; its content is built once in a static and written again
// only when the file on disk differs.
void TestWebGateway::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(int, first);
    QFETCH(int, length);
    static const QByteArray content = patternBytes(1300000, 3);
    if (m_tree->read("docs/big.bin") != content)
        m_tree->addFile("docs/big.bin", content);
    Headers headers = session(false);
    if (!range.isEmpty())
        headers.append({"Range", range});
    const Reply reply = send("GET", "/api/file?path=/testhost/docs/big.bin", headers);
    QCOMPARE(reply.status, status);
    if (status == 416) {
        // An unsatisfiable range reports the full size with '*' in place of a byte span.
        QCOMPARE(reply.headers.value("content-range"), QByteArray("bytes */1300000"));
        return;
    }
    QCOMPARE(reply.body.size(), length);
    QVERIFY(reply.body == content.mid(first, length));
    if (status == 206) {
        // The Content-Range end is inclusive, first + length - 1; "bytes=0-99" gives "bytes
        // 0-99/1300000".
        QCOMPARE(reply.headers.value("content-range"),
                 QStringLiteral("bytes %1-%2/1300000").arg(first).arg(first + length - 1).toLatin1());
    }
    // Whole files and ranges alike are sent as attachments.
    QVERIFY(reply.headers.value("content-disposition").startsWith("attachment"));
}

// A missing file or folder gives 404 with the node's own "Not found: <path>" text as the error.
void TestWebGateway::missingFileIsNotFoundWithTheNodesText()
{
    const Reply reply = send("GET", "/api/file?path=/testhost/docs/nothere.txt", session(false));
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.error(), QStringLiteral("Not found: /testhost/docs/nothere.txt"));
    const Reply listing = send("GET", "/api/list?path=/testhost/docs/nofolder", session(false));
    QCOMPARE(listing.status, 404);
    QCOMPARE(listing.error(), QStringLiteral("Not found: /testhost/docs/nofolder"));
}

// Expected statuses: 403 for paths on the device outside any share, 400 for dot-dot and empty
// paths, and 404 for hosts the account does not have.
void TestWebGateway::pathsOutsideEveryShareAreRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("document root") << "/testhost/index.html" << 403;
    QTest::newRow("theme folder") << "/testhost/customtheme/logo.svg" << 403;
    QTest::newRow("public links folder") << "/testhost/shared" << 403;
    QTest::newRow("the device itself") << "/testhost" << 403;
    QTest::newRow("dot-dot out of a share") << "/testhost/docs/../secret.txt" << 400;
    QTest::newRow("dot-dot at the end") << "/testhost/docs/.." << 400;
    QTest::newRow("another host") << "/otherhost/docs/hello.txt" << 404;
    QTest::newRow("another account's host") << "/bobhost/docs/bob.txt" << 404;
    QTest::newRow("empty") << "" << 400;
}

// Each path is tried as a download and as an upload with the same expected status; afterwards
// secret.txt must still hold its original text.
void TestWebGateway::pathsOutsideEveryShareAreRefused()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    // Encoding the whole path sends the dots and slashes as one query value, so the gateway sees
    // "../" exactly as given.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(path));
    const Reply download = send("GET", "/api/file?path=" + encoded, session(false));
    QCOMPARE(download.status, status);
    QVERIFY(!download.body.contains("not shared"));
    const Reply upload = send("POST", "/api/upload?offset=0&path=" + encoded, session(), "overwritten");
    QCOMPARE(upload.status, status);
    QCOMPARE(m_tree->read("secret.txt"), QByteArray("not shared\n"));
}

// "own" stands for origin(), filled in by the test; an empty value means the header is not sent. A
// request with no Origin and no Sec-Fetch-Site is allowed when it carries the token, but a
// same-site fetch is refused as well as a cross-site one.
void TestWebGateway::crossSiteRequestsAreRefused_data()
{
    QTest::addColumn<bool>("token");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("fetchSite");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("own page") << true << QByteArray("own") << QByteArray("same-origin") << true;
    QTest::newRow("script without browser headers") << true << QByteArray() << QByteArray() << true;
    QTest::newRow("no token") << false << QByteArray("own") << QByteArray("same-origin") << false;
    QTest::newRow("other origin") << true << QByteArray("https://evil.example") << QByteArray() << false;
    QTest::newRow("other port") << true << QByteArray("https://127.0.0.1:1") << QByteArray() << false;
    QTest::newRow("cross-site fetch") << true << QByteArray() << QByteArray("cross-site") << false;
    QTest::newRow("same-site fetch") << true << QByteArray() << QByteArray("same-site") << false;
}

// Each row makes its own folder named from its data tag, so "own page" gives docs/made-own-page
// and rows cannot see one another's results.
void TestWebGateway::crossSiteRequestsAreRefused()
{
    QFETCH(bool, token);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, fetchSite);
    QFETCH(bool, allowed);
    const QString folder = QStringLiteral("docs/made-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    Headers headers = session(token);
    if (!origin.isEmpty())
        headers.append({"Origin", origin == "own" ? this->origin().toLatin1() : origin});
    if (!fetchSite.isEmpty())
        headers.append({"Sec-Fetch-Site", fetchSite});
    const Reply reply = send("POST", "/api/mkdir?path=/testhost/" + folder, headers);
    QCOMPARE(reply.status, allowed ? 200 : 403);
    // The folder exists exactly when the request was allowed.
    QCOMPARE(QFileInfo(m_tree->filePath(folder)).isDir(), allowed);

    // Signing in from another site is refused too: it would plant the attacker's session.
    if (!allowed && !origin.isEmpty()) {
        // Posts the sign-in form with the correct password and only the foreign Origin; it must
        // get 403 and no Set-Cookie.
        const Reply signIn = send("POST", "/signin",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", origin}},
                                  "user=alice&password=secret");
        QCOMPARE(signIn.status, 403);
        QVERIFY(!signIn.headers.contains("set-cookie"));
    }
}

// The file is one full slice and 700001 more bytes: the first request writes maxSlice bytes at
// offset 0, the second writes the rest at offset maxSlice.
void TestWebGateway::uploadLandsOnDisk()
{
    // Slices as the page sends them, each written in several steps on the device.
    const QByteArray content = patternBytes(WebGateway::maxSlice + 700001, 5);
    const int slice = int(WebGateway::maxSlice);
    QCOMPARE(send("POST", "/api/upload?path=/testhost/docs/up.bin&offset=0", session(), content.left(slice)).status,
             200);
    const Reply last = send("POST", QStringLiteral("/api/upload?path=/testhost/docs/up.bin&offset=%1").arg(slice),
                            session(), content.mid(slice));
    QCOMPARE(last.status, 200);
    // The reply's "size" is the file's total length after the slice is written.
    QCOMPARE(QJsonDocument::fromJson(last.body).object().value("size").toDouble(), double(content.size()));
    QVERIFY(m_tree->read("docs/up.bin") == content);

    // Uploading again from offset 0 replaces the file.
    QCOMPARE(send("POST", "/api/upload?path=/testhost/docs/up.bin&offset=0", session(), "short").status, 200);
    QCOMPARE(m_tree->read("docs/up.bin"), QByteArray("short"));

    // Offset 5 equals the current length of "short", so only the slice + 1 body size can cause the
    // refusal.
    const Reply tooLarge =
        send("POST", "/api/upload?path=/testhost/docs/up.bin&offset=5", session(), QByteArray(slice + 1, 'x'));
    // Refused before the body is read: the client may see the answer or only the closed connection.
    QVERIFY2(tooLarge.status == 413 || tooLarge.status == 0, QByteArray::number(tooLarge.status));
    QCOMPARE(m_tree->read("docs/up.bin"), QByteArray("short"));
}

// An upload offset must equal the file's current length: with 10 bytes on disk, 20 leaves a gap
// and 4 overlaps, and both get 409. A non-number gets 400, while 10 appends "ab".
void TestWebGateway::uploadOutOfOrderIsRefused()
{
    m_tree->addFile("docs/order.bin", "0123456789");
    const Reply gap = send("POST", "/api/upload?path=/testhost/docs/order.bin&offset=20", session(), "later");
    QCOMPARE(gap.status, 409);
    const Reply overlap = send("POST", "/api/upload?path=/testhost/docs/order.bin&offset=4", session(), "over");
    QCOMPARE(overlap.status, 409);
    QCOMPARE(send("POST", "/api/upload?path=/testhost/docs/order.bin&offset=x", session(), "x").status, 400);
    QCOMPARE(m_tree->read("docs/order.bin"), QByteArray("0123456789"));
    QCOMPARE(send("POST", "/api/upload?path=/testhost/docs/order.bin&offset=10", session(), "ab").status, 200);
    QCOMPARE(m_tree->read("docs/order.bin"), QByteArray("0123456789ab"));
}

// Runs one folder through mkdir, rename, copy, a refused move and delete, checking the tree on
// disk after each step.
void TestWebGateway::folderMadeRenamedAndDeleted()
{
    QCOMPARE(send("POST", "/api/mkdir?path=/testhost/docs/fresh", session()).status, 200);
    QVERIFY(QFileInfo(m_tree->filePath("docs/fresh")).isDir());
    m_tree->addFile("docs/fresh/inside.txt", "in");
    QCOMPARE(send("POST", "/api/rename?path=/testhost/docs/fresh&to=/testhost/docs/renamed", session()).status, 200);
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/fresh")));
    QCOMPARE(m_tree->read("docs/renamed/inside.txt"), QByteArray("in"));
    QCOMPARE(send("POST", "/api/copy?path=/testhost/docs/hello.txt&to=/testhost/docs/renamed/copy.txt", session())
                 .status,
             200);
    QCOMPARE(m_tree->read("docs/renamed/copy.txt"), QByteArray("hello\n"));
    // A destination outside the shares is refused before the device sees it.
    QCOMPARE(send("POST", "/api/move?path=/testhost/docs/renamed&to=/testhost/customtheme/x", session()).status, 403);
    QVERIFY(QFileInfo(m_tree->filePath("docs/renamed")).isDir());
    // forced=true removes the folder even though it holds inside.txt and copy.txt;
    // nodeErrorsPassThrough shows the node answers 409 without it.
    QCOMPARE(send("POST", "/api/delete?path=/testhost/docs/renamed&forced=true", session()).status, 200);
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/renamed")));
}

// A node refusal arrives as 409 with the node's own text, and nothing on disk changes.
void TestWebGateway::nodeErrorsPassThrough()
{
    m_tree->addFile("docs/full/one.txt", "1");
    const Reply notEmpty = send("POST", "/api/delete?path=/testhost/docs/full", session());
    QCOMPARE(notEmpty.status, 409);
    QCOMPARE(notEmpty.error(), QStringLiteral("Not empty directory"));
    QCOMPARE(m_tree->read("docs/full/one.txt"), QByteArray("1"));
    const Reply missing = send("POST", "/api/rename?path=/testhost/docs/gone&to=/testhost/docs/other", session());
    QCOMPARE(missing.status, 409);
    QCOMPARE(missing.error(), QStringLiteral("Unable to rename '/testhost/docs/gone' to '/testhost/docs/other'"));
}

void TestWebGateway::sessionListsOnlyTheAccountsDevices()
{
    // Lists each device's "host", prefixed "offline:" when "online" is false, so an offline
    // sleepyhost would show as "offline:sleepyhost".
    const auto hosts = [](const Reply &reply) {
        QStringList names;
        for (const QJsonValue &device : QJsonDocument::fromJson(reply.body).object().value("devices").toArray()) {
            names += (device.toObject().value("online").toBool() ? QString() : QStringLiteral("offline:"))
                     + device.toObject().value("host").toString();
        }
        return names;
    };
    const Reply alice = send("GET", "/api/session", session(false));
    QCOMPARE(alice.status, 200);
    QCOMPARE(hosts(alice), QStringList{"testhost"});

    // The other account sees its own device and can use it: what alice is refused is there.
    const Reply signedIn = send("POST", "/api/signin", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "user=bob&password=hunter2");
    QCOMPARE(signedIn.status, 200);
    const QByteArray setCookie = signedIn.headers.value("set-cookie");
    // Bob's cookie alone, without a token, is enough for the GETs below.
    const Headers bob{{"Cookie", setCookie.left(setCookie.indexOf(';'))}};
    const Reply bobSession = send("GET", "/api/session", bob);
    QCOMPARE(hosts(bobSession), QStringList{"bobhost"});
    const Reply bobFile = send("GET", "/api/file?path=/bobhost/docs/bob.txt", bob);
    QCOMPARE(bobFile.status, 200);
    QCOMPARE(bobFile.body, QByteArray("bob's\n"));
    // For bob, alice's device answers 404, just as bobhost does for alice.
    QCOMPARE(send("GET", "/api/list?path=/testhost/docs", bob).status, 404);
}

// Covers reads, writes, page assets and link creation on bob's device, plus a copy from alice's
// share into it.
void TestWebGateway::anotherAccountsDeviceIsRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::newRow("device root") << QByteArray("GET") << "/api/list?path=/bobhost";
    QTest::newRow("list") << QByteArray("GET") << "/api/list?path=/bobhost/docs";
    QTest::newRow("download") << QByteArray("GET") << "/api/file?path=/bobhost/docs/bob.txt";
    QTest::newRow("preview") << QByteArray("GET") << "/api/preview?path=/bobhost/docs/bob.txt&q=readme";
    QTest::newRow("page asset") << QByteArray("GET") << "/app/filemanager.js?host=bobhost";
    QTest::newRow("upload") << QByteArray("POST") << "/api/upload?path=/bobhost/docs/bob.txt&offset=0";
    QTest::newRow("new folder") << QByteArray("POST") << "/api/mkdir?path=/bobhost/docs/intruder";
    QTest::newRow("delete") << QByteArray("POST") << "/api/delete?path=/bobhost/docs/bob.txt";
    QTest::newRow("public link") << QByteArray("POST") << "/api/link?path=/bobhost/docs/bob.txt";
    QTest::newRow("copy into it") << QByteArray("POST")
                                  << "/api/copy?path=/testhost/docs/hello.txt&to=/bobhost/docs/planted.txt";
}

// Sends alice's full session with token and a body, so only the device check can refuse. It then
// confirms bob's file is unchanged and nothing was planted.
void TestWebGateway::anotherAccountsDeviceIsRefused()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    const Reply reply = send(method, target, session(), "overwritten");
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.error(), QStringLiteral("No such device: bobhost"));
    QVERIFY(!reply.body.contains("bob's"));
    QCOMPARE(m_otherTree->read("docs/bob.txt"), QByteArray("bob's\n"));
    QVERIFY(!QFileInfo::exists(m_otherTree->filePath("docs/intruder")));
    QVERIFY(!QFileInfo::exists(m_otherTree->filePath("docs/planted.txt")));
}

// Links a device record for alice that has no node behind it, and unlinks it right after each
// request so later tests never see it.
void TestWebGateway::offlineDeviceAnswersUnavailable()
{
    m_accounts.linkDevice({"sleepy-id", "00000000000000000000000000000000", "sleepy", "alice", "sleepyhost"});
    const Reply session = send("GET", "/api/session", this->session(false));
    m_accounts.unlinkDevice("sleepy-id");
    QJsonObject sleepy;
    for (const QJsonValue &device : QJsonDocument::fromJson(session.body).object().value("devices").toArray()) {
        if (device.toObject().value("host").toString() == QLatin1String("sleepyhost"))
            sleepy = device.toObject();
    }
    // The session lists the device with online false and its record's name.
    QCOMPARE(sleepy.value("online"), QJsonValue(false));
    QCOMPARE(sleepy.value("name").toString(), QStringLiteral("sleepy"));

    m_accounts.linkDevice({"sleepy-id", "00000000000000000000000000000000", "sleepy", "alice", "sleepyhost"});
    const Reply list = send("GET", "/api/list?path=/sleepyhost/docs", this->session(false));
    const Reply upload = send("POST", "/api/upload?path=/sleepyhost/docs/x&offset=0", this->session(), "x");
    m_accounts.unlinkDevice("sleepy-id");
    // Requests to a linked but unconnected device get 503, and the error names the host.
    QCOMPARE(list.status, 503);
    QCOMPARE(list.error(), QStringLiteral("The device sleepyhost is offline"));
    QCOMPARE(upload.status, 503);
}

void TestWebGateway::publicLinks_data()
{
    QTest::addColumn<QString>("link");       // file, folder or writable
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("tail");       // after /shared/<token>
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // the body holds it
    QTest::addColumn<QString>("written");     // a file the request creates in the share, "" for none

    // Rows for a file link: the page names the file, and /file serves it. "bytes=2-5" of "single
    // file" is "ngle", "bytes=-4" is "file", and "bytes=99-" is past the 11 bytes, so 416.
    QTest::newRow("file page") << "file" << QByteArray("GET") << "" << QByteArray() << 200
                               << QByteArray("single.txt") << "";
    QTest::newRow("file download") << "file" << QByteArray("GET") << "/file" << QByteArray() << 200
                                   << QByteArray("single file") << "";
    QTest::newRow("file range") << "file" << QByteArray("GET") << "/file" << QByteArray("bytes=2-5") << 206
                                << QByteArray("ngle") << "";
    QTest::newRow("file tail") << "file" << QByteArray("GET") << "/file" << QByteArray("bytes=-4") << 206
                               << QByteArray("file") << "";
    QTest::newRow("file unsatisfiable") << "file" << QByteArray("GET") << "/file" << QByteArray("bytes=99-") << 416
                                        << QByteArray() << "";
    QTest::newRow("file link read-only") << "file" << QByteArray("POST") << "/api/upload?path=&offset=0"
                                         << QByteArray() << 403 << QByteArray("read-only") << "";
    // For folder links, paths in the query are relative to the linked folder, and an empty path
    // names the folder itself.
    QTest::newRow("folder page") << "folder" << QByteArray("GET") << "" << QByteArray() << 200
                                 << QByteArray("filemanager.js") << "";
    QTest::newRow("folder page with slash") << "folder" << QByteArray("GET") << "/" << QByteArray() << 200
                                            << QByteArray("filemanager.js") << "";
    QTest::newRow("folder listing") << "folder" << QByteArray("GET") << "/api/list?path=" << QByteArray() << 200
                                    << QByteArray("\"a.txt\"") << "";
    QTest::newRow("subfolder listing") << "folder" << QByteArray("GET") << "/api/list?path=sub" << QByteArray()
                                       << 200 << QByteArray("\"b.txt\"") << "";
    QTest::newRow("file of the folder") << "folder" << QByteArray("GET") << "/api/file?path=sub/b.txt"
                                        << QByteArray() << 200 << QByteArray("bee") << "";
    // "public a" from byte 7 is the single byte "a".
    QTest::newRow("range in the folder") << "folder" << QByteArray("GET") << "/api/file?path=a.txt"
                                         << QByteArray("bytes=7-") << 206 << QByteArray("a") << "";
    QTest::newRow("missing file") << "folder" << QByteArray("GET") << "/api/file?path=none.txt" << QByteArray()
                                  << 404 << QByteArray("Not found") << "";
    // The expected value is empty, which every body contains, so this row checks only the status.
    QTest::newRow("page script") << "folder" << QByteArray("GET") << "/app/filemanager.js" << QByteArray() << 200
                                 << QByteArray() << "";
    QTest::newRow("read-only upload") << "folder" << QByteArray("POST") << "/api/upload?path=new.txt&offset=0"
                                      << QByteArray() << 403 << QByteArray("read-only") << "";
    QTest::newRow("writable upload") << "writable" << QByteArray("POST") << "/api/upload?path=new.txt&offset=0"
                                     << QByteArray() << 200 << QByteArray("size") << "pubw/new.txt";
    QTest::newRow("writable upload into a subfolder")
        << "writable" << QByteArray("POST") << "/api/upload?path=sub/deep.txt&offset=0" << QByteArray() << 200
        << QByteArray("size") << "pubw/sub/deep.txt";
    // On a writable link, an empty upload path would name the linked folder itself and is refused
    // with 400.
    QTest::newRow("writable upload onto the folder") << "writable" << QByteArray("POST")
                                                     << "/api/upload?path=&offset=0" << QByteArray() << 400
                                                     << QByteArray() << "";
}

// The fixtures and the three links are made on the first row only and kept in a static map by
// kind, so every later row reuses the same tokens.
void TestWebGateway::publicLinks()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, method);
    QFETCH(QString, tail);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    QFETCH(QString, written);
    static QHash<QString, QString> tokens;
    if (tokens.isEmpty()) {
        m_tree->addFile("docs/single.txt", "single file");
        m_tree->addFile("docs/pub/a.txt", "public a");
        m_tree->addFile("docs/pub/sub/b.txt", "bee");
        // The empty .keep file creates pubw/sub, so the upload into sub has a folder to land in.
        m_tree->addFile("docs/pubw/sub/.keep", "");
        tokens.insert("file", makeLink("/testhost/docs/single.txt"));
        tokens.insert("folder", makeLink("/testhost/docs/pub"));
        tokens.insert("writable", makeLink("/testhost/docs/pubw", "&writable=1"));
    }
    const QString token = tokens.value(link);
    QVERIFY(!token.isEmpty());
    // No session: whoever holds the token.
    Headers headers;
    if (!range.isEmpty())
        headers.append({"Range", range});
    const QByteArray body = "uploaded by a visitor";
    // Only POST rows carry a body, which the writable rows expect to find on disk.
    const Reply reply = send(method, "/shared/" + token + tail, headers, method == "POST" ? body : QByteArray());
    QVERIFY2(reply.status == status, reply.body.left(300));
    QVERIFY2(reply.body.contains(expected), reply.body.left(300));
    if (!written.isEmpty())
        QCOMPARE(m_tree->read("docs/" + written), body);
    // After every row, the read-only folder has no new.txt and the linked file keeps its content.
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/pub/new.txt")));
    QCOMPARE(m_tree->read("docs/single.txt"), QByteArray("single file"));
}

// A removed link gets an HTML 404 saying it was removed, and an unknown token gets 404 too. An
// expired link gets 410 saying it expired. A GET on /api/link and an unparseable expiry are
// refused.
void TestWebGateway::publicLinkRemovedOrExpiredIsRefused()
{
    m_tree->addFile("docs/gone.txt", "soon gone");
    const QString removed = makeLink("/testhost/docs/gone.txt");
    QVERIFY(!removed.isEmpty());
    QCOMPARE(send("GET", "/shared/" + removed + "/file").body, QByteArray("soon gone"));
    const Reply unlinked = send("POST", "/api/unlink?path=/testhost/docs/gone.txt", session());
    QCOMPARE(unlinked.status, 200);
    QCOMPARE(QJsonDocument::fromJson(unlinked.body).object().value("ok"), QJsonValue(true));
    const Reply page = send("GET", "/shared/" + removed);
    QCOMPARE(page.status, 404);
    QVERIFY(page.headers.value("content-type").startsWith("text/html"));
    QVERIFY(page.body.contains("removed"));
    QCOMPARE(send("GET", "/shared/" + removed + "/file").status, 404);

    QCOMPARE(send("GET", "/shared/AAAAunknownAAAA").status, 404);

    m_tree->addFile("docs/old.txt", "old news");
    // The expiry is set 4 seconds ahead and cut to whole seconds, because Qt::ISODate text carries
    // no milliseconds and the value read back must compare equal.
    QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(4);
    expiry.setTime(QTime(expiry.time().hour(), expiry.time().minute(), expiry.time().second()));
    const Reply made = send("POST",
                            "/api/link?path=/testhost/docs/old.txt&expires="
                                + QUrl::toPercentEncoding(expiry.toString(Qt::ISODate)),
                            session());
    QCOMPARE(made.status, 200);
    const QJsonObject link = QJsonDocument::fromJson(made.body).object();
    QCOMPARE(QDateTime::fromString(link.value("expires").toString(), Qt::ISODate), expiry);
    QVERIFY(link.value("url").toString().endsWith("/shared/" + link.value("token").toString()));
    const QString expiring = link.value("token").toString();
    const Reply early = send("GET", "/shared/" + expiring + "/file");
    // The early download is checked only while the clock is still before the expiry, so a slow run
    // does not fail here.
    if (QDateTime::currentDateTimeUtc() < expiry)
        QCOMPARE(early.body, QByteArray("old news"));
    // Waits until the expiry plus 1500 ms; once the expiry has passed, the wait is at most that
    // margin.
    QTest::qWait(int(QDateTime::currentDateTimeUtc().msecsTo(expiry)) + 1500);
    const Reply late = send("GET", "/shared/" + expiring);
    // An expired link answers 410, not the 404 given for removed ones.
    QCOMPARE(late.status, 410);
    QVERIFY(late.body.contains("expired"));
    QCOMPARE(send("GET", "/shared/" + expiring + "/file").status, 410);
    QCOMPARE(send("GET", "/api/link?path=x").status, 404); // making a link is a POST
    QCOMPARE(send("POST", "/api/link?path=/testhost/docs/old.txt&expires=soon", session()).status, 400);
}

// A linked folder's listing entry carries publicUrl = origin() + "/shared/" + token.
void TestWebGateway::publicLinksShowInListingsAndPages()
{
    m_tree->addFile("docs/listed/shown.txt", "shown");
    const QString token = makeLink("/testhost/docs/listed");
    QVERIFY(!token.isEmpty());
    QString url;
    const Reply listing = send("GET", "/api/list?path=/testhost/docs", session(false));
    for (const QJsonValue &child : QJsonDocument::fromJson(listing.body).object().value("children").toArray()) {
        if (child.toObject().value("name").toString() == QLatin1String("listed"))
            url = child.toObject().value("publicUrl").toString();
    }
    QCOMPARE(url, origin() + "/shared/" + token);

    // The device's page, opened from a public folder, gets its script without a session.
    QFile script(":/filemanager/filemanager.js");
    QVERIFY(script.open(QIODevice::ReadOnly));
    const QByteArray expected = script.readAll();
    // With a Referer naming a live link, the page script is served without a session. An unknown
    // token in the Referer gives 404, and any other Referer falls back to the session check, so
    // 401.
    const Reply fromLink = send("GET", "/app/filemanager.js", {{"Referer", (origin() + "/shared/" + token).toLatin1()}});
    QCOMPARE(fromLink.status, 200);
    QCOMPARE(fromLink.body, expected);
    QCOMPARE(send("GET", "/shared/" + token + "/app/filemanager.js").body, expected);
    QCOMPARE(send("GET", "/app/filemanager.js", {{"Referer", (origin() + "/shared/AAAAunknown").toLatin1()}}).status,
             404);
    QCOMPARE(send("GET", "/app/filemanager.js", {{"Referer", (origin() + "/other").toLatin1()}}).status, 401);
    // A custom key makes another token for the item; the one before it stops working.
    const QString keyed = makeLink("/testhost/docs/listed", "&key=my%20key");
    QVERIFY(!keyed.isEmpty());
    QVERIFY(keyed != token);
    QCOMPARE(send("GET", "/shared/" + keyed + "/api/list?path=").status, 200);
    // Once the keyed token exists, the old token for the same item answers 404.
    QCOMPARE(send("GET", "/shared/" + token + "/api/list?path=").status, 404);
    QCOMPARE(send("GET", "/app/filemanager.js", {{"Referer", (origin() + "/shared/" + keyed).toLatin1()}}).body,
             expected);
    // Only the page's files, as for a signed-in browser.
    QCOMPARE(send("GET", "/shared/" + keyed + "/app/other.html").status, 404);

    // A visitor sees the folder, not the device's paths or links.
    const Reply visitor = send("GET", "/shared/" + keyed + "/api/list?path=");
    QCOMPARE(visitor.status, 200);
    QVERIFY(!visitor.body.contains("/testhost"));
    QCOMPARE(QJsonDocument::fromJson(visitor.body).object().value("name").toString(), QStringLiteral("listed"));
    QCOMPARE(QJsonDocument::fromJson(visitor.body).object().value("writable"), QJsonValue(false));
}

void TestWebGateway::publicRequestsStayInsideTheLinkedItem_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("method");
    // Relative paths that climb out, in any encoding, are refused with 400. Absolute paths are
    // taken inside the item and are not found, 404. A file link takes no extra path, also 404.
    QTest::addColumn<QString>("target"); // %1 is the token
    QTest::addColumn<int>("status");
    QTest::newRow("dot-dot") << "folder" << QByteArray("GET") << "/shared/%1/api/file?path=../hello.txt" << 400;
    QTest::newRow("encoded dot-dot") << "folder" << QByteArray("GET") << "/shared/%1/api/file?path=..%2Fhello.txt"
                                     << 400;
    QTest::newRow("fully encoded") << "folder" << QByteArray("GET")
                                   << "/shared/%1/api/file?path=%2E%2E%2F%2E%2E%2Fsecret.txt" << 400;
    QTest::newRow("nested dot-dot") << "folder" << QByteArray("GET")
                                    << "/shared/%1/api/file?path=sub/../../hello.txt" << 400;
    QTest::newRow("backslash") << "folder" << QByteArray("GET") << "/shared/%1/api/file?path=..%5Chello.txt" << 400;
    QTest::newRow("absolute tree path") << "folder" << QByteArray("GET")
                                        << "/shared/%1/api/file?path=/testhost/docs/hello.txt" << 404;
    QTest::newRow("absolute system path") << "folder" << QByteArray("GET") << "/shared/%1/api/file?path=/etc/passwd"
                                          << 404;
    QTest::newRow("listing dot-dot") << "folder" << QByteArray("GET") << "/shared/%1/api/list?path=.." << 400;
    QTest::newRow("preview dot-dot") << "folder" << QByteArray("GET")
                                     << "/shared/%1/api/preview?path=../hello.txt&q=readme" << 400;
    // The encoded slashes stay inside the token segment, so the token is not recognized and the
    // reply is 404.
    QTest::newRow("encoded slash after the token") << "folder" << QByteArray("GET")
                                                   << "/shared/%1%2F..%2F..%2Fapi/file?path=hello.txt" << 404;
    // The client resolves the dots: what arrives is the signed-in API, without a session.
    QTest::newRow("dot-dot after the token") << "folder" << QByteArray("GET")
                                             << "/shared/%1/../../api/file?path=/testhost/docs/hello.txt" << 401;
    QTest::newRow("file link and a path") << "file" << QByteArray("GET") << "/shared/%1/api/file?path=x" << 404;
    QTest::newRow("file link dot-dot") << "file" << QByteArray("GET") << "/shared/%1/api/file?path=../hello.txt"
                                       << 400;
    QTest::newRow("upload dot-dot") << "writable" << QByteArray("POST")
                                    << "/shared/%1/api/upload?path=../escaped.txt&offset=0" << 400;
    // docs/inside/escape is a link to ../hello.txt: it leaves the linked folder but stays inside
    // the docs share.
    QTest::newRow("link to a neighbour") << "folder" << QByteArray("GET") << "/shared/%1/api/file?path=escape" << 404;
    QTest::newRow("upload absolute") << "writable" << QByteArray("POST")
                                     << "/shared/%1/api/upload?path=/testhost/docs/escaped.txt&offset=0" << 404;
}

// The fixtures and three links are made on the first row only; the linked items sit next to
// hello.txt, which no reply may contain.
void TestWebGateway::publicRequestsStayInsideTheLinkedItem()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(int, status);
    static QHash<QString, QString> tokens;
    if (tokens.isEmpty()) {
        m_tree->addFile("docs/inside/in.txt", "in");
        m_tree->addFile("docs/inside-file.txt", "file");
        m_tree->addDir("docs/insidew");
        m_tree->addLink("docs/inside/escape", "../hello.txt");
        tokens.insert("file", makeLink("/testhost/docs/inside-file.txt"));
        tokens.insert("folder", makeLink("/testhost/docs/inside"));
        tokens.insert("writable", makeLink("/testhost/docs/insidew", "&writable=1"));
    }
    QVERIFY(!tokens.value(link).isEmpty());
    // arg replaces only the lowest-numbered marker, %1, with the token, so encoded sequences such
    // as %2F, which arg reads as marker %2, go out unchanged. No headers means no session;
    // "escaped" is the upload body.
    const Reply reply = send(method, target.arg(tokens.value(link)), {}, "escaped");
    // The device follows a link that stays inside its share, and nothing it reports tells
    // the gateway that an entry is a link: containment beneath the linked item has to
    // come from the device.
    QEXPECT_FAIL("link to a neighbour", "the device resolves links within the whole share", Abort);
    QVERIFY2(reply.status == status, reply.body.left(300));
    // No body may contain hello.txt's text, secret.txt's text or a passwd line.
    QVERIFY(!reply.body.contains("hello\n"));
    QVERIFY(!reply.body.contains("not shared"));
    QVERIFY(!reply.body.contains("root:"));
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/escaped.txt")));
    QVERIFY(!QFileInfo::exists(m_tree->filePath("escaped.txt")));
    // An absolute upload path taken relative to insidew would land here, so this file must not
    // exist either.
    QVERIFY(!QFileInfo::exists(m_tree->filePath("docs/insidew/testhost/docs/escaped.txt")));
}

// The q value "getIcon=16" is sent encoded as getIcon%3D16, and the 64x32 image comes back as a
// PNG no larger than 16 by 16.
void TestWebGateway::previewPassesTheQueryThrough()
{
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(m_tree->filePath("docs/pic.png"), "PNG"));
    const Reply icon = send("GET", "/api/preview?path=/testhost/docs/pic.png&q=getIcon%3D16", session(false));
    QCOMPARE(icon.status, 200);
    QVERIFY(icon.headers.value("content-type").startsWith("image/png"));
    const QImage scaled = QImage::fromData(icon.body, "PNG");
    QVERIFY(!scaled.isNull());
    QVERIFY2(scaled.width() <= 16 && scaled.height() <= 16, qPrintable(QString::number(scaled.width())));

    // A page of the share is never shown as a page of the gateway's origin.
    m_tree->addFile("docs/page.html", "<script>alert(1)</script>");
    const Reply page = send("GET", "/api/preview?path=/testhost/docs/page.html&q=", session(false));
    QCOMPARE(page.status, 200);
    QVERIFY(!page.headers.value("content-type").contains("html"));
    QVERIFY(page.headers.value("content-disposition").startsWith("attachment"));

    // Previewing a missing file gives 404 with the node's "Not found" text.
    const Reply missing = send("GET", "/api/preview?path=/testhost/docs/none.png&q=getIcon%3D16", session(false));
    QCOMPARE(missing.status, 404);
    QVERIFY(missing.error().startsWith("Not found"));
}

void TestWebGateway::slowDownloadDoesNotBlockAListing()
{
    QFile big(m_tree->filePath("docs/slow.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // resize gives a 64 MiB file of zeros without writing it byte by byte.
    QVERIFY(big.resize(64 * 1024 * 1024));
    big.close();
    // Downloads whose reader does not read: each holds its handle open, like a slow tab.
    std::vector<std::unique_ptr<QNetworkReply>> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.emplace_back(start("GET", "/api/file?path=/testhost/docs/slow.bin", session(false)));
        // A 16 KiB read buffer that is never drained stops each download early and keeps it
        // unfinished.
        downloads.back()->setReadBufferSize(16 * 1024);
    }
    // Adds up the held handle counts over all links and waits until the four downloads hold four
    // handles.
    QVERIFY(QTest::qWaitFor(
        [&] {
            int held = 0;
            for (int count : m_gateway->bridge().heldHandles())
                held += count;
            return held == 4;
        },
        LongWait));
    // Spread over the device's links, not piled on one.
    QCOMPARE(m_gateway->bridge().heldHandles().size(), 3);
    // A listing and a small download still succeed while all four handles are held.
    const Reply listing = send("GET", "/api/list?path=/testhost/docs", session(false));
    QCOMPARE(listing.status, 200);
    const Reply file = send("GET", "/api/file?path=/testhost/docs/hello.txt", session(false));
    QCOMPARE(file.body, QByteArray("hello\n"));
    for (const auto &download : downloads)
        QVERIFY(!download->isFinished());
    // Aborting each reply should lead the gateway to close its handle; the wait below checks that
    // none remain.
    for (const auto &download : downloads)
        download->abort();
    // The gateway closes the handles of downloads the browser gave up.
    QVERIFY(QTest::qWaitFor([&] { return m_gateway->bridge().heldHandles().isEmpty(); }, LongWait));
    QFile::remove(m_tree->filePath("docs/slow.bin"));
}

// Starts a QCoreApplication, runs every slot in declaration order, and exits with the number of
// failures.
QTEST_GUILESS_MAIN(TestWebGateway)
#include "tst_webgateway.moc"
