#pragma once

#include <QFileInfo>
#include <QString>

// MIME type names of local files, as QMimeDatabase gives them with its default matching.
// What a file name alone decides is remembered, so a listing of many files with the same
// suffix asks the database once.
namespace MimeTypes {

QString nameForFile(const QFileInfo &file);

} // namespace MimeTypes
