#pragma once

#include <QByteArray>
#include <QString>

// The same pseudo-random bytes for every benchmark and every run: nothing compresses them,
// and a reader can check them against a fresh copy.
QByteArray patternChunk(qint64 size);

// A file of `size` bytes of that pattern.
bool makeDataFile(const QString &path, qint64 size);
