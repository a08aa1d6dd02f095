#pragma once

#include "beneathopener.h"

#include <QFileInfo>
#include <QString>
#include <QVariantHash>

class LocalResource;

// The presentation side of items: "customAttributes" (cover, readme, title, ...) and the
// preview request that a query on an item path asks for.
namespace ResourcePreview {

// `entryCount` is the number of entries of a folder, 0 for a file.
// Sidecars and tags are read through `opener`.
QVariantHash customAttributes(const QFileInfo &item, int entryCount, const BeneathOpener &opener = BeneathOpener());
// May give the resource in-memory content with LocalResource::setMemoryContent().
void run(LocalResource *resource, const QString &query);

} // namespace ResourcePreview
