/*
 * Produces repeatable pseudo-random benchmark bytes from a fixed-seed 32-bit xorshift generator
 * and fills files with them chunk by chunk.
 */
#include "benchdata.h"

#include <QFile>

QByteArray patternChunk(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

bool makeDataFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // One chunk of 8 MiB + 7 bytes is generated once and written repeatedly; the last write is cut
    // to the bytes left.
    const QByteArray chunk = patternChunk(8 * 1024 * 1024 + 7);
    for (qint64 written = 0; written < size;) {
        const qint64 length = qMin<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), length) != length)
            return false;
        written += length;
    }
    return true;
}
