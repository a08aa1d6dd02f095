#include "handlebudget.h"
#include "hostresource.h"
#include "kestromfileworker.h"
#include "linkmessage.h"
#include "linksocket.h"
#include "loopbacktls.h"
#include "temptree.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QTest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <deque>
#include <memory>
#include <vector>

namespace {

const QString Host = QStringLiteral("testhost");
constexpr int LongWait = 60000;

// Open descriptors of this process that point into `folder`.
int openFilesUnder(const QString &folder)
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(folder))
            ++count;
    }
    return count;
}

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

// Runs the event loop until `done`, without the pauses of QTest::qWaitFor between rounds:
// tens of thousands of replies come in many small rounds.
template <typename Predicate>
bool waitUntil(Predicate done)
{
    QDeadlineTimer deadline(LongWait);
    QTimer wake;
    wake.start(100);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The relay's end of one data link: requests go out without waiting, replies are
// collected in the order they come.
struct RelayLink
{
    LinkSocket *socket = nullptr;
    std::deque<std::unique_ptr<LinkMessage>> replies;

    bool send(int type, const QVariantHash &params)
    {
        LinkMessage message;
        message.setType(LinkMessage::LinkMessageType(type));
        message.setParams(params);
        return socket->writeMessage(message);
    }
    bool waitForReplies(size_t count) { return waitUntil([&] { return replies.size() >= count; }); }
    std::unique_ptr<LinkMessage> take()
    {
        if (!waitForReplies(1))
            return nullptr;
        std::unique_ptr<LinkMessage> reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    }
    std::unique_ptr<LinkMessage> request(int type, const QVariantHash &params)
    {
        return send(type, params) ? take() : nullptr;
    }
};

} // namespace

class tst_FileServiceLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handlesStopAtTheLinkShare();
    void handlesStopAtTheNodeTotal();
    void treeNodeReopenedCountsOnce();
    void nodeTotalStaysUnderTheDescriptorLimit();
    void smallFileReadsStaySmall();
    void readsTakeWhatTheFileGrewTo_data();
    void publicLinkWithUnwritableExpiry_data();
    void publicLinkWithUnwritableExpiry();
    void oversizedMapsDropOnlyTheirLink();
    void readsTakeWhatTheFileGrewTo();

private:
    // Starts `count` workers, each on its own thread and link; returns the relay's ends.
    bool startWorkers(int count, HandleBudget *budget = nullptr);
    void stopWorkers();
    QString remote(const QString &relative) const
    {
        return QStringLiteral("/") + Host + QStringLiteral("/docs/") + relative;
    }
    QVariantHash openParams(const QString &id) const
    {
        return {{QStringLiteral("filePath"), remote(QStringLiteral("tiny.txt"))},
                {QStringLiteral("ID"), id},
                {QStringLiteral("read"), true}};
    }
    // Sends `count` opens of tiny.txt with identifiers prefix0.. in batches, and counts
    // the answers: OK, or refused with "Can't open: tiny.txt". False on anything else.
    bool openMany(RelayLink &link, const QString &prefix, int count, int *opened, int *refused);

    std::unique_ptr<LoopbackTls> m_server;
    std::unique_ptr<TempTree> m_tree;
    std::unique_ptr<HostResource> m_host;
    std::vector<QThread *> m_threads;
    std::vector<QPointer<KestromFileWorker>> m_workers;
    QHash<LinkSocket *, RelayLink *> m_byServerSocket;
    std::vector<std::unique_ptr<RelayLink>> m_links;
};

void tst_FileServiceLimits::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_server = std::make_unique<LoopbackTls>([] { return new LinkSocket(true); });
    QVERIFY(m_server->isValid());
    connect(m_server.get(), &LoopbackTls::accepted, this, [this](QSslSocket *accepted) {
        auto *socket = static_cast<LinkSocket *>(accepted);
        auto link = std::make_unique<RelayLink>();
        link->socket = socket;
        m_byServerSocket.insert(socket, link.get());
        connect(socket, &LinkSocket::newMessage, this, [this](LinkSocket *from, LinkMessage *message) {
            if (RelayLink *link = m_byServerSocket.value(from))
                link->replies.emplace_back(message);
            else
                delete message;
        });
        m_links.push_back(std::move(link));
    });
}

void tst_FileServiceLimits::init()
{
    m_tree = std::make_unique<TempTree>();
    QVERIFY(m_tree->isValid());
    m_tree->addFile(QStringLiteral("docs/tiny.txt"), "0123456789");
    m_tree->addDir(QStringLiteral("www"));
    m_tree->addDir(QStringLiteral("theme"));
    m_host = std::make_unique<HostResource>(Host, m_tree->filePath(QStringLiteral("www")),
                                            m_tree->filePath(QStringLiteral("theme")));
    m_host->addShare(QStringLiteral("docs"), m_tree->filePath(QStringLiteral("docs")));
}

void tst_FileServiceLimits::cleanup()
{
    stopWorkers();
    m_byServerSocket.clear();
    m_links.clear();
    qDeleteAll(m_server->acceptedSockets());
    m_host.reset();
    m_tree.reset();
}

bool tst_FileServiceLimits::startWorkers(int count, HandleBudget *budget)
{
    const size_t linksBefore = m_links.size();
    for (int i = 0; i < count; ++i) {
        auto *worker = new KestromFileWorker(m_host.get());
        worker->setLinkAddress(QStringLiteral("localhost"), m_server->serverPort());
        worker->setSslConfiguration(m_server->clientConfiguration());
        if (budget)
            worker->setHandleBudget(budget);
        auto *thread = new QThread;
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &KestromFileWorker::threadStarted, Qt::QueuedConnection);
        connect(worker, &KestromFileWorker::linkDisconnected, worker, &QObject::deleteLater);
        connect(worker, &QObject::destroyed, thread, &QThread::quit, Qt::DirectConnection);
        m_threads.push_back(thread);
        m_workers.push_back(worker);
        thread->start();
    }
    return waitUntil(
        [&] {
            if (m_links.size() < linksBefore + size_t(count))
                return false;
            for (size_t i = linksBefore; i < m_links.size(); ++i) {
                if (!m_links[i]->socket->isEncrypted())
                    return false;
            }
            return true;
        });
}

void tst_FileServiceLimits::stopWorkers()
{
    for (const QPointer<KestromFileWorker> &worker : m_workers) {
        if (worker)
            worker->stop();
    }
    for (QThread *thread : m_threads) {
        QVERIFY(thread->wait(LongWait));
        delete thread;
    }
    m_threads.clear();
    m_workers.clear();
}

bool tst_FileServiceLimits::openMany(RelayLink &link, const QString &prefix, int count, int *opened, int *refused)
{
    // Batches small enough for both ends' buffers, so that neither waits on the other.
    const int batch = 5000;
    for (int first = 0; first < count; first += batch) {
        const int n = qMin(batch, count - first);
        for (int i = first; i < first + n; ++i) {
            if (!link.send(LinkMessage::FileOpen, openParams(prefix + QString::number(i))))
                return false;
        }
        if (!link.waitForReplies(size_t(n)))
            return false;
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<LinkMessage> reply = std::move(link.replies.front());
            link.replies.pop_front();
            if (reply->result() == LinkMessage::OK)
                ++*opened;
            else if (reply->result() == LinkMessage::CantHandle && reply->text() == QStringLiteral("Can't open: tiny.txt"))
                ++*refused;
            else
                return false;
        }
    }
    return true;
}

// A relay that opens and never closes: the link's share is all it gets, and the link
// goes on serving.
void tst_FileServiceLimits::handlesStopAtTheLinkShare()
{
    HandleBudget budget(4 * HandleBudget::PerLink);
    QVERIFY(startWorkers(1, &budget));
    RelayLink &link = *m_links.back();
    const QString docs = m_tree->filePath(QStringLiteral("docs"));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Open handle limit reached"));
    int opened = 0;
    int refused = 0;
    QVERIFY(openMany(link, QStringLiteral("h"), 100000, &opened, &refused));
    QCOMPARE(opened, HandleBudget::PerLink);
    QCOMPARE(refused, 100000 - HandleBudget::PerLink);
    QCOMPARE(budget.inUse(), HandleBudget::PerLink);
    QVERIFY(openFilesUnder(docs) <= HandleBudget::PerLink);

    // Still serving: the first handle reads, and closing it makes room for one more.
    auto read = link.request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("h0")}});
    QVERIFY(read);
    QCOMPARE(read->result(), LinkMessage::OK);
    QCOMPARE(read->data(), QByteArray("0123456789"));
    auto refusedAgain = link.request(LinkMessage::FileOpen, openParams(QStringLiteral("late")));
    QVERIFY(refusedAgain);
    QCOMPARE(refusedAgain->text(), QStringLiteral("Can't open: tiny.txt"));
    auto closed = link.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("h0")}});
    QVERIFY(closed);
    QCOMPARE(closed->result(), LinkMessage::OK);
    auto reopened = link.request(LinkMessage::FileOpen, openParams(QStringLiteral("late")));
    QVERIFY(reopened);
    QCOMPARE(reopened->result(), LinkMessage::OK);

    // The worker gives its handles back when it ends.
    stopWorkers();
    QCOMPARE(budget.inUse(), 0);
    QCOMPARE(openFilesUnder(docs), 0);
}

// Several links together stop at the node's total; a handle one link closes can be
// opened through another.
void tst_FileServiceLimits::handlesStopAtTheNodeTotal()
{
    const int total = HandleBudget::PerLink + 44;
    HandleBudget budget(total);
    // The workers give their handles back when they end: before the budget goes.
    const auto stop = qScopeGuard([this] { stopWorkers(); });
    QVERIFY(startWorkers(2, &budget));
    RelayLink &first = *m_links[m_links.size() - 2];
    RelayLink &second = *m_links.back();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Open handle limit reached"));
    int opened = 0;
    int refused = 0;
    QVERIFY(openMany(first, QStringLiteral("a"), 300, &opened, &refused));
    QCOMPARE(opened, HandleBudget::PerLink);
    opened = refused = 0;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Open handle limit reached"));
    QVERIFY(openMany(second, QStringLiteral("b"), 100, &opened, &refused));
    QCOMPARE(opened, 44);
    QCOMPARE(refused, 56);
    QCOMPARE(budget.inUse(), total);

    auto closed = first.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("a7")}});
    QVERIFY(closed);
    auto reopened = second.request(LinkMessage::FileOpen, openParams(QStringLiteral("b-late")));
    QVERIFY(reopened);
    QCOMPARE(reopened->result(), LinkMessage::OK);
    QCOMPARE(budget.inUse(), total);
}

// The host's own node is one node of the tree, whatever identifiers it is opened under: it
// draws on the budget once, and gives its share back when the last of them is closed.
void tst_FileServiceLimits::treeNodeReopenedCountsOnce()
{
    HandleBudget budget(4 * HandleBudget::PerLink);
    // The worker gives its handles back when it ends: before the budget goes, whatever fails.
    const auto stop = qScopeGuard([this] { stopWorkers(); });
    QVERIFY(startWorkers(1, &budget));
    RelayLink &link = *m_links.back();
    const int count = HandleBudget::PerLink + 44;
    const QString top = QStringLiteral("/") + Host;
    for (int i = 0; i < count; ++i) {
        auto opened = link.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), top},
                                                           {QStringLiteral("ID"), QStringLiteral("n%1").arg(i)},
                                                           {QStringLiteral("read"), true}});
        QVERIFY(opened);
        QCOMPARE(int(opened->result()), int(LinkMessage::OK));
    }
    // Opened again under an identifier it already has: still the one node.
    auto again = link.request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), top},
                                                      {QStringLiteral("ID"), QStringLiteral("n0")},
                                                      {QStringLiteral("read"), true}});
    QVERIFY(again);
    QCOMPARE(int(again->result()), int(LinkMessage::OK));
    QCOMPARE(budget.inUse(), 1);

    for (int i = 0; i < count; ++i) {
        auto closed = link.request(LinkMessage::FileClose, {{QStringLiteral("ID"), QStringLiteral("n%1").arg(i)}});
        QVERIFY(closed);
        QCOMPARE(int(closed->result()), int(LinkMessage::OK));
        QCOMPARE(budget.inUse(), i == count - 1 ? 0 : 1);
    }
    // The file handles of the link are all still there to be taken.
    int opened = 0;
    int refused = 0;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Open handle limit reached"));
    QVERIFY(openMany(link, QStringLiteral("f"), HandleBudget::PerLink + 1, &opened, &refused));
    QCOMPARE(opened, HandleBudget::PerLink);
    QCOMPARE(refused, 1);
    stopWorkers();
    QCOMPARE(budget.inUse(), 0);
}

void tst_FileServiceLimits::nodeTotalStaysUnderTheDescriptorLimit()
{
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int total = HandleBudget::node().total();
    QVERIFY(total >= 16);
    if (limit.rlim_cur != RLIM_INFINITY)
        QVERIFY(quint64(total) <= limit.rlim_cur / 2);
}

// Many links reading a ten-byte file with the largest read allowed: each link's buffer
// holds what was read, not what was asked.
void tst_FileServiceLimits::smallFileReadsStaySmall()
{
    const int links = 100;
    QVERIFY(startWorkers(links));
    const auto begin = m_links.end() - links;
    for (auto it = begin; it != m_links.end(); ++it) {
        auto reply = (*it)->request(LinkMessage::FileOpen, openParams(QStringLiteral("r")));
        QVERIFY(reply);
        QCOMPARE(reply->result(), LinkMessage::OK);
    }
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    const QVariantHash read{{QStringLiteral("ID"), QStringLiteral("r")},
                            {QStringLiteral("pos"), qint64(0)},
                            {QStringLiteral("maxReadSize"), qint64(16 * 1024 * 1024)}};
    for (int round = 0; round < 2; ++round) {
        for (auto it = begin; it != m_links.end(); ++it)
            QVERIFY((*it)->send(LinkMessage::FileRead, read));
        for (auto it = begin; it != m_links.end(); ++it) {
            auto reply = (*it)->take();
            QVERIFY(reply);
            QCOMPARE(reply->result(), LinkMessage::OK);
            QCOMPARE(reply->data(), QByteArray("0123456789"));
            QCOMPARE(reply->params().value(QStringLiteral("atEnd")).toBool(), true);
        }
    }
    const qint64 grown = residentBytes() - before;
    QVERIFY2(grown < 200 * 1024 * 1024, qPrintable(QString::number(grown)));
}

// The buffer grows in steps while bytes keep coming: a file that grew after it was
// opened is read as far as it now goes, up to the size asked for.
void tst_FileServiceLimits::readsTakeWhatTheFileGrewTo_data()
{
    QTest::addColumn<int>("appended");
    QTest::addColumn<qint64>("maxReadSize");
    QTest::addColumn<int>("expected");
    QTest::newRow("within the first step") << 1000 << qint64(1 << 20) << 1010;
    QTest::newRow("over several steps") << 300 * 1024 << qint64(1 << 20) << 300 * 1024 + 10;
    QTest::newRow("cut at the size asked") << 300 * 1024 << qint64(200 * 1024 + 3) << 200 * 1024 + 3;
}

void tst_FileServiceLimits::readsTakeWhatTheFileGrewTo()
{
    QFETCH(int, appended);
    QFETCH(qint64, maxReadSize);
    QFETCH(int, expected);
    QVERIFY(startWorkers(1));
    RelayLink &link = *m_links.back();
    auto opened = link.request(LinkMessage::FileOpen, openParams(QStringLiteral("g")));
    QVERIFY(opened);
    QCOMPARE(opened->result(), LinkMessage::OK);

    QByteArray content("0123456789");
    for (int i = 0; i < appended; ++i)
        content += char('a' + i % 26);
    QFile file(m_tree->filePath(QStringLiteral("docs/tiny.txt")));
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(content.mid(10)), qint64(appended));
    file.close();

    auto read = link.request(LinkMessage::FileRead, {{QStringLiteral("ID"), QStringLiteral("g")},
                                                     {QStringLiteral("maxReadSize"), maxReadSize}});
    QVERIFY(read);
    QCOMPARE(read->result(), LinkMessage::OK);
    QCOMPARE(read->data().size(), expected);
    QVERIFY(read->data() == content.left(expected));
    QCOMPARE(read->params().value(QStringLiteral("pos")).toLongLong(), qint64(expected));
}

// A request whose link data Qt could read but not write back: echoed in the reply, it
// took the process down. The bytes are the whole frame as the relay would send it.
void tst_FileServiceLimits::publicLinkWithUnwritableExpiry_data()
{
    QTest::addColumn<QByteArray>("spec");
    QTest::newRow("spec 7") << QByteArray::fromHex("07");
    QTest::newRow("spec -1") << QByteArray::fromHex("FF");
    QTest::newRow("spec 127") << QByteArray::fromHex("7F");
}

void tst_FileServiceLimits::publicLinkWithUnwritableExpiry()
{
    QFETCH(QByteArray, spec);
    QVERIFY(startWorkers(1));
    RelayLink &link = *m_links.back();
    const QByteArray frame =
        QByteArray::fromHex("00000000 000000AC"          // frame length 172
                            "00000014 FFFFFFFF FFFFFFFF" // GetPublicLink, not yet handled, null data
                            "00000002"                   // params: 2 entries
                            "00000010 0066 0069 006C 0065 0050 0061 0074 0068" // "filePath"
                            "    0000000A 00 0000002E 002F 0074 0065 0073 0074 0068 006F 0073 0074"
                            "    002F 0064 006F 0063 0073 002F 0074 0069 006E 0079 002E 0074 0078 0074"
                            "00000010 006C 0069 006E 006B 0044 0061 0074 0061" // "linkData"
                            "    0000001C 00 00000001"                          //   a map of one entry
                            "    0000000E 0065 0078 0070 0069 0072 0065 0073"   //   "expires"
                            "        00000010 00 00000000 00258B20 02F3C58A")   //   date-time...
        + spec + QByteArray::fromHex("00000000 FFFFFFFF"); // ...its spec; no attributes, null text
    QCOMPARE(frame.size(), 172);
    QCOMPARE(link.socket->write(frame), qint64(frame.size()));
    auto reply = link.take();
    QVERIFY(reply);
    QCOMPARE(reply->type(), LinkMessage::GetPublicLink);
    QCOMPARE(reply->result(), LinkMessage::BadData);
    QVERIFY(reply->params().isEmpty());
    auto pong = link.request(LinkMessage::Ping, {{QStringLiteral("ping"), 1}});
    QVERIFY(pong);
    QCOMPARE(pong->params().value(QStringLiteral("ping")).toInt(), 2);
}

// A frame of millions of tiny keys ends its own link; the node's other links serve on.
void tst_FileServiceLimits::oversizedMapsDropOnlyTheirLink()
{
    QVERIFY(startWorkers(2));
    RelayLink &hostile = *m_links[m_links.size() - 2];
    RelayLink &other = *m_links.back();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Message maps over the limit"));

    LinkMessage message;
    message.setType(LinkMessage::FileOpen);
    QVariantHash params;
    for (int i = 0; i < 70000; ++i)
        params.insert(QString::number(i, 36), true);
    message.setParams(params);
    QVERIFY(hostile.socket->writeMessage(message));
    QVERIFY(waitUntil([&] { return hostile.socket->state() == QAbstractSocket::UnconnectedState; }));
    QVERIFY(hostile.replies.empty());

    auto pong = other.request(LinkMessage::Ping, {});
    QVERIFY(pong);
    QCOMPARE(pong->type(), LinkMessage::PingReply);
}

QTEST_GUILESS_MAIN(tst_FileServiceLimits)
#include "tst_fileservicelimits.moc"
