/*
 * Decodes a scrambled link token without using the scrambler. The two header bytes (version,
 * flags) are in the clear. The rest is unchained with the key and split into a random byte, an
 * optional integrity value and the payload. Flags 0x02 and 0x04 pick a 2-byte checksum or a
 * 20-byte SHA-1 hash, and 0x01 marks a compressed payload. decodeLink adds base64 and link-prefix
 * handling in front of decode.
 */
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

// Reads a link token back, written apart from the scrambler so that a fault the
// two would share cannot hide.
struct DecodedToken
{
    bool valid = false; // well formed and its integrity value matches
    quint8 version = 0;
    quint8 flags = 0;
    quint8 random = 0;
    QByteArray payload; // as carried: compressed when flags has 0x01
    QByteArray text;    // the payload, uncompressed

    // Reflected CRC-16, fed low bit first, starting from 0xffff and XORed with 0xffff at the end.
    // Empty data therefore gives 0xffff ^ 0xffff = 0.
    static quint16 crc16x25(const QByteArray &data)
    {
        quint16 crc = 0xffff;
        for (int i = 0; i < data.size(); ++i) {
            crc ^= quint8(data.at(i));
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
        }
        return quint16(crc ^ 0xffff);
    }

    static DecodedToken decode(const QByteArray &raw, quint64 key)
    {
        DecodedToken token;
        // Two header bytes plus at least the random byte, so block.at(0) below is in range.
        if (raw.size() < 3)
            return token;
        token.version = quint8(raw.at(0));
        token.flags = quint8(raw.at(1));
        QByteArray block = raw.mid(2);
        quint8 last = 0;
        for (int i = 0; i < block.size(); ++i) {
            const quint8 scrambled = quint8(block.at(i));
            // Each plain byte is the scrambled byte XOR the previous scrambled byte XOR key byte i
            // % 8. The chain reads raw bytes, so a wrong key byte spoils only its own positions.
            block[i] = char(scrambled ^ last ^ quint8(key >> (8 * (i % 8))));
            last = scrambled;
        }
        token.random = quint8(block.at(0));
        int offset = 1;
        QByteArray integrity;
        // The checksum wins if both bits are set. A block too short for its integrity value leaves
        // it short, and the comparison below then fails.
        if (token.flags & 0x02) {
            integrity = block.mid(offset, 2);
            offset += 2;
        } else if (token.flags & 0x04) {
            integrity = block.mid(offset, 20);
            offset += 20;
        }
        token.payload = block.mid(offset);
        if (token.flags & 0x02) {
            const quint16 crc = crc16x25(token.payload);
            // The checksum is stored high byte first.
            token.valid = integrity.size() == 2 && quint8(integrity.at(0)) == (crc >> 8) &&
                          quint8(integrity.at(1)) == (crc & 0xff);
        } else if (token.flags & 0x04) {
            token.valid = integrity == QCryptographicHash::hash(token.payload, QCryptographicHash::Sha1);
        } else {
            token.valid = true;
        }
        token.text = (token.flags & 0x01) ? qUncompress(token.payload) : token.payload;
        return token;
    }

    // A link's token ("/shared/" prefix and "=" padding optional).
    static DecodedToken decodeLink(QString link, quint64 key)
    {
        if (link.startsWith(QLatin1String("/shared/")))
            link = link.mid(8);
        // Restores '=' padding until the length is a multiple of four; for example, 22 characters
        // become 24.
        while (link.size() % 4)
            link.append(QLatin1Char('='));
        return decode(QByteArray::fromBase64(link.toLatin1()), key);
    }
};
