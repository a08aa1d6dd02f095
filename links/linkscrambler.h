#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Scrambles the text of a public link token with a 64-bit key, so that whoever
// holds the key can read back which storage and item a link addresses. Output:
// version byte 0x03, flags byte, then the block (one random byte, the integrity
// value, the payload) chained with the key bytes by XOR.
class LinkScrambler
{
public:
    enum class Compression { Auto, Always, Never };
    enum class Integrity { None, Checksum, Hash };
    enum class Error { None, NoKeySet };

    enum Flag : quint8 {
        Compressed = 0x01,
        HasChecksum = 0x02,
        HasHash = 0x04,
    };
    static constexpr quint8 version = 0x03;

    LinkScrambler();
    explicit LinkScrambler(quint64 key);

    void setKey(quint64 key);
    quint64 key() const { return m_key; }

    void setCompression(Compression mode) { m_compression = mode; }
    Compression compression() const { return m_compression; }
    void setIntegrity(Integrity mode) { m_integrity = mode; }
    Integrity integrity() const { return m_integrity; }
    Error lastError() const { return m_lastError; }

    QByteArray encrypt(const QByteArray &input);
    // The UTF-8 bytes of text, encrypted and Base64-encoded (standard alphabet, padded).
    QString encryptToString(const QString &text);

    // The same token layout, always compressed, with about 25 more random bits in
    // the compressed form than the one random byte gives; it decodes to the same
    // text with the same checksum rules. For when that byte's 256 tokens of one
    // text are not enough to find a free one.
    QByteArray encryptVaried(const QByteArray &input);
    QString encryptVariedToString(const QString &text);
    // A compressed buffer (uncompressed length, 4 bytes big-endian, then a zlib
    // stream) of input whose bytes differ from call to call.
    static QByteArray variedCompress(const QByteArray &input);

    // CRC-16/X.25 (ISO 3309): reflected polynomial 0x1021, start 0xFFFF, result complemented.
    static quint16 checksum(const QByteArray &data);

private:
    QByteArray scramble(const QByteArray &input, bool varied);

    quint64 m_key = 0;
    QVector<char> m_keyBytes;
    Compression m_compression = Compression::Auto;
    Integrity m_integrity = Integrity::Checksum;
    Error m_lastError = Error::None;
};
