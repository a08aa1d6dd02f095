/*
 * Decides where each control socket lives on Unix and whether it may be used. folderFor picks the
 * folder from KESTROM_RUNTIME_DIR, /run, XDG_RUNTIME_DIR or a per-uid folder in /tmp. checkFolder
 * accepts only a real directory, owned by root or the effective user, that neither its group nor
 * others may write. The service may create a missing folder; a control instance never does, and it
 * also requires an existing socket path to be a socket with such an owner.
 */
#include "controlchannel.h"

#include "useraccount.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Root can replace anything anyway; any other owner could swap the socket.
bool isTrustedOwner(uid_t owner)
{
    // Compares against the effective user id, the one the process acts as.
    return owner == 0 || owner == ::geteuid();
}

struct Folder
{
    QString path;
    bool mayCreate = false;
};

Folder folderFor(const QString &name)
{
    const QByteArray override = qgetenv("KESTROM_RUNTIME_DIR");
    // A folder given by the variable may be created, like the /tmp fallback.
    if (!override.isEmpty())
        return {QFile::decodeName(override), true};
    if (name == ControlChannel::globalName())
        return {QStringLiteral("/run"), false};
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty())
        return {QFile::decodeName(runtimeDir), false};
    // One folder per real user id, for example /tmp/kestrom-1000 for uid 1000.
    return {QStringLiteral("/tmp/kestrom-%1").arg(::getuid()), true};
}

// Empty when the folder is fit to hold a control socket.
QString checkFolder(const Folder &folder)
{
    const QByteArray encoded = QFile::encodeName(folder.path);
    struct stat info
    {
    };
    // lstat does not follow links, so a symbolic link in place of the folder fails the directory
    // test below.
    if (::lstat(encoded.constData(), &info) != 0) {
        // errno is saved before building the message, since later calls may change it.
        const int error = errno;
        if (error != ENOENT || !folder.mayCreate)
            return QStringLiteral("cannot use the folder %1: %2").arg(folder.path, systemError(error));
        // mkdir never widens the mode it is given; a folder someone else made in the
        // meantime is checked below like any other.
        if (::mkdir(encoded.constData(), S_IRWXU) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create the folder %1: %2").arg(folder.path, systemError(errno));
        if (::lstat(encoded.constData(), &info) != 0)
            return QStringLiteral("cannot use the folder %1: %2").arg(folder.path, systemError(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder.path);
    if (!isTrustedOwner(info.st_uid))
        return QStringLiteral("the folder %1 belongs to another user").arg(folder.path);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("other users may write to the folder %1").arg(folder.path);
    return {};
}

} // namespace

namespace ControlChannel {

QString globalName()
{
    return QStringLiteral("kstservice");
}

QString sessionName()
{
    return globalName() + QLatin1Char('-') + UserAccount::sessionId();
}

Location serverLocation(const QString &name)
{
    const Folder folder = folderFor(name);
    // The path is returned even when an error is set; callers decide by isSafe.
    return {folder.path + QLatin1Char('/') + name, checkFolder(folder)};
}

Location clientLocation(const QString &name)
{
    Folder folder = folderFor(name);
    folder.mayCreate = false;
    Location location{folder.path + QLatin1Char('/') + name, {}};

    struct stat info
    {
    };
    // A missing socket leaves the error empty.
    if (::lstat(QFile::encodeName(location.path).constData(), &info) != 0)
        return location; // nothing listens there: connecting simply fails
    // The folder is checked before the socket, and a folder error is returned on its own.
    location.error = checkFolder(folder);
    if (!location.isSafe())
        return location;
    if (!S_ISSOCK(info.st_mode))
        location.error = QStringLiteral("%1 is not a socket").arg(location.path);
    else if (!isTrustedOwner(info.st_uid))
        location.error = QStringLiteral("the socket %1 belongs to another user").arg(location.path);
    return location;
}

} // namespace ControlChannel
