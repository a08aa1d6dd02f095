#include "linkscrambler.h"

#include "linkslog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QtEndian>

namespace {

// One generator per thread, seeded once from the clock. Seeding at every token
// would give two tokens made within the same millisecond the same random byte,
// and so the same token. The low byte of this generator (a full-period LCG modulo
// 2^32) runs through all 256 values before repeating, so consecutive tokens of a
// thread never share their first byte.
thread_local bool generatorSeeded = false;
thread_local quint32 generatorState = 0;

void seedGenerator()
{
    if (generatorSeeded)
        return;
    generatorState = quint32(QDateTime::currentMSecsSinceEpoch() & 0xffff);
    generatorSeeded = true;
}

quint8 nextRandomByte()
{
    generatorState = generatorState * 1103515245u + 12345u;
    return quint8(generatorState & 0xff);
}

} // namespace

LinkScrambler::LinkScrambler()
{
    seedGenerator();
}

LinkScrambler::LinkScrambler(quint64 key)
{
    seedGenerator();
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
    if (m_keyBytes.isEmpty()) {
        qCWarning(lcLinks) << "No key set.";
        m_lastError = Error::NoKeySet;
        return QByteArray();
    }

    QByteArray data = input;
    quint8 flags = 0;
    if (m_compression == Compression::Always) {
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
