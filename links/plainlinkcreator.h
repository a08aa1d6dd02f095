#pragma once

#include <QObject>
#include <QString>

class LocalDB;

// Makes the links of public links for the link store: "/shared/" followed by the
// storage id and the item's name, scrambled with the request's key (or the
// default key) and Base64-encoded. Runs on the store's thread, inside the store's
// addLink/removeLink emissions, and answers the store directly.
class PlainLinkCreator : public QObject
{
    Q_OBJECT

public:
    static constexpr quint64 defaultKey = 0x3B7A41C9;
    // Tokens tried for one request before the store is handed one that is taken.
    static constexpr int maxAttempts = 16;

    // Attaches to the process-wide store.
    explicit PlainLinkCreator(const QString &storageId, QObject *parent = nullptr);
    PlainLinkCreator(const QString &storageId, LocalDB *store, QObject *parent = nullptr);

    QString storageId() const { return m_storageId; }

    // The scrambler key of a request: derived from the key text, or the default.
    static quint64 keyFor(const QString &keyText);
    // "storageId:name", name being the last component of itemPath (a trailing "/" ignored).
    static QString plainText(const QString &storageId, const QString &itemPath);

public slots:
    void addLink(QString itemPath, QString key);
    void removeLink(QString linkId);
    void updateStorageId(QString storageId, QString validTo);

private:
    LocalDB *m_store;
    QString m_storageId;
};
