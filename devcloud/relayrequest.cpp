/*
 * Holds one request's outcome: finish() stores a reply and fail() an error. Whichever comes first
 * wins, and later calls are ignored. waitForFinished() runs a nested event loop until the queued
 * finished() signal arrives or the time runs out.
 */
#include "relayrequest.h"

#include <QEventLoop>
#include <QTimer>

RelayRequest::RelayRequest(LinkMessage::LinkMessageType type, QObject *parent) : QObject(parent), m_type(type)
{
}

RelayRequest::~RelayRequest() = default;

LinkMessage::LinkMessageType RelayRequest::replyType() const
{
    // Ping is answered by PingReply; every other type by a reply of its own type.
    return m_type == LinkMessage::Ping ? LinkMessage::PingReply : m_type;
}

bool RelayRequest::waitForFinished(int timeoutMs)
{
    if (m_finished)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &RelayRequest::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    return m_finished;
}

void RelayRequest::finish(std::unique_ptr<LinkMessage> reply)
{
    if (m_finished)
        return;
    m_reply = std::move(reply);
    markFinished();
}

void RelayRequest::fail(const QString &error)
{
    if (m_finished)
        return;
    m_error = error;
    markFinished();
}

void RelayRequest::markFinished()
{
    m_finished = true;
    QMetaObject::invokeMethod(this, &RelayRequest::finished, Qt::QueuedConnection);
}
