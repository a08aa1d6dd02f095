/*
 * Runs the service end of the control channel. It takes a lock file beside the socket path, so
 * that only one service listens, and accepts connections handed over by a ControlListener. Each
 * client's unfinished bytes, last activity, peer identity and cached admin check are kept in
 * m_clientState, beside m_clients. On each read the socket is drained, whole frames are cut out,
 * state-changing requests are checked and turned into signals, and carryOut() answers with what
 * the slots report through requestOutcome(). Client count, idle time, unread replies and buffered
 * bytes are each bounded by dropping a client.
 */
#include "ipcserver.h"

#include "controlchannel.h"
#include "controlframe.h"
#include "controllistener.h"
#include "controllog.h"

#include <QFile>
#include <QLocalSocket>
#include <QMutexLocker>

#include <utility>

namespace {

// Maps the node's connection state to the status value reported to control instances. The two
// in-progress states, Authorization and Connecting, both report Working.
ServiceState serviceStateFor(Kestrom::ConnectionState state)
{
    switch (state) {
    case Kestrom::AuthorizationError:
        return AuthorizationFailed;
    case Kestrom::ConnectionError:
        return ConnectionFailed;
    case Kestrom::Connected:
        return Online;
    case Kestrom::Disconnected:
        return Offline;
    case Kestrom::Authorization:
    case Kestrom::Connecting:
        break;
    }
    return Working;
}

} // namespace

IPCServer::IPCServer(bool runsAsSystem, QObject *parent)
    : QObject(parent), m_statusMessage(tr("Service started")), m_checksCallers(runsAsSystem)
{
    // Registered so these types can travel through queued signal connections.
    qRegisterMetaType<ServiceResponse>("ServiceResponse");
    qRegisterMetaType<ServiceState>("ServiceState");
    Kestrom::registerMetaTypes();

    // Every lastHeard stamp and the idle check measure from this clock, so it has to run before
    // any client is accepted.
    m_clock.start();
    connect(&m_idleSweep, &QTimer::timeout, this, &IPCServer::dropIdleClients);
    // Starts the idle sweep with the default limits. The listener does not exist yet, so its retry
    // interval is set later, in listen().
    setLimits(m_limits);

    m_serverName = runsAsSystem ? ControlChannel::globalName() : ControlChannel::sessionName();
    // On failure the accepted signal is never connected, and isListening() reports false.
    if (!listen(runsAsSystem))
        return;
    connect(m_listener, &ControlListener::accepted, this, &IPCServer::clientConnected);
}

IPCServer::~IPCServer()
{
    // Closing a socket reports its disconnection, which must not come back here.
    const QList<QLocalSocket *> clients = std::exchange(m_clients, {});
    m_clientState.clear();
    for (QLocalSocket *client : clients) {
        // Each socket is cut off from this object before deletion, so that its disconnected signal
        // reaches no slot here.
        client->disconnect(this);
        delete client;
    }
}

void IPCServer::setLimits(const Limits &limits)
{
    m_limits = limits;
    // A client is dropped at most a quarter of the time-out late.
    m_idleSweep.start(qBound(10, m_limits.idleTimeoutMs / 4, 15000));
    // Before listen() has run there is no listener; listen() applies the interval itself when it
    // creates one.
    if (m_listener)
        m_listener->setRetryInterval(m_limits.acceptRetryMs);
}

bool IPCServer::listen(bool runsAsSystem)
{
    // An unsafe location stops the service before the lock file or the socket file is touched.
    const ControlChannel::Location location = ControlChannel::serverLocation(m_serverName);
    if (!location.isSafe()) {
        qCCritical(lcControl).noquote() << "Can not start IPC server on local socket/named pipe:" << location.path;
        qCCritical(lcControl).noquote() << "Refusing an unsafe place for the control socket:" << location.error;
        return false;
    }

    // Two services are kept apart by the lock file next to the socket. The socket file itself is
    // removed only once this lock is held.
    const ServiceLock::Result locked = m_lock.tryLock(location.path + QStringLiteral(".lock"));
    if (locked != ServiceLock::Locked) {
        qCCritical(lcControl).noquote() << "Can not start IPC server on local socket/named pipe:" << location.path;
        if (locked == ServiceLock::HeldElsewhere)
            qCCritical(lcControl).noquote() << "Service is already running, exit";
        else
            qCCritical(lcControl).noquote() << m_lock.errorString();
        return false;
    }
    // With the lock held, a socket file left in place is a crashed service's.
    QFile::remove(location.path);

    // Owned by this object. If listening fails it is deleted and the pointer reset, so
    // isListening() stays false.
    m_listener = new ControlListener(this);
    m_listener->setRetryInterval(m_limits.acceptRetryMs);
    // Control instances of every user reach a system service; a session service is
    // its user's alone, since a login request carries a password.
    const auto access = runsAsSystem ? ControlListener::Everyone : ControlListener::OwnerOnly;
    if (!m_listener->listen(location.path, access)) {
        qCCritical(lcControl).noquote() << "Can not start IPC server on local socket/named pipe:" << location.path;
        qCCritical(lcControl).noquote() << m_listener->errorString();
        delete m_listener;
        m_listener = nullptr;
        return false;
    }
    return true;
}

bool IPCServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

void IPCServer::clientConnected(qintptr descriptor)
{
    // dropClient() below takes this mutex again, which the recursive mutex allows.
    QMutexLocker lock(&m_mutex);
    // Make room first, so that the descriptor count never passes the limit.
    while (!m_clients.isEmpty() && m_clients.size() >= qMax(1, m_limits.maxClients)) {
        QLocalSocket *quietest = m_clients.first();
        for (QLocalSocket *client : qAsConst(m_clients)) {
            // Only a strictly older stamp replaces the choice, so on a tie the client that
            // connected earlier is dropped.
            if (m_clientState.value(client).lastHeard < m_clientState.value(quietest).lastHeard)
                quietest = client;
        }
        qCDebug(lcControl) << "Too many control clients: dropping the one quiet the longest";
        dropClient(quietest);
    }

    Client state;
    state.lastHeard = m_clock.elapsed();
    // Credentials are read from the raw descriptor, and only when callers are checked. Otherwise
    // peer keeps its default, and mayChangeState() grants every request.
    if (m_checksCallers)
        state.peer = PeerCredentials::ofSocket(descriptor);

    auto *client = new QLocalSocket(this);
    // No socket took ownership, so the descriptor is closed here. Nothing was added to the lists.
    if (!client->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcControl).noquote() << "Cannot take a control connection:" << client->errorString();
        ControlListener::closeDescriptor(descriptor);
        delete client;
        return;
    }
    connect(client, &QLocalSocket::readyRead, this, &IPCServer::serviceRequested);
    connect(client, &QLocalSocket::disconnected, this, &IPCServer::clientDisconnected);
    // The client enters both lists together, and clientDisconnected() and dropClient() remove it
    // from both.
    m_clients.append(client);
    m_clientState.insert(client, state);
}

void IPCServer::clientDisconnected()
{
    // sender() is the socket whose disconnected signal fired. A direct call has no sender and does
    // nothing.
    auto *client = qobject_cast<QLocalSocket *>(sender());
    if (!client)
        return;
    QMutexLocker lock(&m_mutex);
    m_clients.removeAll(client);
    m_signInWaiters.removeAll(client);
    m_clientState.remove(client);
    // The socket is still inside its own signal, so it is deleted later and not at once.
    client->deleteLater();
}

void IPCServer::dropClient(QLocalSocket *client)
{
    QMutexLocker lock(&m_mutex);
    m_clients.removeAll(client);
    m_signInWaiters.removeAll(client);
    m_clientState.remove(client);
    // Cut off before abort(), so that abort's disconnected signal does not run
    // clientDisconnected() and queue a second deletion.
    client->disconnect(this);
    client->abort();
    client->deleteLater();
}

void IPCServer::dropIdleClients()
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock.elapsed();
    // Loops over a copy because dropClient() changes m_clients during the loop.
    const QList<QLocalSocket *> clients = m_clients;
    for (QLocalSocket *client : clients) {
        // One waiting to hear how its sign-in ends is silent for a reason.
        if (m_signInWaiters.contains(client))
            continue;
        // Example: a client last heard at 10000 ms, with the default 60000 ms time-out, is dropped
        // at the first sweep at or after 70000 ms.
        if (now - m_clientState.value(client).lastHeard >= m_limits.idleTimeoutMs) {
            qCDebug(lcControl) << "Dropping an idle control client";
            dropClient(client);
        }
    }
}

void IPCServer::enforceBufferLimit()
{
    // Each round adds up all buffers and drops the client holding the most, until the total is
    // within the limit. Example: with the 4 MiB limit and buffers of 3 MiB and 2 MiB, the 3 MiB
    // client goes and the other stays.
    for (;;) {
        qint64 total = 0;
        QLocalSocket *largest = nullptr;
        for (auto it = m_clientState.cbegin(); it != m_clientState.cend(); ++it) {
            total += it->buffer.size();
            if (!largest || it->buffer.size() > m_clientState.value(largest).buffer.size())
                largest = it.key();
        }
        if (total <= m_limits.maxBufferedBytes || !largest)
            return;
        qCWarning(lcControl) << "Control clients hold too many unfinished requests: dropping the largest";
        dropClient(largest);
    }
}

void IPCServer::serviceRequested()
{
    auto *client = qobject_cast<QLocalSocket *>(sender());
    if (!client)
        return;
    QMutexLocker lock(&m_mutex);
    // A socket that was already dropped but still signals bytes has no entry and is ignored.
    auto state = m_clientState.find(client);
    if (state == m_clientState.end())
        return;
    // Frames are read in place and the rest is kept once at the end: a write of many
    // small requests must not cost a move of the whole buffer per request.
    QByteArray pending = std::exchange(state->buffer, QByteArray()) + client->readAll();
    // Any bytes count as activity, even part of a frame.
    state->lastHeard = m_clock.elapsed();

    int offset = 0;
    for (;;) {
        ServiceRequest request;
        // takeAt() moves offset past each whole frame. On Incomplete, offset stays at the start of
        // the partial frame, which is kept below.
        const ControlFrame::TakeResult result = ControlFrame::takeAt(pending, &offset, &request.type, &request.payload);
        if (result == ControlFrame::TakeResult::Incomplete)
            break;
        if (result == ControlFrame::TakeResult::Malformed) {
            qCWarning(lcControl) << "Dropping a control client that sent a malformed frame";
            // After a malformed frame the stream cannot be resynchronised, so none of its bytes
            // are kept.
            dropClient(client);
            return;
        }
        dispatch(client, request);
        // A reply or a slot reached during dispatch may have seen the client go.
        if (!m_clientState.contains(client))
            return;
    }
    // Looked up afresh: dispatch may have let other clients come and go.
    state = m_clientState.find(client);
    if (state != m_clientState.end())
        state->buffer = offset > 0 ? pending.mid(offset) : pending;
    // Checked after every read, so a partial frame counts against the shared limit at once. This
    // may drop the client just served.
    enforceBufferLimit();
}

bool IPCServer::mayChangeState(QLocalSocket *client)
{
    if (!m_checksCallers)
        return true;
    auto state = m_clientState.find(client);
    if (state == m_clientState.end())
        return false;
    // -1 means the admin check has not run yet. The answer is then stored as 1 or 0 for the rest
    // of the connection, so a change of group membership shows only on a new connection.
    if (state->administrator < 0)
        state->administrator = PeerCredentials::isAdministrator(state->peer, m_adminGroup) ? 1 : 0;
    return state->administrator == 1;
}

template<typename Emit>
void IPCServer::carryOut(QLocalSocket *client, Emit emitRequest)
{
    // Reset before emitting, so a slot calling requestOutcome() starts from "done" with no text.
    // With no such call the reply is RequestDone with an empty payload.
    m_outcome = Outcome();
    emitRequest();
    // Taken out and reset at once, so a requestOutcome() call outside a dispatch changes only an
    // Outcome that the next carryOut() throws away.
    const Outcome outcome = std::exchange(m_outcome, Outcome());
    // A receiver may have closed the connection meanwhile (a quit, for one).
    if (m_clients.contains(client))
        sendResponse(client, {outcome.done ? RequestDone : RequestRefused, outcome.text.toUtf8()});
}

void IPCServer::dispatch(QLocalSocket *client, const ServiceRequest &request)
{
    // This first switch only guards access. The listed types need mayChangeState(), while
    // StatusRequest, DetailsRequest and unknown types pass for any caller.
    switch (request.type) {
    case AddShareRequest:
    case RemoveShareRequest:
    case ShowStorageRequest:
    case ConnectRequest:
    case DisconnectRequest:
    case LinkStorageRequest:
    case ParseUrlRequest:
    case LoginRequest:
    case QuitRequest:
        if (!mayChangeState(client)) {
            const PeerCredentials::Identity peer = m_clientState.value(client).peer;
            qCWarning(lcControl).noquote()
                << "Permission denied: request" << request.type << "from"
                << (peer.known ? PeerCredentials::userName(peer.uid) : QStringLiteral("an unknown user"));
            // The refusal type is PermissionDeniedReply, the type sendConfirmed() in the client
            // looks for.
            sendResponse(client, {PermissionDeniedReply, tr("Permission denied").toUtf8()});
            return;
        }
        break;
    default:
        break;
    }

    const QString text = QString::fromUtf8(request.payload);
    switch (request.type) {
    case StatusRequest:
        sendResponse(client, statusResponse());
        break;
    case AddShareRequest:
        // The share's page is opened by whoever added it, with the share's name,
        // and only when it was added.
        carryOut(client, [&] { emit addShare(text); });
        break;
    case RemoveShareRequest:
        carryOut(client, [&] { emit removeShare(text); });
        break;
    case ShowStorageRequest:
        carryOut(client, [&] { emit showStorage(); });
        break;
    case ConnectRequest:
        carryOut(client, [&] { emit connectClient(); });
        break;
    case DisconnectRequest:
        carryOut(client, [&] { emit disconnectClient(); });
        break;
    case LinkStorageRequest:
        carryOut(client, [&] { emit linkStorage(); });
        break;
    case ParseUrlRequest:
        carryOut(client, [&] { emit parseUrl(text); });
        break;
    case LoginRequest: {
        // Example: "u:pa:ss" gives user u and password pa:ss.
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            // Without a colon no sign-in starts, and the caller is not added to the waiters.
            sendResponse(client, {2, tr("Invalid authentication").toUtf8()});
            break;
        }
        // Only the first colon separates: a password may contain colons.
        m_signInWaiters.append(client);
        // The client was added to the waiters before these signals, so a sign-in that ends while
        // they are emitted still reaches it through signInFinished().
        emit resetLink();
        emit authRequest(text.left(colon), text.mid(colon + 1));
        // The immediate answer is the status. The sign-in result follows later as its own
        // RequestDone or RequestRefused frame.
        sendResponse(client, statusResponse());
        break;
    }
    case QuitRequest:
        // Both signals run inside one carryOut(), so one reply covers them. If a receiver of quit
        // closes the connection, no reply is sent.
        carryOut(client, [&] {
            emit disconnectClient();
            emit quit();
        });
        break;
    case DetailsRequest:
        carryOut(client, [&] { emit detailsRequested(); });
        break;
    default:
        // Unknown requests come from newer control instances: ignore them.
        break;
    }
}

void IPCServer::requestOutcome(bool done, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    // A refusal stands even when a later receiver reports success.
    if (!m_outcome.done)
        return;
    // Example: one receiver reports (false, "busy") and a later one (true, "ok"), and the reply is
    // RequestRefused with "busy". Two successes keep the later text.
    m_outcome.done = done;
    m_outcome.text = text;
}

void IPCServer::signInFinished(bool succeeded, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    // The list is emptied first, so each waiter hears once and a later login builds a new list.
    // Clients gone in the meantime are skipped.
    const QList<QLocalSocket *> waiters = std::exchange(m_signInWaiters, {});
    for (QLocalSocket *client : waiters) {
        if (m_clients.contains(client))
            sendResponse(client, {succeeded ? RequestDone : RequestRefused, text.toUtf8()});
    }
}

ServiceResponse IPCServer::statusResponse() const
{
    QMutexLocker lock(&m_mutex);
    // Example: state Online with message m gives type 3 and payload "m;User: u;DeviceId: d;Valid
    // to: v". A field not loaded yet leaves only its prefix.
    const QStringList parts{m_statusMessage, QStringLiteral("User: ") + m_userName,
                            QStringLiteral("DeviceId: ") + m_deviceId, QStringLiteral("Valid to: ") + m_validTo};
    return {m_state, parts.join(QLatin1Char(';')).toUtf8()};
}

void IPCServer::sendResponse(QLocalSocket *client, const ServiceResponse &response)
{
    // Never waits: what the socket cannot take now goes out from the event loop.
    client->write(ControlFrame::encode(response.type, response.payload));
    client->flush();
    // Example: with the 64 KiB limit, a client whose unread replies pass 65536 bytes is dropped
    // right after the write that crossed it. This is why serviceRequested() checks m_clientState
    // after each dispatch.
    if (client->bytesToWrite() > m_limits.maxUnsentBytes) {
        qCCritical(lcControl) << "SendResponse: Data not sent!";
        qCWarning(lcControl) << "Dropping a control client that does not read its replies";
        dropClient(client);
    }
}

void IPCServer::broadcastResponse(const ServiceResponse &response)
{
    QMutexLocker lock(&m_mutex);
    // A client may drop out while another is written to.
    const QList<QLocalSocket *> clients = m_clients;
    for (QLocalSocket *client : clients) {
        if (m_clients.contains(client))
            sendResponse(client, response);
    }
}

void IPCServer::stateChanged(Kestrom::ConnectionState status, const QString &statusMessage)
{
    setState(serviceStateFor(status), statusMessage);
}

void IPCServer::setState(ServiceState state, const QString &message)
{
    QMutexLocker lock(&m_mutex);
    // A repeated state keeps its earlier message, even when the new message differs.
    if (state == m_state)
        return;
    m_state = state;
    m_statusMessage = message;
}

void IPCServer::certLoaded(const QString &userName, const QString &deviceId, const QString &linkId,
                           const QString &validFrom, const QString &validTo)
{
    Q_UNUSED(linkId)
    Q_UNUSED(validFrom)
    m_userName = userName;
    m_deviceId = deviceId;
    m_validTo = validTo;
}
