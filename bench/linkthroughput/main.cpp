// Streams read replies over one TLS link on loopback, the way a file worker answers a
// download, and reports the payload rate the receiving end sees.
//   bench_linkthroughput [replies] [payload bytes]
#include "linkmessage.h"
#include "linksocket.h"
#include "loopbacktls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int replies = args.value(1, "2000").toInt();
    const int payloadSize = args.value(2, "524288").toInt();

    LoopbackTls server([] { return new LinkSocket(true); });
    if (!server.isValid()) {
        std::fprintf(stderr, "no loopback TLS server\n");
        return 1;
    }

    qint64 received = 0;
    int messages = 0;
    QElapsedTimer clock;
    QObject::connect(&server, &LoopbackTls::accepted, [&](QSslSocket *socket) {
        QObject::connect(static_cast<LinkSocket *>(socket), &LinkSocket::newMessage,
                         [&](LinkSocket *, LinkMessage *message) {
                             if (messages == 0)
                                 clock.start();
                             received += message->data().size();
                             delete message;
                             if (++messages == replies)
                                 app.quit();
                         });
    });

    // The sender runs on a thread of its own, as a file worker does.
    std::atomic<bool> done{false};
    const QSslConfiguration clientConfig = server.clientConfiguration();
    const quint16 port = server.serverPort();
    QThread *sender = QThread::create([=, &done] {
        LinkSocket socket;
        socket.setSslConfiguration(clientConfig);
        socket.connectToHostEncrypted("localhost", port);
        if (!socket.waitForEncrypted(10000))
            return;
        const QByteArray payload(payloadSize, 'p');
        QVariantHash params{{"pos", qint64(0)}};
        for (int i = 0; i < replies; ++i) {
            params["pos"] = qint64(i + 1) * payloadSize;
            const auto reply = LinkMessage::readReply(params, payload);
            if (!sendLinkMessage(&socket, *reply))
                return;
        }
        // Keep the link up (and flushing) until the receiver has counted everything.
        while (!done.load())
            socket.waitForReadyRead(50);
    });
    sender->start();
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("%d replies of %d bytes: %.1f MiB in %.2f s = %.1f MiB/s\n", messages, payloadSize,
                received / 1048576.0, seconds, received / 1048576.0 / seconds);
    std::fflush(stdout);
    done = true;
    sender->wait();
    delete sender;
    return messages == replies ? 0 : 1;
}
