#include "linkscrambler.h"

#include "linkslog.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>

namespace {

// The random byte comes from the framework's securely seeded generator rather
// than a clock-seeded one: a clock seed repeats after a restart and a short
// generator cycles, and either gives two same-named items the same token.
// Consecutive tokens of a thread still never share their random byte.
thread_local int lastRandomByte = -1;

quint8 nextRandomByte()
{
    quint8 byte;
    do {
        byte = quint8(QRandomGenerator::global()->generate() & 0xff);
    } while (byte == lastRandomByte);
    lastRandomByte = byte;
    return byte;
}

quint32 adler32(const QByteArray &data)
{
    quint32 a = 1;
    quint32 b = 0;
    for (const char byte : data) {
        a = (a + quint8(byte)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

} // namespace

LinkScrambler::LinkScrambler() = default;

LinkScrambler::LinkScrambler(quint64 key)
{
    setKey(key);
}

void LinkScrambler::setKey(quint64 key)
{
    m_key = key;
    m_keyBytes.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyBytes[i] = char((key >> (8 * i)) & 0xff);
}

quint16 LinkScrambler::checksum(const QByteArray &data)
{
    quint16 crc = 0xffff;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

QByteArray LinkScrambler::encrypt(const QByteArray &input)
{
    return scramble(input, false);
}

QByteArray LinkScrambler::encryptVaried(const QByteArray &input)
{
    return scramble(input, true);
}

QByteArray LinkScrambler::variedCompress(const QByteArray &input)
{
    // The framework's compressed-buffer form (length, then a zlib stream) that any
    // inflater reads back as input, built from stored blocks so that it can carry
    // bits every inflater skips: the level hint of the stream header and the
    // padding after each stored block's header. Three empty blocks (what a sync
    // flush writes) before the data give 2 + 3 * 5 such bits.
    QRandomGenerator *random = QRandomGenerator::global();
    QByteArray out;
    out.reserve(4 + 2 + 15 + 5 * (input.size() / 65535 + 1) + input.size() + 4);
    char length[4];
    qToBigEndian(quint32(input.size()), length);
    out.append(length, 4);

    const quint8 cmf = 0x78; // deflate, 32 KiB window: what every encoder writes
    quint8 flg = quint8((random->generate() & 0x03) << 6);
    flg |= quint8((31 - (cmf * 256 + flg) % 31) % 31);
    out.append(char(cmf));
    out.append(char(flg));

    auto storedBlock = [&](const QByteArray &chunk, bool final) {
        out.append(char(((random->generate() & 0x1f) << 3) | (final ? 1 : 0)));
        const quint16 size = quint16(chunk.size());
        out.append(char(size & 0xff));
        out.append(char(size >> 8));
        out.append(char(~size & 0xff));
        out.append(char((~size >> 8) & 0xff));
        out.append(chunk);
    };
    for (int i = 0; i < 3; ++i)
        storedBlock(QByteArray(), false);
    int offset = 0;
    do {
        const QByteArray chunk = input.mid(offset, 65535);
        offset += chunk.size();
        storedBlock(chunk, offset >= input.size());
    } while (offset < input.size());

    char check[4];
    qToBigEndian(adler32(input), check);
    out.append(check, 4);
    return out;
}

QByteArray LinkScrambler::scramble(const QByteArray &input, bool varied)
{
    if (m_keyBytes.isEmpty()) {
        qCWarning(lcLinks) << "No key set.";
        m_lastError = Error::NoKeySet;
        return QByteArray();
    }

    QByteArray data = input;
    quint8 flags = 0;
    if (varied) {
        data = variedCompress(data);
        flags |= Compressed;
    } else if (m_compression == Compression::Always) {
        data = qCompress(data, 9);
        flags |= Compressed;
    } else if (m_compression == Compression::Auto) {
        const QByteArray compressed = qCompress(data, 9);
        if (compressed.size() < data.size()) {
            data = compressed;
            flags |= Compressed;
        }
    }

    QByteArray integrity;
    if (m_integrity == Integrity::Checksum) {
        integrity.resize(2);
        qToBigEndian(checksum(data), integrity.data());
        flags |= HasChecksum;
    } else if (m_integrity == Integrity::Hash) {
        integrity = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
        flags |= HasHash;
    }

    QByteArray block;
    block.reserve(1 + integrity.size() + data.size());
    block.append(char(nextRandomByte()));
    block.append(integrity);
    block.append(data);

    char last = 0;
    for (int i = 0; i < block.size(); ++i) {
        block[i] = char(block.at(i) ^ m_keyBytes.at(i % 8) ^ last);
        last = block.at(i);
    }

    QByteArray result;
    result.reserve(2 + block.size());
    result.append(char(version));
    result.append(char(flags));
    result.append(block);
    m_lastError = Error::None;
    return result;
}

QString LinkScrambler::encryptToString(const QString &text)
{
    return QString::fromLatin1(encrypt(text.toUtf8()).toBase64());
}

QString LinkScrambler::encryptVariedToString(const QString &text)
{
    return QString::fromLatin1(encryptVaried(text.toUtf8()).toBase64());
}
