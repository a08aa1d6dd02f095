#pragma once

#include "kestrom.h"
#include "kestromsettings.h"

#include <QAbstractSocket>
#include <QFileSystemWatcher>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslError>
#include <QTimer>

class QSettings;
class HostResource;
class PlainLinkCreator;

// The connection state machine: decides when to connect, reconnect, reset the
// device identity and quit, keeps the list of shared folders, and reports state
// and status text. Lives on the main thread; the node wires it to the link client
// and the window.
class KestromClient : public QObject
{
    Q_OBJECT

public:
    KestromClient(QSettings *store, HostResource *host, QObject *parent = nullptr);
    ~KestromClient() override;

    // Loads settings and shares and applies them; run once, at the end of the
    // node's construction.
    void start();

    Kestrom::ConnectionState state() const { return m_state; }
    QString statusMessage() const { return m_statusMessage; }
    KestromSettings settings() const { return m_settings; }
    QMap<QString, QString> shares() const { return m_shares; }
    QString deviceIdText() const { return m_deviceIdText; }
    QString validToText() const { return m_validToText; }
    QString commonName() const { return m_commonName; }
    bool reconnectWanted() const { return m_reconnect; }
    bool isExiting() const { return m_exiting; }
    bool autoConnect() const { return m_autoConnect; }
    const QTimer &retryTimer() const { return m_retryTimer; }
    PlainLinkCreator *linkCreator() const { return m_linkCreator; }

    // What became of a request to add or remove a share: `name` is the share's
    // name, `text` says what happened or why not, for the user.
    struct ShareChange
    {
        bool done = false;
        QString name;
        QString text;
    };
    // Shares an existing, readable folder given by its absolute path, under the
    // name ShareFolder gives it, unless that name or the folder is shared already.
    ShareChange addShareFolder(const QString &folder);
    // Removes the share with this name or, failing that, the share of this folder.
    ShareChange removeShareNamed(const QString &nameOrFolder);

signals:
    void connectCloud();
    void disconnectCloud();
    void resetLink();
    void shareAdded(QString name, QString path);
    void shareRemoved(QString name);
    void storageMounted(QString name, QString type, QString size);
    void storageUnmounted(QString name);
    void stateChanged(Kestrom::ConnectionState state, QString statusMessage);
    void storageIdUpdated(QString deviceId, QString validTo);
    void settingsLoaded(KestromSettings settings);
    void settingsSaved(KestromSettings settings);
    void authRequired(QString userName, QString password);
    void showCloud();
    void showStorage();
    void collectionChanged(QString path, QString localPath);
    void logOutput(QtMsgType type, QString message);

public slots:
    void setState(Kestrom::ConnectionState state, QString statusMessage);
    void applySettings(KestromSettings settings);
    void linkConnected();
    void linkDisconnected();
    void linkConnecting();
    void certLoaded(QString commonName, QString deviceId, QString linkId, QString validFrom, QString validTo);
    void connectionError(QAbstractSocket::SocketError error);
    void sslError(QList<QSslError> errorList, bool &ignore);
    void pkiStatusChange(QString statusMessage);
    void pkiError(QString errorMessage);
    void signIn();
    void signOut();
    void reconnect();
    void addShare(QString share);
    void addNamedShare(QString shareName, QString sharePath);
    void removeShare(QString shareName);
    void accountCreated(QString server, QString user);
    void quit();
    void linkError(QString item);

private slots:
    void dirChanged(QString path);

protected:
    // Ends the application once a quit has finished; tests observe it instead.
    virtual void quitApplication();

private:
    void enter(Kestrom::ConnectionState state, const QString &statusMessage);
    static bool isResting(Kestrom::ConnectionState state);
    void saveShares();
    void saveSettings();

    KestromSettings m_settings;
    QSettings *m_store;
    QMap<QString, QString> m_shares;
    Kestrom::ConnectionState m_state = Kestrom::Disconnected;
    QString m_statusMessage;
    QString m_commonName;
    QString m_validToText;
    QString m_deviceIdText = QStringLiteral("(empty)");
    bool m_reconnect = true;
    bool m_exiting = false;
    bool m_initializing = true;
    bool m_autoConnect = true;
    QTimer m_retryTimer;
    // Changes in a share's folder are announced to the relay while linked.
    QFileSystemWatcher m_watcher;
    HostResource *m_host;
    PlainLinkCreator *m_linkCreator = nullptr;

    friend class TestKestromClient;
};
