#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariantHash>

// The resource tree's view of the public link store. Attribute maps, listings and the shared
// folder read links through here, so that a listing asks the store once, not once per entry.
namespace ResourceLinks {

struct Link
{
    QString link;
    QVariantHash data;
};

bool ready();
// The link of one item (empty when it has none); `data` receives the link's stored options.
QString linkForItem(const QString &itemPath, QVariantHash &data);
// The links of many items at once: item path -> link, only for items that have one.
QHash<QString, Link> linksForItems(const QStringList &itemPaths);
// Link -> item path of every live link.
QMap<QString, QString> sharedLinks();
QString requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData);
void requestRemoval(const QString &itemPath);

} // namespace ResourceLinks
