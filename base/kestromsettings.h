/*
 * Declares a copyable QObject holding the user's settings, each exposed as a Q_PROPERTY so that
 * the implementation can copy, serialise, load and save them by walking the meta-object instead of
 * naming fields. The STORED flag decides which properties load and save touch, while copying and
 * toJson take the class's own properties whether stored or not. Every setter goes through assign,
 * which writes only a differing value. Q_DECLARE_METATYPE with registerMetaType lets instances
 * ride in QVariant and queued signals.
 */
#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

class QSettings;

// The user-editable settings, copied by value between the orchestrator and the
// window. A property is "stored" when it lives in the user store; the others
// (password, resetId, storageId, validTo) exist only in memory.
class KestromSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString server READ server WRITE setServer STORED true)
    Q_PROPERTY(bool resetId READ resetId WRITE setResetId STORED false)
    Q_PROPERTY(QString storageId READ storageId WRITE setStorageId STORED false)
    Q_PROPERTY(QString validTo READ validTo WRITE setValidTo STORED false)
    Q_PROPERTY(QString user READ user WRITE setUser STORED true)
    Q_PROPERTY(QString password READ password WRITE setPassword STORED false)
    Q_PROPERTY(bool useProxy READ useProxy WRITE setUseProxy STORED true)
    Q_PROPERTY(QString proxyHost READ proxyHost WRITE setProxyHost STORED true)
    Q_PROPERTY(int proxyPort READ proxyPort WRITE setProxyPort STORED true)
    Q_PROPERTY(QString proxyUser READ proxyUser WRITE setProxyUser STORED true)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword STORED true)
    Q_PROPERTY(QString language READ language WRITE setLanguage STORED true)
    Q_PROPERTY(bool generateThumbs READ generateThumbs WRITE setGenerateThumbs STORED true)
    Q_PROPERTY(bool downscaleImages READ downscaleImages WRITE setDownscaleImages STORED true)
    Q_PROPERTY(int scaleTo READ scaleTo WRITE setScaleTo STORED true)
    Q_PROPERTY(int autostart READ autostart WRITE setAutostart STORED true)

public:
    // server starts as the process-wide host from ServiceHost::current(); the other fields take
    // the defaults given below.
    explicit KestromSettings(QObject *parent = nullptr);
    // The copy shares the source's parent, as the record is handed around by value.
    KestromSettings(const KestromSettings &other);
    // Keeps this object's parent and copies property by property; assigning an object to itself
    // changes nothing.
    KestromSettings &operator=(const KestromSettings &other);
    ~KestromSettings() override = default;

    // Virtual so that a subclass may shape its own JSON; this version includes the unstored
    // properties, password among them.
    virtual QJsonObject toJson() const;

    // The caller opens the group "Settings" before and closes it after.
    void load(QSettings &store);
    // Writes only stored properties, each under its property name inside the group the caller has
    // opened.
    void save(QSettings &store) const;

    // Kestrom::registerMetaTypes calls this; it must run before a queued connection carries a
    // KestromSettings by value.
    static void registerMetaType();

    QString server() const { return m_server; }
    void setServer(const QString &value) { assign(m_server, value); }
    bool resetId() const { return m_resetId; }
    void setResetId(bool value) { assign(m_resetId, value); }
    QString storageId() const { return m_storageId; }
    void setStorageId(const QString &value) { assign(m_storageId, value); }
    QString validTo() const { return m_validTo; }
    void setValidTo(const QString &value) { assign(m_validTo, value); }
    QString user() const { return m_user; }
    void setUser(const QString &value) { assign(m_user, value); }
    QString password() const { return m_password; }
    void setPassword(const QString &value) { assign(m_password, value); }
    bool useProxy() const { return m_useProxy; }
    void setUseProxy(bool value) { assign(m_useProxy, value); }
    QString proxyHost() const { return m_proxyHost; }
    void setProxyHost(const QString &value) { assign(m_proxyHost, value); }
    int proxyPort() const { return m_proxyPort; }
    void setProxyPort(int value) { assign(m_proxyPort, value); }
    QString proxyUser() const { return m_proxyUser; }
    void setProxyUser(const QString &value) { assign(m_proxyUser, value); }
    QString proxyPassword() const { return m_proxyPassword; }
    void setProxyPassword(const QString &value) { assign(m_proxyPassword, value); }
    QString language() const { return m_language; }
    void setLanguage(const QString &value) { assign(m_language, value); }
    bool generateThumbs() const { return m_generateThumbs; }
    void setGenerateThumbs(bool value) { assign(m_generateThumbs, value); }
    bool downscaleImages() const { return m_downscaleImages; }
    void setDownscaleImages(bool value) { assign(m_downscaleImages, value); }
    int scaleTo() const { return m_scaleTo; }
    void setScaleTo(int value) { assign(m_scaleTo, value); }
    int autostart() const { return m_autostart; }
    void setAutostart(int value) { assign(m_autostart, value); }

private:
    // Uses only operator==, negated, so T needs no operator!=.
    template <typename T> static void assign(T &field, const T &value)
    {
        if (!(field == value))
            field = value;
    }
    void copyFrom(const KestromSettings &other);

    // Left empty here and filled by the default constructor rather than by an initialiser.
    QString m_server;
    bool m_resetId = false;
    QString m_storageId;
    QString m_validTo;
    QString m_user;
    QString m_password;
    bool m_useProxy = false;
    QString m_proxyHost;
    // These defaults stay in force when load finds no key for a property or finds text that does
    // not convert to its type.
    int m_proxyPort = 1080;
    QString m_proxyUser;
    QString m_proxyPassword;
    QString m_language = QStringLiteral("en");
    bool m_generateThumbs = true;
    bool m_downscaleImages = true;
    int m_scaleTo = 960;
    int m_autostart = 1;
};

// QObject itself cannot be copied; the copy constructor and assignment defined above are what make
// this declaration compile.
Q_DECLARE_METATYPE(KestromSettings)
