#pragma once

#include <QString>

// An exclusive lock on a file, held for the object's lifetime, that tells whether
// another service already owns a control channel. Binding the socket cannot tell:
// the socket file may be left over from a service that crashed, and an access-
// restricted socket is put in place by renaming, which replaces a live one.
class ServiceLock
{
public:
    ServiceLock() = default;
    ~ServiceLock();

    ServiceLock(const ServiceLock &) = delete;
    ServiceLock &operator=(const ServiceLock &) = delete;

    enum Result
    {
        Locked,
        HeldElsewhere,
        Failed
    };

    Result tryLock(const QString &path);
    QString errorString() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};
