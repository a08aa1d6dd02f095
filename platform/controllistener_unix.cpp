#include "controllistener.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcListener, "kestrom.platform.listener")

// Connections taken per wake-up: the rest wait for the next turn of the event loop,
// so that a crowd of connections cannot keep everything else waiting.
constexpr int acceptsPerTurn = 32;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isShortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

ControlListener::ControlListener(QObject *parent) : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(500);
    connect(&m_retry, &QTimer::timeout, this, &ControlListener::resume);
}

ControlListener::~ControlListener()
{
    close();
}

bool ControlListener::listen(const QString &path, Access access)
{
    close();
    m_error.clear();
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    if (encoded.isEmpty() || size_t(encoded.size()) >= sizeof(address.sun_path)) {
        m_error = QStringLiteral("the socket path %1 is too long").arg(path);
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QStringLiteral("cannot create a socket: %1").arg(systemError(errno));
        return false;
    }
    // Linux gives the socket file the mode of the socket itself, less the umask: set
    // before binding, the file never exists with a wider mode.
    const mode_t ownerOnly = S_IRWXU;
    if (::fchmod(fd, ownerOnly) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        m_error = QStringLiteral("cannot bind %1: %2").arg(path, systemError(errno));
        ::close(fd);
        return false;
    }
    struct stat info
    {
    };
    bool ok = ::lstat(encoded.constData(), &info) == 0;
    // Widening happens after binding: the umask would take the group and other bits.
    if (ok && access == Everyone)
        ok = ::chmod(encoded.constData(), S_IRWXU | S_IRWXG | S_IRWXO) == 0;
    if (!ok || ::listen(fd, SOMAXCONN) != 0) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(path, systemError(errno));
        ::unlink(encoded.constData());
        ::close(fd);
        return false;
    }

    m_fd = fd;
    m_path = path;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlListener::acceptPending);
    return true;
}

void ControlListener::close()
{
    m_retry.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    // Only the file this listener made: another service may have taken the path since.
    const QByteArray encoded = QFile::encodeName(m_path);
    struct stat info
    {
    };
    if (::lstat(encoded.constData(), &info) == 0 && quint64(info.st_dev) == m_device &&
        quint64(info.st_ino) == m_inode)
        ::unlink(encoded.constData());
    m_path.clear();
}

void ControlListener::acceptPending()
{
    for (int taken = 0; taken < acceptsPerTurn && m_fd >= 0; ++taken) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
            if (m_short) {
                m_short = false;
                qCInfo(lcListener) << "Accepting control connections again";
            }
            emit accepted(client);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        if (isShortOfResources(error)) {
            // The connection stays queued; waking up for it again at once would spin.
            if (!m_short) {
                m_short = true;
                qCWarning(lcListener).noquote()
                    << "Cannot accept a control connection:" << systemError(error) << "- trying again shortly";
            }
            m_notifier->setEnabled(false);
            m_retry.start();
            return;
        }
        if (error != EAGAIN && error != EWOULDBLOCK)
            qCWarning(lcListener).noquote() << "Cannot accept a control connection:" << systemError(error);
        return;
    }
}

void ControlListener::closeDescriptor(qintptr descriptor)
{
    if (descriptor >= 0)
        ::close(int(descriptor));
}

void ControlListener::resume()
{
    if (!m_notifier)
        return;
    m_notifier->setEnabled(true);
    acceptPending();
}
