#pragma once

#include "kestrom.h"

#include <QObject>
#include <QSettings>
#include <QString>

#include <memory>

class HostResource;

// The service's root object: the two settings stores and the root of the
// resource tree. Everything else reaches it through its signals, which the
// control channel, the orchestrator and the window emit or connect onward.
class KestromNode : public QObject
{
    Q_OBJECT

public:
    explicit KestromNode(const QString &configPath, QObject *parent = nullptr);
    ~KestromNode() override;

    QSettings *config() const { return m_config.get(); }
    QSettings *userStore() const { return m_userStore.get(); }
    HostResource *host() const { return m_host.get(); }

signals:
    void addShare(QString share);
    void removeShare(QString share);
    void showShare(QString share);
    void connectCloud();
    void disconnectCloud();
    void showStorage();
    void showCloud();
    void linkStorage();
    void resetLink();
    void parseUrl(QString share);
    void authRequest(QString user, QString password);
    void stateChanged(Kestrom::ConnectionState status, QString statusMessage);
    void certLoaded(QString userName, QString deviceId, QString linkId, QString validFrom, QString validTo);
    void quit();
    // What became of the control request being carried out (see IPCServer).
    void requestOutcome(bool done, QString text);
    // A sign-in asked for by authRequest has ended.
    void signInFinished(bool succeeded, QString text);
    // Asks for the last error and the shares, answered through requestOutcome.
    void detailsRequested();

private:
    std::unique_ptr<QSettings> m_config;
    std::unique_ptr<QSettings> m_userStore;
    std::unique_ptr<HostResource> m_host;
};
