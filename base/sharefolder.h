#pragma once

#include <QString>

// What a folder is called as a share, and whether it may be one. The node, the
// window and the command line all name shares here, so that they agree.
namespace ShareFolder {

// The share name of a folder: its last path component, whole ("my.photos" stays
// "my.photos", so that "a.b" and "a.c" remain two shares). Empty for "/".
QString nameFor(const QString &folder);

// Turns what a user typed into the folder to share: made absolute against
// `workingDir`, symbolic links resolved, no trailing slash. Empty, with the reason
// in `error`, when the folder cannot be shared.
QString resolve(const QString &typed, const QString &workingDir, QString *error);

// The reason `folder` (absolute) cannot be shared, or an empty string.
QString problem(const QString &folder);

} // namespace ShareFolder
