#include "plainlinkcreator.h"

#include "linkscrambler.h"
#include "linkslog.h"
#include "localdb.h"

PlainLinkCreator::PlainLinkCreator(const QString &storageId, QObject *parent)
    : PlainLinkCreator(storageId, LocalDB::instance(), parent)
{
}

PlainLinkCreator::PlainLinkCreator(const QString &storageId, LocalDB *store, QObject *parent)
    : QObject(parent), m_store(store), m_storageId(storageId)
{
    // Direct: the store emits on its own thread and expects the answer before the
    // emission returns.
    connect(store, &LocalDB::addLink, this, &PlainLinkCreator::addLink, Qt::DirectConnection);
    connect(store, &LocalDB::removeLink, this, &PlainLinkCreator::removeLink, Qt::DirectConnection);
    store->clientConnected();
}

quint64 PlainLinkCreator::keyFor(const QString &keyText)
{
    return keyText.isEmpty() ? defaultKey : quint64(LocalDB::linkIdFor(keyText));
}

QString PlainLinkCreator::plainText(const QString &storageId, const QString &itemPath)
{
    QString path = itemPath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QStringLiteral("%1:%2").arg(storageId, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}

void PlainLinkCreator::addLink(QString itemPath, QString key)
{
    LinkScrambler scrambler(keyFor(key));
    const QString plain = plainText(m_storageId, itemPath);
    const QString prefix = QStringLiteral("/shared/");
    QString link = prefix + scrambler.encryptToString(plain);
    // One random byte gives only 256 tokens per name and key: once another item
    // holds this one, the longer form with more random bits is tried. The store
    // checks again when it writes the row.
    for (int attempt = 1; attempt < maxAttempts && m_store->linkTaken(link, itemPath); ++attempt)
        link = prefix + scrambler.encryptVariedToString(plain);
    qCDebug(lcLinks).noquote() << "Public link for" << plain;
    m_store->linkAdded(link);
}

void PlainLinkCreator::removeLink(QString linkId)
{
    m_store->linkRemoved(linkId);
}

void PlainLinkCreator::updateStorageId(QString storageId, QString validTo)
{
    Q_UNUSED(validTo)
    m_storageId = storageId;
}
