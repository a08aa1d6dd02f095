#pragma once

#include "linkmessage.h"

#include <QObject>

#include <memory>

// One file request in flight over a device's data link. Owned by whoever asked for it;
// deleting it before the reply came is fine (the reply is then dropped).
class RelayRequest : public QObject
{
    Q_OBJECT

public:
    explicit RelayRequest(LinkMessage::LinkMessageType type, QObject *parent = nullptr);
    ~RelayRequest() override;

    LinkMessage::LinkMessageType type() const { return m_type; }
    // The reply type that answers this request.
    LinkMessage::LinkMessageType replyType() const;
    // The data link the request went over, or -1.
    int link() const { return m_link; }

    bool isFinished() const { return m_finished; }
    // Null until finished, and when the request failed (see errorString()).
    const LinkMessage *reply() const { return m_reply.get(); }
    std::unique_ptr<LinkMessage> takeReply() { return std::move(m_reply); }
    QString errorString() const { return m_error; }

    // Runs the event loop until the request finished or the time ran out.
    bool waitForFinished(int timeoutMs = 30000);

    void setLink(int link) { m_link = link; }
    void finish(std::unique_ptr<LinkMessage> reply);
    void fail(const QString &error);

signals:
    // Always emitted from the event loop, never from inside the call that sent the request.
    void finished();

private:
    void markFinished();

    LinkMessage::LinkMessageType m_type;
    int m_link = -1;
    bool m_finished = false;
    std::unique_ptr<LinkMessage> m_reply;
    QString m_error;
};
