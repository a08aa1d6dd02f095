#pragma once

#include "linkmessage.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <memory>

class LinkSocket;

// The relay's end of one data link, driving file requests at the worker with a
// chosen number of requests in flight.
class LinkDriver : public QTcpServer
{
    Q_OBJECT

public:
    explicit LinkDriver(const QSslConfiguration &serverConfiguration);
    ~LinkDriver() override;

    bool waitForLink(int timeoutMs);
    // Sends one request and waits for its reply.
    std::unique_ptr<LinkMessage> request(LinkMessage::LinkMessageType type, const QVariantHash &params,
                                         const QByteArray &data = QByteArray());
    // Reads [0, size) in chunks with `inFlight` reads outstanding; returns the bytes
    // received, or -1 when a reply is missing or out of place.
    qint64 readAll(const QString &id, qint64 size, qint64 chunk, int inFlight);
    qint64 writeAll(const QString &id, qint64 size, const QByteArray &chunk, int inFlight);
    // The same read without waiting, so that several links can run at once on this
    // thread: turn the event loop until readDone(), then take readResult().
    bool startRead(const QString &id, qint64 size, qint64 chunk, int inFlight);
    bool readDone() const;
    qint64 readResult() const;
    void closeLink();

protected:
    void incomingConnection(qintptr descriptor) override;

private slots:
    void onMessage(LinkSocket *socket, LinkMessage *message);

private:
    // Keeps `inFlight` requests outstanding until `total` replies came back.
    bool pipeline(qint64 total, int inFlight, const std::function<bool(qint64)> &sendRequest,
                  const std::function<bool(qint64, LinkMessage &)> &takeReply);
    bool startPipeline(qint64 total, int inFlight, std::function<bool(qint64)> sendRequest,
                       std::function<bool(qint64, LinkMessage &)> takeReply);

    struct Run
    {
        qint64 total = 0;
        qint64 sent = 0;
        qint64 received = 0;
        bool ok = true;
        bool done = false;
        qint64 bytes = 0;
        std::function<bool(qint64)> send;
        std::function<bool(qint64, LinkMessage &)> take;
    };

    QSslConfiguration m_configuration;
    QPointer<LinkSocket> m_link;
    bool m_encrypted = false;
    std::unique_ptr<Run> m_run;
};
