#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>

#include <mutex>

class HostResource;
class KestromFileWorker;

// The data links of one command link: each a KestromFileWorker with its socket on a
// thread of its own. They are opened one after another, each once the previous one
// has finished its handshake, until the relay's maximum is up.
class DataLinkPool : public QObject
{
    Q_OBJECT

public:
    // However many the relay asks for: each link is a thread and a descriptor, and a
    // few dozen links already carry more than one node's disks can serve.
    static constexpr int MaxDataLinks = 32;

    // The host resource is not owned; it must outlive the pool.
    explicit DataLinkPool(HostResource *hostResource, QObject *parent = nullptr);
    // Stops every worker and waits for their threads.
    ~DataLinkPool() override;

    void setHostResource(HostResource *hostResource) { m_hostResource = hostResource; }

    // Starts the first data link towards `host`:`port`; the others follow it, up to
    // `maxConnections` but never more than MaxDataLinks. Called again, it adds links
    // only up to the new maximum.
    void begin(int maxConnections, const QString &host, quint16 port, const QSslConfiguration &configuration);
    // Asks every worker to stop and forgets them; their threads end on their own.
    void stopAll();
    // Waits up to `msec` for the threads of stopped workers to end; true when they all did.
    bool waitForThreads(int msec) const;

    int maxConnections() const;
    int connectedCount() const;
    int workerCount() const;
    // Threads not yet finished and deleted (client thread only).
    int threadCount() const;

signals:
    // A worker is about to start; `connected` data links had finished their handshake.
    void workerStarting(int connected);

private:
    void workerConnected(KestromFileWorker *worker);
    void startOne();
    void workerGone(KestromFileWorker *worker);

    HostResource *m_hostResource;
    // Guards the worker list and the counters; worker threads take it when their link ends.
    // A standard mutex, as in the resource tree: the thread sanitizer sees it.
    mutable std::recursive_mutex m_mutex;
    QList<KestromFileWorker *> m_workers;
    int m_maxConnections = 5;
    QSet<KestromFileWorker *> m_connectedWorkers;
    QString m_host;
    quint16 m_port = 0;
    QSslConfiguration m_configuration;
};
