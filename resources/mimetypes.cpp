#include "mimetypes.h"

#include <QMimeDatabase>

namespace MimeTypes {

QString nameForFile(const QFileInfo &file)
{
    return QMimeDatabase().mimeTypeForFile(file).name();
}

} // namespace MimeTypes
