/*
 * Forwards each call unchanged to the LocalDB singleton and returns its answer.
 */
#include "resourcelinks.h"

#include "localdb.h"

namespace ResourceLinks {

bool ready()
{
    return LocalDB::instance()->ready();
}

QString linkForItem(const QString &itemPath, const QString &filePath, QVariantHash &data)
{
    // `data` is filled by the store itself; the returned link is passed back unchanged.
    return LocalDB::instance()->linkForItem(itemPath, filePath, data);
}

QHash<QString, LinkRecord> linksInFolder(const QString &folderItemPath, const QString &folderFilePath)
{
    return LocalDB::instance()->linksInFolder(folderItemPath, folderFilePath);
}

QList<QPair<QString, QString>> sharedLinkFiles()
{
    return LocalDB::instance()->sharedLinkFiles();
}

QString linkDataProblem(const QVariantHash &linkData)
{
    // This is static on LocalDB: it checks the options alone and asks no database instance.
    return LocalDB::linkDataProblem(linkData);
}

QMap<QString, QString> sharedLinks()
{
    return LocalDB::instance()->sharedLinks();
}

QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData)
{
    // Nothing here checks linkData before the request; linkDataProblem gives the reason on its
    // own.
    return LocalDB::instance()->requestLink(itemPath, filePath, linkData);
}

void requestRemoval(const QString &itemPath)
{
    LocalDB::instance()->requestRemoval(itemPath);
}

} // namespace ResourceLinks
