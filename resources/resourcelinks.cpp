#include "resourcelinks.h"

#include <QStringList>

// The link store is not part of the build yet: no item has a link until it is.
namespace ResourceLinks {

bool ready()
{
    return false;
}

QString linkForItem(const QString &, QVariantHash &)
{
    return QString();
}

QHash<QString, Link> linksForItems(const QStringList &)
{
    return {};
}

QMap<QString, QString> sharedLinks()
{
    return {};
}

QString requestLink(const QString &, const QString &, const QVariantHash &)
{
    return QString();
}

void requestRemoval(const QString &)
{
}

} // namespace ResourceLinks
