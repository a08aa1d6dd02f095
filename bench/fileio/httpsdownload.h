#pragma once

#include <QSslConfiguration>
#include <QString>

// Fetches one file over HTTPS/1.1 with a single connection, counting the body
// bytes and throwing them away, as a browser's download would cost a server.
// Returns the body size, or -1 with the reason in *error.
qint64 httpsDownload(quint16 port, const QString &path, const QSslConfiguration &configuration, QString *error);
