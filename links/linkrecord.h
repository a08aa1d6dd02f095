#pragma once

#include <QString>
#include <QVariantHash>

// One row of the link store as `LocalDB::linkForItem` reports it: the stored link
// and its options ("expires", "discuss", "writable", "meet", as read).
struct LinkRecord
{
    QString link;
    QVariantHash data;
    // The local file the link was made for.
    QString filePath;
};
