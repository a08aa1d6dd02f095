/*
 * Plays the relay's side of a data link for the benchmark: a TLS server on an ephemeral loopback
 * port whose one current connection carries requests to the serving process. Every exchange runs
 * through a single Run. startPipeline() sends the first requests, then onMessage() hands each
 * reply to the run's take callback and sends one more request, so inFlight requests stay
 * outstanding until the last ones drain. pipeline() blocks by turning the event loop until the run
 * ends, while startRead(), readDone() and readResult() let the caller turn the loop itself.
 * waitForLink() must succeed before any request is sent.
 */
#include "linkdriver.h"

#include "linksocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

LinkDriver::LinkDriver(const QSslConfiguration &serverConfiguration) : m_configuration(serverConfiguration)
{
    // Port 0 lets the system choose; serverPort() then reports the chosen port for the serving
    // process's command line.
    listen(QHostAddress::LocalHost, 0);
}

LinkDriver::~LinkDriver()
{
    // m_link is a QPointer, so it is null here if the socket was already destroyed.
    delete m_link;
}

void LinkDriver::incomingConnection(qintptr descriptor)
{
    auto *socket = new LinkSocket(true);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // A new connection replaces the previous link, and m_encrypted is reset so waitForLink() waits
    // for the new handshake.
    delete m_link;
    m_link = socket;
    m_encrypted = false;
    socket->setSslConfiguration(m_configuration);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QSslSocket::encrypted, this, [this] { m_encrypted = true; });
    connect(socket, &LinkSocket::newMessage, this, &LinkDriver::onMessage);
    socket->startServerEncryption();
}

bool LinkDriver::waitForLink(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Each turn waits at most 50 ms for events, so the deadline is checked regularly.
    while (!(m_link && m_encrypted) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return m_link && m_encrypted;
}

void LinkDriver::onMessage(LinkSocket *socket, LinkMessage *message)
{
    // The driver owns every delivered message and frees it on return; messages arriving without a
    // run, or after it ended, are dropped.
    std::unique_ptr<LinkMessage> owned(message);
    if (m_run && !m_run->done) {
        Run &run = *m_run;
        // Replies are numbered by arrival, and take() gets the index of the request each is
        // assumed to answer. Example with total 4 and inFlight 2: replies 0 and 1 send requests 2
        // and 3, reply 2 sends nothing, and reply 3 makes received equal total, ending the run.
        if (!run.take(run.received++, *message)) {
            run.ok = false;
            run.done = true;
        } else if (run.sent < run.total && !run.send(run.sent++)) {
            run.ok = false;
            run.done = true;
        } else if (run.received == run.total) {
            run.done = true;
        }
    }
    if (m_link == socket)
        m_link->recycle(message->takeData());
}

bool LinkDriver::startPipeline(qint64 total, int inFlight, std::function<bool(qint64)> sendRequest,
                               std::function<bool(qint64, LinkMessage &)> takeReply)
{
    m_run = std::make_unique<Run>();
    m_run->total = total;
    m_run->send = std::move(sendRequest);
    m_run->take = std::move(takeReply);
    // A zero-length run is done at once. Without a link the run is kept, so readDone() returns
    // true and readResult() -1.
    m_run->done = total == 0;
    if (!m_link)
        return false;
    // The first min(total, inFlight) requests go out here; onMessage() sends the rest.
    while (m_run->sent < total && m_run->sent < inFlight) {
        if (!m_run->send(m_run->sent++))
            return false;
    }
    return true;
}

bool LinkDriver::readDone() const
{
    // A link that is gone or no longer connected also ends the wait; readResult() is then -1
    // unless every reply had arrived.
    return !m_run || m_run->done || !m_link || m_link->state() != QAbstractSocket::ConnectedState;
}

qint64 LinkDriver::readResult() const
{
    return m_run && m_run->done && m_run->ok && m_run->received == m_run->total ? m_run->bytes : -1;
}

bool LinkDriver::pipeline(qint64 total, int inFlight, const std::function<bool(qint64)> &sendRequest,
                          const std::function<bool(qint64, LinkMessage &)> &takeReply)
{
    if (!startPipeline(total, inFlight, sendRequest, takeReply))
        return false;
    while (!readDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const bool ok = m_run->done && m_run->ok && m_run->received == total;
    // The run is discarded, so readResult() applies only to runs started with startRead().
    m_run.reset();
    return ok;
}

std::unique_ptr<LinkMessage> LinkDriver::request(LinkMessage::LinkMessageType type, const QVariantHash &params,
                                                 const QByteArray &data)
{
    std::unique_ptr<LinkMessage> answer;
    auto send = [&](qint64) {
        LinkMessage message;
        message.setType(type);
        message.setParams(params);
        message.setData(data);
        return m_link->writeMessage(message);
    };
    // The reply is copied field by field because onMessage() frees it, and hands its data to
    // recycle(), after take returns.
    auto take = [&](qint64, LinkMessage &reply) {
        answer = std::make_unique<LinkMessage>();
        answer->setType(reply.type());
        answer->setResult(reply.result());
        answer->setText(reply.text());
        answer->setParams(reply.params());
        answer->setAttributes(reply.attributes());
        answer->setData(reply.data());
        return true;
    };
    if (!m_link || !pipeline(1, 1, send, take))
        return nullptr;
    return answer;
}

qint64 LinkDriver::readAll(const QString &id, qint64 size, qint64 chunk, int inFlight)
{
    // The number of reads, rounded up: 10 MiB in 4 MiB chunks is 3, and the last one expects 2 MiB
    // and a returned pos of 10 MiB.
    const qint64 count = (size + chunk - 1) / chunk;
    qint64 bytes = 0;
    // Captures by reference; pipeline() does not return before the run ends.
    auto send = [&](qint64 index) {
        LinkMessage message;
        message.setType(LinkMessage::FileRead);
        message.setParams({{QStringLiteral("ID"), id},
                           {QStringLiteral("pos"), index * chunk},
                           {QStringLiteral("maxReadSize"), chunk}});
        return m_link->writeMessage(message);
    };
    auto take = [&](qint64 index, LinkMessage &reply) {
        const qint64 expected = qMin(chunk, size - index * chunk);
        if (reply.result() != LinkMessage::OK || reply.data().size() != expected)
            return false;
        bytes += expected;
        return reply.params().value(QStringLiteral("pos")).toLongLong() == index * chunk + expected;
    };
    return pipeline(count, inFlight, send, take) ? bytes : -1;
}

bool LinkDriver::startRead(const QString &id, qint64 size, qint64 chunk, int inFlight)
{
    const qint64 count = (size + chunk - 1) / chunk;
    // Captured by value: these callbacks run from onMessage() after startRead() has returned.
    auto send = [this, id, chunk](qint64 index) {
        LinkMessage message;
        message.setType(LinkMessage::FileRead);
        message.setParams({{QStringLiteral("ID"), id},
                           {QStringLiteral("pos"), index * chunk},
                           {QStringLiteral("maxReadSize"), chunk}});
        return m_link->writeMessage(message);
    };
    auto take = [this, size, chunk](qint64 index, LinkMessage &reply) {
        const qint64 expected = qMin(chunk, size - index * chunk);
        if (reply.result() != LinkMessage::OK || reply.data().size() != expected)
            return false;
        // The bytes are counted in the run, where readResult() reads them.
        m_run->bytes += expected;
        return reply.params().value(QStringLiteral("pos")).toLongLong() == index * chunk + expected;
    };
    return startPipeline(count, inFlight, send, take);
}

qint64 LinkDriver::writeAll(const QString &id, qint64 size, const QByteArray &chunk, int inFlight)
{
    // Each write carries one chunk and the last is cut short: 10 MiB in 4 MiB chunks sends 4, 4
    // and 2 MiB at pos 0, 4 and 8 MiB.
    const qint64 count = (size + chunk.size() - 1) / chunk.size();
    qint64 bytes = 0;
    auto send = [&](qint64 index) {
        LinkMessage message;
        message.setType(LinkMessage::FileWrite);
        message.setParams({{QStringLiteral("ID"), id}, {QStringLiteral("pos"), index * chunk.size()}});
        const qint64 length = qMin<qint64>(chunk.size(), size - index * chunk.size());
        message.setData(length == chunk.size() ? chunk : chunk.left(int(length)));
        return m_link->writeMessage(message);
    };
    auto take = [&](qint64, LinkMessage &reply) {
        if (reply.result() != LinkMessage::OK)
            return false;
        // The total counts bytesWritten as the serving process reports it, so the caller can
        // compare it with size.
        bytes += reply.params().value(QStringLiteral("bytesWritten")).toLongLong();
        return true;
    };
    return pipeline(count, inFlight, send, take) ? bytes : -1;
}

void LinkDriver::closeLink()
{
    if (m_link)
        m_link->disconnectFromHost();
}
