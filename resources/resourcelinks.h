#pragma once

#include "linkrecord.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariantHash>

// The resource tree's view of the public link store. Attribute maps, listings and the shared
// folder read links through here; a listing asks the store once, not once per entry.
namespace ResourceLinks {

bool ready();
// The link of one item (empty when it has none); `data` receives the link's stored options.
QString linkForItem(const QString &itemPath, QVariantHash &data);
// The links of a folder's direct entries, keyed by the entries' item paths.
QHash<QString, LinkRecord> linksInFolder(const QString &folderItemPath);
// Link -> item path of every live link.
QMap<QString, QString> sharedLinks();
QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData);
void requestRemoval(const QString &itemPath);

} // namespace ResourceLinks
