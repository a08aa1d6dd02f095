/*
 * Takes a non-blocking exclusive flock on a file, creating the file with mode 0600 if it is
 * missing and refusing a link at the path. The descriptor stays open, so the lock lasts until the
 * object is destroyed.
 */
#include "servicelock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

ServiceLock::~ServiceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ServiceLock::Result ServiceLock::tryLock(const QString &path)
{
    // A second call while the lock is held answers Locked without opening anything.
    if (m_fd >= 0)
        return Locked;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        m_error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return error == EWOULDBLOCK ? HeldElsewhere : Failed;
    }
    m_fd = fd;
    return Locked;
}
