#pragma once

#include "kestrom.h"
#include "servicelock.h"
#include "servicerequest.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

class QLocalServer;
class QLocalSocket;

// The service end of the control channel: turns each request of a control instance
// into a signal and answers status requests from what the node last reported.
class IPCServer : public QObject
{
    Q_OBJECT

public:
    IPCServer(bool runsAsSystem, QObject *parent = nullptr);
    ~IPCServer() override;

    // False when the channel's socket could not be taken (another service holds it,
    // or its folder is unsafe); the reason has been logged and the service must end.
    bool isListening() const;
    QString serverName() const { return m_serverName; }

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
    void clientConnected();
    void setState(ServiceState state, const QString &message);

private:
    bool listen(bool runsAsSystem);
    void dispatch(QLocalSocket *client, const ServiceRequest &request);
    void sendResponse(QLocalSocket *client, const ServiceResponse &response);
    void dropClient(QLocalSocket *client);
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
    QLocalServer *m_server = nullptr;
    QList<QLocalSocket *> m_clients;
    // Control instances waiting to hear how their sign-in ended.
    QList<QLocalSocket *> m_signInWaiters;
    Outcome m_outcome;
    QHash<QLocalSocket *, QByteArray> m_buffers;
    // Recursive: a slot reached from a signal emitted during dispatch may come back
    // here (a status change caused by a request).
    mutable QRecursiveMutex m_mutex;
    ServiceState m_state = Working;
    QString m_statusMessage;
    QString m_serverName;
    ServiceLock m_lock;
};
