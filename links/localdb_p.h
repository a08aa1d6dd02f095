#pragma once

// What the link store's sources share: how a link and a file path are compared.

#include <QDir>
#include <QString>
#include <QVariantHash>

namespace LinkStore {

inline bool isSet(const QVariantHash &data, const char *key)
{
    const auto it = data.constFind(QLatin1String(key));
    return it != data.constEnd() && it.value().toBool();
}

inline bool sameFile(const QString &stored, const QString &requested)
{
    return !stored.isEmpty() && !requested.isEmpty() && QDir::cleanPath(stored) == QDir::cleanPath(requested);
}

inline QString withoutPadding(QString link)
{
    while (link.endsWith(QLatin1Char('=')))
        link.chop(1);
    return link;
}

} // namespace LinkStore
