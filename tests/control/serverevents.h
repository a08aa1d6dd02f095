#pragma once

#include <QObject>
#include <QStringList>

class IPCServer;

// Writes down every request signal of an IPCServer as "name(arg,arg)", in the order
// emitted, so that a test compares whole sequences.
class ServerEvents : public QObject
{
    Q_OBJECT

public:
    explicit ServerEvents(IPCServer *server);

    QStringList events;

private:
    void record(const QString &name, const QStringList &args = {});
};
