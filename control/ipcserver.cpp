#include "ipcserver.h"

#include "controlchannel.h"
#include "controlframe.h"
#include "controllog.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMutexLocker>

#include <utility>

namespace {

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

IPCServer::IPCServer(bool runsAsSystem, QObject *parent) : QObject(parent), m_statusMessage(tr("Service started"))
{
    qRegisterMetaType<ServiceResponse>("ServiceResponse");
    qRegisterMetaType<ServiceState>("ServiceState");
    Kestrom::registerMetaTypes();

    m_serverName = runsAsSystem ? ControlChannel::globalName() : ControlChannel::sessionName();
    if (!listen(runsAsSystem))
        return;
    connect(m_server, &QLocalServer::newConnection, this, &IPCServer::clientConnected);
}

IPCServer::~IPCServer()
{
    // Closing a socket reports its disconnection, which must not come back here.
    const QList<QLocalSocket *> clients = std::exchange(m_clients, {});
    for (QLocalSocket *client : clients) {
        client->disconnect(this);
        delete client;
    }
}

bool IPCServer::listen(bool runsAsSystem)
{
    const ControlChannel::Location location = ControlChannel::serverLocation(m_serverName);
    if (!location.isSafe()) {
        qCCritical(lcControl).noquote() << "Can not start IPC server on local socket/named pipe:" << location.path;
        qCCritical(lcControl).noquote() << "Refusing an unsafe place for the control socket:" << location.error;
        return false;
    }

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
    QLocalServer::removeServer(location.path);

    m_server = new QLocalServer(this);
    // Control instances of every user reach a system service; a session service is
    // its user's alone, since a login request carries a password.
    m_server->setSocketOptions(runsAsSystem ? QLocalServer::WorldAccessOption : QLocalServer::UserAccessOption);
    if (!m_server->listen(location.path)) {
        qCCritical(lcControl).noquote() << "Can not start IPC server on local socket/named pipe:" << location.path;
        qCCritical(lcControl).noquote() << m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    return true;
}

bool IPCServer::isListening() const
{
    return m_server && m_server->isListening();
}

void IPCServer::clientConnected()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        QMutexLocker lock(&m_mutex);
        connect(client, &QLocalSocket::readyRead, this, &IPCServer::serviceRequested);
        connect(client, &QLocalSocket::disconnected, this, &IPCServer::clientDisconnected);
        m_clients.append(client);
        m_buffers.insert(client, QByteArray());
    }
}

void IPCServer::clientDisconnected()
{
    auto *client = qobject_cast<QLocalSocket *>(sender());
    if (!client)
        return;
    QMutexLocker lock(&m_mutex);
    m_clients.removeAll(client);
    m_signInWaiters.removeAll(client);
    m_buffers.remove(client);
    client->deleteLater();
}

void IPCServer::dropClient(QLocalSocket *client)
{
    QMutexLocker lock(&m_mutex);
    m_clients.removeAll(client);
    m_signInWaiters.removeAll(client);
    m_buffers.remove(client);
    client->disconnect(this);
    client->abort();
    client->deleteLater();
}

void IPCServer::serviceRequested()
{
    auto *client = qobject_cast<QLocalSocket *>(sender());
    if (!client)
        return;
    QMutexLocker lock(&m_mutex);
    if (!m_buffers.contains(client))
        return;
    m_buffers[client].append(client->readAll());

    // A reply or a slot reached during dispatch may see the client go; look its
    // buffer up afresh for every frame.
    for (;;) {
        auto buffer = m_buffers.find(client);
        if (buffer == m_buffers.end())
            return;
        ServiceRequest request;
        const ControlFrame::TakeResult result = ControlFrame::take(*buffer, &request.type, &request.payload);
        if (result == ControlFrame::TakeResult::Incomplete)
            return;
        if (result == ControlFrame::TakeResult::Malformed) {
            qCWarning(lcControl) << "Dropping a control client that sent a malformed frame";
            dropClient(client);
            return;
        }
        dispatch(client, request);
    }
}

template<typename Emit>
void IPCServer::carryOut(QLocalSocket *client, Emit emitRequest)
{
    m_outcome = Outcome();
    emitRequest();
    const Outcome outcome = std::exchange(m_outcome, Outcome());
    // A receiver may have closed the connection meanwhile (a quit, for one).
    if (m_clients.contains(client))
        sendResponse(client, {outcome.done ? RequestDone : RequestRefused, outcome.text.toUtf8()});
}

void IPCServer::dispatch(QLocalSocket *client, const ServiceRequest &request)
{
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
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            sendResponse(client, {2, tr("Invalid authentication").toUtf8()});
            break;
        }
        // Only the first colon separates: a password may contain colons.
        m_signInWaiters.append(client);
        emit resetLink();
        emit authRequest(text.left(colon), text.mid(colon + 1));
        sendResponse(client, statusResponse());
        break;
    }
    case QuitRequest:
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
    m_outcome.done = done;
    m_outcome.text = text;
}

void IPCServer::signInFinished(bool succeeded, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    const QList<QLocalSocket *> waiters = std::exchange(m_signInWaiters, {});
    for (QLocalSocket *client : waiters) {
        if (m_clients.contains(client))
            sendResponse(client, {succeeded ? RequestDone : RequestRefused, text.toUtf8()});
    }
}

ServiceResponse IPCServer::statusResponse() const
{
    QMutexLocker lock(&m_mutex);
    const QStringList parts{m_statusMessage, QStringLiteral("User: ") + m_userName,
                            QStringLiteral("DeviceId: ") + m_deviceId, QStringLiteral("Valid to: ") + m_validTo};
    return {m_state, parts.join(QLatin1Char(';')).toUtf8()};
}

void IPCServer::sendResponse(QLocalSocket *client, const ServiceResponse &response)
{
    client->write(ControlFrame::encode(response.type, response.payload));
    if (client->bytesToWrite() > 0 && !client->waitForBytesWritten(30000))
        qCCritical(lcControl) << "SendResponse: Data not sent!";
    client->flush();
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
