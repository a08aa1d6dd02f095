#pragma once

#include <QString>

// The storage id of the volume that holds a path: Base64 of the UTF-8 host name followed by the
// UTF-8 display name of the volume. Looking a volume up reads the mount table, so ids are
// remembered per device number.
namespace StorageIds {

QString forPath(const QString &path);

} // namespace StorageIds
