#pragma once

#include "beneathopener.h"

#include <QDateTime>
#include <QFileInfo>
#include <QVariantHash>

// The presentation data of an item that listings send along: its title and description (from
// a readme or audio tags), and whether a cover or picture preview is available.
namespace CustomAttributes {

// The readme, the cover and the tags are read through `opener`: never from outside its top
// folder, never from anything but a regular file.
QVariantHash forItem(const QFileInfo &item, const BeneathOpener &opener = BeneathOpener());
// The same with the item's content type already known (a listing has just looked it up).
QVariantHash forItem(const QFileInfo &item, const BeneathOpener &opener, const QString &contentType);

// The version number clients compare to know when a readme or cover changed.
quint64 versionNumber(const QDateTime &date);

// Times an audio file has been opened for its tags, process-wide. A listing repeats for the
// same files, so tags are kept per file until it changes.
int tagReadCount();

} // namespace CustomAttributes
