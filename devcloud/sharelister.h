#pragma once

#include <QObject>
#include <QString>
#include <QTextStream>
#include <QTimer>

class Relay;
class RelayClient;
struct RelayNotice;

// Prints what a linked device shares, as a remote user would see it: the folders
// of its host and their entries. Listed again whenever the device announces a
// change, so a run of the stand-in cloud shows the node at work.
class ShareLister : public QObject
{
    Q_OBJECT

public:
    ShareLister(Relay *relay, const QString &hostName, QTextStream &out, QObject *parent = nullptr);
    ~ShareLister() override;

private:
    void schedule();
    void list();
    void noticeReceived(const RelayNotice &notice);

    Relay *m_relay;
    RelayClient *m_client;
    QString m_hostName;
    QTextStream &m_out;
    QTimer m_delay;
};
