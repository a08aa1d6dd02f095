#pragma once

#include "kestrom.h"
#include "peercredentials.h"
#include "servicelock.h"
#include "servicerequest.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QTimer>

class ControlListener;
class QLocalSocket;

// The service end of the control channel: turns each request of a control instance
// into a signal and answers status requests from what the node last reported.
class IPCServer : public QObject
{
    Q_OBJECT

public:
    // What one service spends on its control clients. Control instances send one small
    // request and go; anything beyond these is a client that misbehaves.
    struct Limits
    {
        // Connected clients; a newcomer beyond it pushes out the one quiet the longest.
        int maxClients = 64;
        // Replies a client has not read yet; past it the client is dropped.
        qint64 maxUnsentBytes = 64 * 1024;
        // Request bytes of all clients waiting for the rest of their frame; past it the
        // client holding the most is dropped. Room for one frame of the largest size.
        qint64 maxBufferedBytes = 4 * 1024 * 1024;
        // A client that has sent nothing for this long is dropped.
        int idleTimeoutMs = 60000;
        // How soon accepting is tried again after the process ran out of descriptors.
        int acceptRetryMs = 500;
    };

    // The group whose members may command a service of the whole machine, besides root.
    static QString defaultAdminGroup() { return QStringLiteral("sudo"); }

    IPCServer(bool runsAsSystem, QObject *parent = nullptr);
    ~IPCServer() override;

    // False when the channel's socket could not be taken (another service holds it,
    // or its folder is unsafe); the reason has been logged and the service must end.
    bool isListening() const;
    QString serverName() const { return m_serverName; }

    Limits limits() const { return m_limits; }
    void setLimits(const Limits &limits);
    // Only a service of the whole machine asks who is calling: a session's socket is
    // its user's alone.
    void setAdminGroup(const QString &group) { m_adminGroup = group; }
    QString adminGroup() const { return m_adminGroup; }
    int clientCount() const { return m_clients.size(); }

signals:
    void addShare(const QString &share);
    void removeShare(const QString &share);
    void showStorage();
    void showCloud();
    void showShare(const QString &share);
    void connectClient();
    void parseUrl(const QString &share);
    void disconnectClient();
    void resetLink();
    void authRequest(const QString &user, const QString &password);
    void linkStorage();
    void quit();
    // Answered through requestOutcome() with the details text.
    void detailsRequested();

public slots:
    void stateChanged(Kestrom::ConnectionState status, const QString &statusMessage);
    void certLoaded(const QString &userName, const QString &deviceId, const QString &linkId, const QString &validFrom,
                    const QString &validTo);
    // What became of the request being dispatched, told by a slot reached from one of
    // the request signals; the reply to the control instance carries it. Without a
    // call a request counts as done.
    void requestOutcome(bool done, const QString &text);
    // The sign-in asked for by login requests has ended; the control instances that
    // asked are told how.
    void signInFinished(bool succeeded, const QString &text);

private slots:
    void serviceRequested();
    void broadcastResponse(const ServiceResponse &response);
    void clientDisconnected();
    void clientConnected(qintptr descriptor);
    void setState(ServiceState state, const QString &message);
    void dropIdleClients();

private:
    struct Client
    {
        QByteArray buffer; // bytes of a request not yet whole
        qint64 lastHeard = 0;
        PeerCredentials::Identity peer;
        int administrator = -1; // looked up at the first request that needs it
    };

    bool listen(bool runsAsSystem);
    void dispatch(QLocalSocket *client, const ServiceRequest &request);
    bool mayChangeState(QLocalSocket *client);
    void sendResponse(QLocalSocket *client, const ServiceResponse &response);
    void dropClient(QLocalSocket *client);
    void enforceBufferLimit();
    ServiceResponse statusResponse() const;
    // Emits the request's signal and answers with what the receivers reported.
    template<typename Emit>
    void carryOut(QLocalSocket *client, Emit emitRequest);

    struct Outcome
    {
        bool done = true;
        QString text;
    };

    QString m_userName;
    QString m_deviceId;
    QString m_validTo;
    ControlListener *m_listener = nullptr;
    QList<QLocalSocket *> m_clients;
    // Control instances waiting to hear how their sign-in ended.
    QList<QLocalSocket *> m_signInWaiters;
    Outcome m_outcome;
    QHash<QLocalSocket *, Client> m_clientState;
    // Recursive: a slot reached from a signal emitted during dispatch may come back
    // here (a status change caused by a request).
    mutable QRecursiveMutex m_mutex;
    ServiceState m_state = Working;
    QString m_statusMessage;
    QString m_serverName;
    ServiceLock m_lock;
    bool m_checksCallers = false;
    QString m_adminGroup = defaultAdminGroup();
    Limits m_limits;
    QElapsedTimer m_clock;
    QTimer m_idleSweep;
};
