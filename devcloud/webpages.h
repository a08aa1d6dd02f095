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
    // The page of a public link to a file: its name, its size and a way to download it.
    static QByteArray sharedFile(const QString &name, qint64 size, const QString &downloadUrl);
    // Why a public link cannot be opened (expired, removed, its device offline).
    static QByteArray linkRefused(const QString &why);

private:
    static QByteArray frame(const QString &title, const QString &body);
};
