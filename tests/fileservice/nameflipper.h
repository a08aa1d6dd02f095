#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Exchanges an item inside a share with a link that leads out of it, a file and a folder,
// over and over from a child process, so that requests race the swap. Stops when told or
// when it goes out of scope.
class NameFlipper
{
public:
    NameFlipper(const QString &file, const QString &fileSwap, const QString &dir, const QString &dirSwap)
        : m_file(QFile::encodeName(file)), m_fileSwap(QFile::encodeName(fileSwap)), m_dir(QFile::encodeName(dir)),
          m_dirSwap(QFile::encodeName(dirSwap))
    {
    }
    NameFlipper(const NameFlipper &) = delete;
    NameFlipper &operator=(const NameFlipper &) = delete;
    ~NameFlipper() { stop(); }

    // False where the file system cannot exchange two names at once; the names stay as they were.
    bool canExchange() const
    {
        if (exchange(m_file, m_fileSwap) != 0)
            return false;
        exchange(m_file, m_fileSwap);
        return true;
    }

    bool start()
    {
        const pid_t parent = ::getpid();
        m_child = ::fork();
        if (m_child < 0)
            return false;
        if (m_child > 0)
            return true;
        // Only system calls from here: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        for (long round = 0;; ++round) {
            exchange(m_file, m_fileSwap);
            exchange(m_dir, m_dirSwap);
            // A pause after each swap: the race needs the swaps, not a core of their own, and
            // a request must find the items inside now and then.
            const timespec pause{0, (round % 3 + 1) * 20 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }

    void stop()
    {
        if (m_child <= 0)
            return;
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

private:
    static long exchange(const QByteArray &a, const QByteArray &b)
    {
        return ::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
    }

    QByteArray m_file;
    QByteArray m_fileSwap;
    QByteArray m_dir;
    QByteArray m_dirSwap;
    pid_t m_child = -1;
};
