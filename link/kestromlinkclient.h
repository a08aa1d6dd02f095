#pragma once

#include "deviceidentity.h"
#include "systemconfig.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QAbstractSocket>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QVariantHash>

#include <mutex>

class DataLinkPool;
class HostResource;
class LinkMessage;
class LinkSocket;
class QTimer;
class SslHelper;
struct RestRequest;

// The node's side of the cloud service: it provisions the device identity over the
// service's REST interface, keeps it in the profile folder and loads it into the
// shared TLS configuration that the links use. On the link side it keeps the command
// link to the relay alive, starts the data links the relay asks for and tells the
// relay about the node's shares.
class KestromLinkClient : public QNetworkAccessManager
{
    Q_OBJECT

public:
    // Provisioning only: without a host resource the link opens no data links.
    explicit KestromLinkClient(const SystemConfig &config, QObject *parent = nullptr);
    // `hostResource` is the tree the data links serve; not owned, it must outlive the client.
    KestromLinkClient(const SystemConfig &config, HostResource *hostResource, QObject *parent = nullptr);
    ~KestromLinkClient() override;

    // The keep-alive: a ping every `pingInterval` ms once the data links start, and the
    // command link dropped when a ping has no reply within `replyTimeout` ms.
    void setKeepAliveIntervals(int pingInterval, int replyTimeout);
    int pingInterval() const { return m_pingInterval; }
    int replyTimeout() const { return m_replyTimeout; }
    // Where the command and data links connect to.
    QString linkHost() const;
    quint16 linkPort() const { return m_linkPort; }
    DataLinkPool *dataLinks() const { return m_dataLinks; }
    // Share names and their absolute local paths.
    QHash<QString, QString> shares() const;

    QString deviceId() const { return m_identity.id(); }
    QString deviceKey() const { return m_identity.key(); }
    QString certificateUserName() const { return m_certUserName; }
    QString certificateHash() const { return m_certHash; }
    int linkState() const { return m_linkState; }
    // Why the last sign-in or link attempt failed, naming the host and port it went
    // to; empty after a success.
    QString lastError() const { return m_lastError; }
    const ProfilePaths &profilePaths() const { return m_identity.paths(); }

    // A REST call that has not finished after this long fails. The service gives
    // no time-out of its own, and a silent peer must not hang provisioning.
    void setRestTimeout(int milliseconds) { m_restTimeout = milliseconds; }
    int restTimeout() const { return m_restTimeout; }

    // Loads the device key, the service CA and the device certificate into the
    // shared TLS configuration; true when it is ready for a link.
    bool loadIdentity();

public slots:
    void ConnectToCloud();
    void ResetDeviceId();
    void clearDeviceId();
    // Takes back what clearDeviceId() set aside, for a sign-in that never started.
    void restoreDeviceId();
    void RemoveUserKey();
    bool authRequested(const QString &userName, const QString &password);
    bool keyAuthRequested(const QString &key);
    void DisconnectFromCloud();
    // These three may be called from any thread.
    void AddLocalShare(QString shareName, QString sharePath);
    void RemoveLocalShare(QString shareName);
    // "name:path", or a path whose last component names the share.
    void AddShare(QString sharePath);
    void resetTimer();
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);
    void collectionChanged(QString collectionPath, QString localPath);
    bool createAccountRequested(const QString &server, const QString &userName, const QString &password,
                                const QByteArray &postData);

signals:
    void PrivateKeyStatus(const QString &statusString);
    void PrivateKeyError(const QString &errorString);
    void SslOK(const QString &commonName, const QString &givenName, const QString &certhash,
               const QString &validFrom, const QString &validTo);
    void accountCreated(const QString &commonName, const QString &givenName);
    void NoSslSupport();
    // Receivers connected directly may set `ignore` to go on despite the errors.
    void sslError(const QList<QSslError> &errorList, bool &ignore);
    void sslWarning(const QList<QSslError> &errorList);
    void CloudPKIConnectionError(QNetworkReply::NetworkError error);
    void ShareExists(const QString &shareName);
    void beforePost(QNetworkRequest *request);
    void linkConnected();
    void linkDisconnected();
    void connectionError(QAbstractSocket::SocketError socketError);

private slots:
    void requestFinished(QNetworkReply *reply);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void timeToPing();
    void messageRecieved(LinkSocket *serverSocket, LinkMessage *message);
    void socketDisconnected();
    void socketConnected();
    void onSslError(QList<QSslError> errors);
    void onConnectionError(QAbstractSocket::SocketError socketError);

private:
    QUrl restBase() const;
    // The system's authorities plus those of the configuration's CA file; empty when it
    // names none (the default configuration's then apply).
    QList<QSslCertificate> restAuthorities() const;
    // Posts the call and waits in a nested event loop; true when the reply
    // carried one of the service's success markers.
    bool sendAndWait(const RestRequest &call);
    bool provision(const QString &userName, const QString &password);
    bool writeReplyBody(const QString &path, QNetworkReply *reply);

    SystemConfig m_config;
    DeviceIdentity m_identity;
    QString m_certUserName;
    QString m_certHash;
    // 3 idle or disconnected, 2 connecting, 1 authorizing, 0 linked (data links asked for).
    int m_linkState = 3;
    QString m_lastError;
    bool m_treatSslErrorsAsWarnings = false;
    int m_restTimeout = 60000;
    SslHelper *m_sslHelper = nullptr;
    QHash<QNetworkReply *, bool> m_replySuccess;

    // Link side (kestromlinkclient_link.cpp).
    void openCommandLink();
    // Closes the command link and every data link now, and waits (bounded) until the
    // data links' threads have ended.
    void dropAllLinks();
    void forgetCommandSocket(LinkSocket *socket);
    void startDataLinks(const LinkMessage &message);
    void switchPort(const LinkMessage &message);
    void sendUpdateShare(const QString &key = QString(), const QString &shareName = QString());
    // Writes a notice on the command link; dropped without one.
    bool sendCommand(const LinkMessage &message);
    QTimer *createReplyTimer();
    DataLinkPool *createDataLinks();

    HostResource *m_hostResource = nullptr;
    QPointer<LinkSocket> m_commandSocket;
    // The command link's TLS errors were let through (by the setting or a receiver of
    // sslError): the data links then go on unverified too, each with a warning.
    bool m_relayUnverified = false;
    // Why this side refused the relay's certificate on the current command link; empty
    // when it did not.
    QStringList m_relayRefusal;
    quint16 m_linkPort = m_config.port;
    DataLinkPool *m_dataLinks = createDataLinks();
    QTimer *m_replyTimer = createReplyTimer();
    int m_pingInterval = 10000;
    int m_replyTimeout = 10000;
    // The share table is read from any thread (shares()); the worker list and its
    // counters are the data link pool's, under its own lock.
    mutable std::mutex m_shareMutex;
    QHash<QString, QString> m_shares;
};
