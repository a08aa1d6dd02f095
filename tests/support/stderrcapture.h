#pragma once

#include <QByteArray>
#include <QTemporaryFile>

// Sends the process's standard error into a temporary file until `take()` or destruction, so that
// a test can see what went to standard error instead of a log file. Not for concurrent use.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Restores standard error and returns what was written meanwhile.
    QByteArray take();

private:
    QTemporaryFile m_file;
    int m_savedFd = -1;
};
