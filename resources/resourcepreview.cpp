#include "resourcepreview.h"

// Previews, covers and readme texts are not built yet: items carry no presentation data and
// a query leaves the item as it is.
namespace ResourcePreview {

QVariantHash customAttributes(const QFileInfo &, int)
{
    return QVariantHash();
}

void run(LocalResource *, const QString &)
{
}

} // namespace ResourcePreview
