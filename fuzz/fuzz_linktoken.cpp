// Public link tokens. Input: 8 bytes of key, one byte of modes, then the text. The text
// scrambled in every mode must read back as itself with a valid integrity value, and a
// token damaged in one byte must be refused.
#include "fuzzsupport.h"
#include "linkscrambler.h"
#include "tokendecoder.h"

#include <QtEndian>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    const quint64 key = qFromLittleEndian<quint64>(data);
    const quint8 modes = data[8];
    const QByteArray text = FuzzSupport::bytes(data + 9, size - 9);

    LinkScrambler scrambler(key);
    const LinkScrambler::Compression compression[] = {LinkScrambler::Compression::Auto,
                                                      LinkScrambler::Compression::Always,
                                                      LinkScrambler::Compression::Never};
    const LinkScrambler::Integrity integrity[] = {LinkScrambler::Integrity::None, LinkScrambler::Integrity::Checksum,
                                                  LinkScrambler::Integrity::Hash};
    scrambler.setCompression(compression[modes % 3]);
    scrambler.setIntegrity(integrity[(modes / 3) % 3]);
    const QByteArray token = scrambler.encrypt(text);
    if (key == 0) {
        FuzzSupport::require(!token.isEmpty() || scrambler.lastError() == LinkScrambler::Error::NoKeySet,
                             "no token and no error");
    }
    if (!token.isEmpty()) {
        const DecodedToken decoded = DecodedToken::decode(token, key);
        FuzzSupport::require(decoded.version == LinkScrambler::version, "a token of another version");
        FuzzSupport::require(decoded.valid, "a fresh token fails its integrity check");
        FuzzSupport::require(decoded.text == text, "a token reads back as another text");
        if (scrambler.compression() == LinkScrambler::Compression::Never)
            FuzzSupport::require(!(decoded.flags & LinkScrambler::Compressed), "compressed against the mode");
    }

    // The string form, as links carry it: Base64 of the UTF-8 text.
    const QString asText = QString::fromUtf8(text);
    const QString link = scrambler.encryptToString(asText);
    if (!link.isEmpty()) {
        const DecodedToken decoded = DecodedToken::decodeLink(link, key);
        FuzzSupport::require(decoded.valid && decoded.text == asText.toUtf8(), "a link token reads back wrong");
    }

    // A token damaged in one byte of its block must fail its integrity check: the chaining
    // spreads the change over two bytes at most, which a 16-bit CRC always notices. Left out for
    // compressed tokens, whose damaged length header would only test the decompressor.
    if (token.size() > 2 && scrambler.integrity() != LinkScrambler::Integrity::None
        && !(quint8(token.at(1)) & LinkScrambler::Compressed)) {
        QByteArray damaged = token;
        const int at = 2 + int(key % quint64(token.size() - 2));
        damaged[at] = char(damaged.at(at) ^ (modes | 1));
        FuzzSupport::require(!DecodedToken::decode(damaged, key).valid, "a damaged token passes its integrity check");
    }
    return 0;
}
