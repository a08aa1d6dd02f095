#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The provisioning service's five calls: URL, headers and body of each POST.
// `base` is the REST base URL (scheme, service host, REST port and path).
struct RestRequest
{
    QNetworkRequest request;
    QByteArray body;

    static RestRequest checkAuth(const QUrl &base, const QString &userName, const QString &password);
    static RestRequest addUser(const QUrl &base, const QString &server, const QString &deviceId,
                               const QByteArray &postData);
    static RestRequest getCa(const QUrl &base, const QString &deviceId);
    static RestRequest signCsr(const QUrl &base, const QString &deviceId, const QByteArray &csr,
                               const QString &userName);
    static RestRequest removeKey(const QUrl &base, const QString &deviceId);

    // The multipart form of signCsr, fixed boundary and CR LF line ends.
    static QByteArray signCsrBody(const QByteArray &csr, const QString &userName);
    static constexpr const char *boundary = "1BEF0A57BE110FD467A";
};
