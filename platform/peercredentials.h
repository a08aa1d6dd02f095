#pragma once

#include <QString>
#include <QtGlobal>

// Who is at the other end of a connected local socket, as the kernel recorded it when
// the peer connected: a peer cannot claim to be someone else.
namespace PeerCredentials {

struct Identity
{
    bool known = false; // false when the socket could not tell
    quint32 uid = 0;
    quint32 gid = 0;
    qint64 pid = 0;
};

Identity ofSocket(qintptr descriptor);

// Root, or a member of `group` by the group database (primary or supplementary) or by
// the peer's own group id. An empty or unknown group admits root alone.
bool isAdministrator(const Identity &peer, const QString &group);

// The account name of `uid`, or the number when the account has no name.
QString userName(quint32 uid);

} // namespace PeerCredentials
