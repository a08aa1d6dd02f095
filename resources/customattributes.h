#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QVariantHash>

// The presentation data of an item that listings send along: its title and description (from
// a readme or audio tags), and whether a cover or picture preview is available.
namespace CustomAttributes {

QVariantHash forItem(const QFileInfo &item);

// The version number clients compare to know when a readme or cover changed.
quint64 versionNumber(const QDateTime &date);

// Times an audio file has been opened for its tags, process-wide. A listing repeats for the
// same files, so tags are kept per file until it changes.
int tagReadCount();

} // namespace CustomAttributes
