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
// The link of one item (empty when it has none, or when its link was made for another file
// than the one at filePath); `data` receives the link's stored options.
QString linkForItem(const QString &itemPath, const QString &filePath, QVariantHash &data);
// The links of a folder's direct entries made for the files in folderFilePath, keyed by the
// entries' item paths.
QHash<QString, LinkRecord> linksInFolder(const QString &folderItemPath, const QString &folderFilePath);
// Link -> item path of every live link.
QMap<QString, QString> sharedLinks();
// (item path, the file the link was made for) of every live link, in link order.
QList<QPair<QString, QString>> sharedLinkFiles();
// Why the link data cannot be stored ("" when it can).
QString linkDataProblem(const QVariantHash &linkData);
QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData);
void requestRemoval(const QString &itemPath);

} // namespace ResourceLinks
