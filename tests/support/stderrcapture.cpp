/*
 * Points descriptor 2 at a temporary file, keeping a duplicate of the old one; take() flushes,
 * restores that duplicate once and reads the file back from the start.
 */
#include "stderrcapture.h"

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    if (!m_file.open())
        return;
    std::fflush(stderr);
    m_savedFd = ::dup(STDERR_FILENO);
    ::dup2(m_file.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    take();
}

QByteArray StderrCapture::take()
{
    if (m_savedFd < 0)
        return QByteArray();
    std::fflush(stderr);
    ::dup2(m_savedFd, STDERR_FILENO);
    ::close(m_savedFd);
    // Reset so the destructor's later take() returns empty instead of restoring twice.
    m_savedFd = -1;
    m_file.seek(0);
    return m_file.readAll();
}
