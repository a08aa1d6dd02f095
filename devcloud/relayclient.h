#pragma once

#include "linkmessage.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class Relay;
class RelayDataLink;
class RelayRequest;

// Sends file requests to a device over its data links and hands back the replies.
// Several requests may be in flight on one link; the device answers them in order.
// Open file handles belong to the link they were opened on: send the reads, writes and
// the close of a handle over the link its FileOpen went over (RelayRequest::link()).
class RelayClient : public QObject
{
    Q_OBJECT

public:
    explicit RelayClient(Relay *relay, QObject *parent = nullptr);
    ~RelayClient() override;

    // The device to talk to, by origin; empty (the default) means the oldest connected one.
    void setDevice(const QString &origin) { m_device = origin; }
    QString device() const { return m_device; }

    // Ids of the device's open data links.
    QList<int> dataLinks() const;
    // Runs the event loop until the device has at least `count` data links.
    bool waitForDataLinks(int count, int timeoutMs = 10000);

    // Sends `request` and returns the pending reply, owned by the caller. With `link` < 0
    // the link with the fewest requests in flight is used. A request that cannot go out
    // comes back failed (finished, without a reply).
    RelayRequest *send(const LinkMessage &request, int link = -1);
    // Sends and waits for the reply. Null on failure or time-out; errorString() says why.
    std::unique_ptr<LinkMessage> call(const LinkMessage &request, int link = -1, int timeoutMs = 30000);
    QString errorString() const { return m_error; }

    // A whole file through one link: open, reads of `chunkSize` bytes with up to `window`
    // of them in flight, close. False with errorString() on any failure.
    bool readFile(const QString &path, QByteArray *content, int chunkSize = 524288, int window = 4,
                  int timeoutMs = 30000);
    // Creates or truncates the file and writes `content` the same way.
    bool writeFile(const QString &path, const QByteArray &content, int chunkSize = 524288, int window = 4,
                   int timeoutMs = 30000);

    // Requests the device answers; it stays silent on other types.
    static bool isFileRequest(LinkMessage::LinkMessageType type);

private:
    RelayDataLink *pickLink(int link) const;
    // Waits for the request and checks that its reply says OK; takes the reply.
    std::unique_ptr<LinkMessage> await(RelayRequest *request, int timeoutMs);
    std::unique_ptr<LinkMessage> openFile(const QString &path, const QString &id, const QStringList &flags,
                                          int *link, int timeoutMs);
    void closeFile(const QString &id, int link, int timeoutMs);

    QPointer<Relay> m_relay;
    QString m_device;
    QString m_error;
};
