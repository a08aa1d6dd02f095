#pragma once

#include "deviceidentity.h"
#include "systemconfig.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

class SslHelper;
struct RestRequest;

// The node's side of the cloud service: it provisions the device identity over the
// service's REST interface, keeps it in the profile folder and loads it into the
// shared TLS configuration that the links use.
class KestromLinkClient : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit KestromLinkClient(const SystemConfig &config, QObject *parent = nullptr);
    ~KestromLinkClient() override;

    QString deviceId() const { return m_identity.id(); }
    QString deviceKey() const { return m_identity.key(); }
    QString certificateUserName() const { return m_certUserName; }
    QString certificateHash() const { return m_certHash; }
    int linkState() const { return m_linkState; }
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
    void RemoveUserKey();
    bool authRequested(const QString &userName, const QString &password);
    bool keyAuthRequested(const QString &key);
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

private slots:
    void requestFinished(QNetworkReply *reply);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    QUrl restBase() const;
    // Posts the call and waits in a nested event loop; true when the reply
    // carried one of the service's success markers.
    bool sendAndWait(const RestRequest &call);
    bool provision(const QString &userName, const QString &password);
    bool writeReplyBody(const QString &path, QNetworkReply *reply);

    SystemConfig m_config;
    DeviceIdentity m_identity;
    QString m_certUserName;
    QString m_certHash;
    // 3 idle or disconnected, 2 connecting, 1 authorizing.
    int m_linkState = 3;
    bool m_treatSslErrorsAsWarnings = false;
    int m_restTimeout = 60000;
    SslHelper *m_sslHelper = nullptr;
    QHash<QNetworkReply *, bool> m_replySuccess;
};
