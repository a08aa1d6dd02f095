#pragma once

#include "accountstore.h"
#include "certificateauthority.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class WebGateway;

// The provisioning REST interface of the stand-in cloud, over HTTPS: checks
// accounts, hands out the CA certificate, signs device certificate requests and
// forgets device keys. Requests are served on threads of its own.
class RestService
{
public:
    struct Request
    {
        QString path;
        QByteArray authorization;
        QByteArray contentType;
        QByteArray body;                     // empty for multipart forms
        QHash<QByteArray, QByteArray> form; // fields of a multipart form
    };

    RestService(const CertificateAuthority &ca, AccountStore *accounts);
    ~RestService();
    RestService(const RestService &) = delete;
    RestService &operator=(const RestService &) = delete;

    // Listens on `host` (loopback by default) and `port`, 0 for any free port.
    bool start(quint16 port = 0, const QString &host = QStringLiteral("127.0.0.1"));
    void stop();
    // Further names its certificate carries, besides the listening address and the
    // loopback names; set before start().
    void setHostNames(const QStringList &names) { m_hostNames = names; }
    // The web gateway to serve beside the REST routes, on the same port; set before start().
    void setGateway(WebGateway *gateway) { m_gateway = gateway; }
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }

    // Every request that reached the service, in order of arrival: tests check
    // what the node sent, and that it sent nothing.
    QList<Request> requests() const;
    int requestCount() const;
    void clearRequests();

    // Device id -> common name of the certificate signed for it.
    QHash<QString, QString> devices() const;

    // For tests of the node's reply handling: successful replies without the
    // marker headers that tell the node what succeeded.
    void setMarkersEnabled(bool enabled);

private:
    void record(const Request &request);

    struct Server;
    std::unique_ptr<Server> m_server;
    CertificateAuthority m_ca;
    AccountStore *m_accounts;
    QStringList m_hostNames;
    WebGateway *m_gateway = nullptr;
    quint16 m_port = 0;
    QString m_error;

    // Taken on the server's threads and the caller's; a standard mutex so that the thread
    // sanitizer, blind inside Qt, sees it.
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
    QHash<QString, QString> m_devices;
    bool m_markers = true;

    friend struct RestHandlers;
};
