/*
 * Reads the kernel's record of a local socket's peer and checks it against the user and group
 * databases. ofSocket fills an Identity from SO_PEERCRED. isAdministrator takes that Identity and
 * admits uid 0 at once. Otherwise it looks up the group's id and compares it first with the peer's
 * own gid, then with the user's primary and supplementary groups from the database. Every database
 * lookup uses the reentrant calls and retries with a doubled buffer on ERANGE.
 */
#include "peercredentials.h"

#include <QByteArray>
#include <QVector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Buffer sizes for the reentrant database lookups; a record that does not fit is
// retried with a larger one.
long lookupBufferSize(int name)
{
    // sysconf answers -1 when the system sets no limit; 4096 bytes is then the starting size.
    const long size = ::sysconf(name);
    return size > 0 ? size : 4096;
}

bool findGroup(const QByteArray &name, gid_t *gid)
{
    QByteArray buffer(int(lookupBufferSize(_SC_GETGR_R_SIZE_MAX)), Qt::Uninitialized);
    for (int attempt = 0; attempt < 8; ++attempt) {
        group entry{};
        group *found = nullptr;
        const int error = ::getgrnam_r(name.constData(), &entry, buffer.data(), size_t(buffer.size()), &found);
        // ERANGE means the record did not fit. Starting from 4096, the eighth and last try has
        // 524288 bytes; after that the lookup answers false.
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero error with no record means the group does not exist, which is not a failure of
        // the lookup.
        if (error != 0 || !found)
            return false;
        *gid = found->gr_gid;
        return true;
    }
    return false;
}

bool findUser(uid_t uid, QByteArray *name, gid_t *primaryGroup)
{
    QByteArray buffer(int(lookupBufferSize(_SC_GETPW_R_SIZE_MAX)), Qt::Uninitialized);
    for (int attempt = 0; attempt < 8; ++attempt) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return false;
        *name = QByteArray(found->pw_name);
        *primaryGroup = found->pw_gid;
        return true;
    }
    return false;
}

bool databaseSaysMember(uid_t uid, gid_t wanted)
{
    QByteArray name;
    gid_t primary = 0;
    if (!findUser(uid, &name, &primary))
        return false;
    if (primary == wanted)
        return true;
    // Room for 64 groups at first. getgrouplist returns -1 when the list is longer, and then the
    // vector grows to at least double its size.
    QVector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = groups.size();
        if (::getgrouplist(name.constData(), primary, groups.data(), &count) >= 0) {
            groups.resize(count);
            return groups.contains(wanted);
        }
        // Too small: `count` now says how many there are.
        groups.resize(qMax(count, groups.size() * 2));
    }
    return false;
}

} // namespace

namespace PeerCredentials {

Identity ofSocket(qintptr descriptor)
{
    Identity identity;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The length check turns away a reply that did not fill the whole ucred; either failure leaves
    // known false, which isAdministrator refuses.
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials))
        return identity;
    identity.known = true;
    identity.uid = credentials.uid;
    identity.gid = credentials.gid;
    identity.pid = credentials.pid;
    return identity;
}

bool isAdministrator(const Identity &peer, const QString &groupName)
{
    if (!peer.known)
        return false;
    if (peer.uid == 0)
        return true;
    gid_t wanted = 0;
    if (groupName.isEmpty() || !findGroup(groupName.toLocal8Bit(), &wanted))
        return false;
    // A peer whose own gid matches is admitted without reading the user database.
    return peer.gid == wanted || databaseSaysMember(peer.uid, wanted);
}

QString userName(quint32 uid)
{
    QByteArray name;
    gid_t primary = 0;
    if (findUser(uid, &name, &primary))
        return QString::fromLocal8Bit(name);
    // An account with no entry is shown by its number, e.g. uid 1001 gives "1001".
    return QString::number(uid);
}

} // namespace PeerCredentials
