#include "resourcelinks.h"

#include "localdb.h"

namespace ResourceLinks {

bool ready()
{
    return LocalDB::instance()->ready();
}

QString linkForItem(const QString &itemPath, QVariantHash &data)
{
    return LocalDB::instance()->linkForItem(itemPath, data);
}

QHash<QString, LinkRecord> linksInFolder(const QString &folderItemPath)
{
    return LocalDB::instance()->linksInFolder(folderItemPath);
}

QMap<QString, QString> sharedLinks()
{
    return LocalDB::instance()->sharedLinks();
}

QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData)
{
    return LocalDB::instance()->requestLink(itemPath, filePath, linkData);
}

void requestRemoval(const QString &itemPath)
{
    LocalDB::instance()->requestRemoval(itemPath);
}

} // namespace ResourceLinks
