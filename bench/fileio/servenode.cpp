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

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Arguments: port, identity folder (device.crt, device.key, ca.crt), share folder.
int runServeNode(const QStringList &arguments)
{
    if (arguments.size() < 3) {
        std::fprintf(stderr, "serve: port, identity folder and share folder needed\n");
        return 2;
    }
    const quint16 port = quint16(arguments.at(0).toUInt());
    const QString identity = arguments.at(1);
    const QString share = arguments.at(2);

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readFile(identity + QStringLiteral("/device.crt"))));
    configuration.setPrivateKey(QSslKey(readFile(identity + QStringLiteral("/device.key")), QSsl::Rsa));
    configuration.setCaCertificates(QSslCertificate::fromData(readFile(identity + QStringLiteral("/ca.crt"))));

    HostResource host(QStringLiteral("benchhost"), share + QStringLiteral("/.www"), share + QStringLiteral("/.theme"));
    host.addShare(QStringLiteral("bench"), share);

    auto *worker = new KestromFileWorker(&host);
    worker->setLinkAddress(QStringLiteral("127.0.0.1"), port);
    worker->setSslConfiguration(configuration);
    QThread thread;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &KestromFileWorker::threadStarted, Qt::QueuedConnection);
    QObject::connect(worker, &KestromFileWorker::linkDisconnected, worker, &QObject::deleteLater);
    QObject::connect(worker, &QObject::destroyed, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, qApp, &QCoreApplication::quit);
    thread.start();
    const int code = QCoreApplication::exec();
    thread.wait();
    return code;
}
