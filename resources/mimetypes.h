#pragma once

#include "beneathopener.h"

#include <QFileInfo>
#include <QString>

// MIME type names of local files, exactly as QMimeDatabase gives them with its default
// matching. Asking the database costs tens of microseconds a file, mostly in its glob
// matching, so what a file name alone decides is remembered by the tail of the name that the
// decision depends on ("*.txt" decides every "….txt" the same way).
namespace MimeTypes {

// When the name does not decide, the content is read through `opener`.
QString nameForFile(const QFileInfo &file, const BeneathOpener &opener = BeneathOpener());

} // namespace MimeTypes
