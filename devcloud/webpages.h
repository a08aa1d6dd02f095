#pragma once

#include <QByteArray>
#include <QString>

// The few pages the web gateway writes itself, before a device is involved: sign-in,
// the device-link note and the honest notes on what the stand-in does not do. Every
// text put into a page is escaped.
class WebPages
{
public:
    static QByteArray signIn(const QString &message = QString());
    static QByteArray linked(const QString &storageId, const QStringList &devices);
    static QByteArray resetPassword();
    static QByteArray registerAccount();
    static QByteArray noDevice(const QString &why);

private:
    static QByteArray frame(const QString &title, const QString &body);
};
