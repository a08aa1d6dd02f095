#pragma once

#include <QStringList>

// A stand-in serving process that answers FileOpen, FileRead and FileClose with the
// link's frames, written by OpenSSL straight to a blocking socket: the floor that a
// data link without Qt's TLS socket could reach, for comparison only.
int runDirectNode(const QStringList &arguments);
