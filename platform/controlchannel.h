#pragma once

#include <QString>

// Names and places of the local sockets between the service and control instances.
//
// The global channel serves every user and lives in /run, where only root can
// create it. A session channel serves one user and lives in $XDG_RUNTIME_DIR, or
// else in /tmp/kestrom-<uid>. A login request carries a password, so a socket is
// only used when no other user could have created it first and, for a session
// channel, when no other user can connect to it. KESTROM_RUNTIME_DIR moves both
// sockets into another folder, which tests use to keep to themselves.
namespace ControlChannel {

QString globalName();
QString sessionName();

// Where the socket of a channel lives, or why it must not be used.
struct Location
{
    QString path;
    QString error;

    bool isSafe() const { return error.isEmpty(); }
};

// For the service: the folder of a session channel is created when it is missing.
Location serverLocation(const QString &name);

// For a control instance: a missing socket is safe (nobody listens there), one that
// another user owns is not.
Location clientLocation(const QString &name);

} // namespace ControlChannel
