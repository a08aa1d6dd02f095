#include "servenode.h"

#include "hostresource.h"
#include "kestromfileworker.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// An unreadable file gives an empty array, which leaves an empty certificate or key and reports no
// error.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Arguments: port[,port...], identity folder (device.crt, device.key, ca.crt), share folder.
int runServeNode(const QStringList &arguments)
{
    if (arguments.size() < 3) {
        std::fprintf(stderr, "serve: port, identity folder and share folder needed\n");
        // Exit code 2 marks a usage error.
        return 2;
    }
    const QString identity = arguments.at(1);
    const QString share = arguments.at(2);

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readFile(identity + QStringLiteral("/device.crt"))));
    configuration.setPrivateKey(QSslKey(readFile(identity + QStringLiteral("/device.key")), QSsl::Rsa));
    // fromData() returns every certificate found in the file, so ca.crt may hold a chain.
    configuration.setCaCertificates(QSslCertificate::fromData(readFile(identity + QStringLiteral("/ca.crt"))));

    HostResource host(QStringLiteral("benchhost"), share + QStringLiteral("/.www"), share + QStringLiteral("/.theme"));
    host.addShare(QStringLiteral("bench"), share);

    // One worker per relay port, each on its own thread and sharing the host, as the
    // service runs its data links.
    const QStringList ports = arguments.at(0).split(QLatin1Char(','));
    std::vector<std::unique_ptr<QThread>> threads;
    int running = int(ports.size());
    for (const QString &port : ports) {
        // The worker has no parent, which moveToThread() requires. Its lifetime ends only through
        // deleteLater() once its link disconnects.
        auto *worker = new KestromFileWorker(&host);
        worker->setLinkAddress(QStringLiteral("127.0.0.1"), quint16(port.toUInt()));
        worker->setSslConfiguration(configuration);
        auto thread = std::make_unique<QThread>();
        worker->moveToThread(thread.get());
        // threadStarted runs in the new thread, because the worker now lives there.
        QObject::connect(thread.get(), &QThread::started, worker, &KestromFileWorker::threadStarted,
                         Qt::QueuedConnection);
        QObject::connect(worker, &KestromFileWorker::linkDisconnected, worker, &QObject::deleteLater);
        // quit() is called directly from the worker's thread while the worker is being destroyed,
        // and quit() may be called from any thread.
        QObject::connect(worker, &QObject::destroyed, thread.get(), &QThread::quit, Qt::DirectConnection);
        // The process ends when the last link has ended.
        QObject::connect(thread.get(), &QThread::finished, qApp, [&running] {
            if (--running == 0)
                QCoreApplication::quit();
        });
        thread->start();
        threads.push_back(std::move(thread));
    }
    const int code = QCoreApplication::exec();
    // The threads are waited for so that none is destroyed while it still runs, and none outlives
    // the host it uses.
    for (auto &thread : threads)
        thread->wait();
    return code;
}
