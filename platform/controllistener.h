#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

// The listening end of a local stream socket that outlives a shortage of descriptors:
// when the process (or the system) has none left for a new connection, it stops
// accepting, keeps the socket and its file in place, and tries again on a timer, so
// that connections wait in the queue instead of finding nothing there.
class ControlListener : public QObject
{
    Q_OBJECT

public:
    enum Access
    {
        OwnerOnly, // mode 0700: only the owner (and root) may connect
        Everyone,  // mode 0777: every user may connect
    };

    explicit ControlListener(QObject *parent = nullptr);
    ~ControlListener() override;

    // Binds and listens at `path`, which must not exist. The socket file never has a
    // wider mode than `access` gives, not even for a moment.
    bool listen(const QString &path, Access access);
    void close();
    bool isListening() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }

    // True while accepting waits for descriptors to come free.
    bool isPaused() const { return m_retry.isActive(); }
    void setRetryInterval(int msec) { m_retry.setInterval(msec); }

    // For a receiver of `accepted` that cannot take the connection.
    static void closeDescriptor(qintptr descriptor);

signals:
    // A new connection; its receiver owns the descriptor (non-blocking, close-on-exec)
    // and must close it.
    void accepted(qintptr descriptor);

private:
    void acceptPending();
    void resume();

    int m_fd = -1;
    QString m_path;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_retry;
    bool m_short = false; // said once per shortage
    QString m_error;
};
