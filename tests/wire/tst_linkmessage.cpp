/*
 * Checks LinkMessage's QDataStream form against hand-written bytes: type, result, data, params,
 * attributes and text, in that order, each length or count a 32-bit big-endian word with
 * 0xFFFFFFFF marking a null string or array. Round trips cover every value type the link carries
 * and every date-time spec Qt writes. The remaining tests feed unsafe value types, deep nesting,
 * oversized, truncated or miscounted maps. They require a failed status with the message's maps
 * left empty, while fields read before the failure, such as the type, stay set. The helpers build
 * the byte runs those tests splice together.
 */
#include "linkmessage.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QtEndian>
#include <QtTest>

namespace {

// Golden bytes are written out by hand below, field by field, from Qt's documented
// stream format at version 16; spaces and line breaks are for the reader only.
QByteArray hex(const char *text)
{
    // Spaces are not hex digits and QByteArray::fromHex skips them, which is what lets the goldens
    // be laid out in groups.
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray encode(const LinkMessage &message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Qt_5_4 is stream version 16, the format the goldens spell out; encode and decode must use
    // the same version.
    out.setVersion(QDataStream::Qt_5_4);
    out << message;
    return bytes;
}

QDataStream::Status decode(const QByteArray &bytes, LinkMessage &message)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_4);
    in >> message;
    // Returning the stream's status lets tests tell ReadCorruptData apart from other failures such
    // as running past the end.
    return in.status();
}

// 13:45:30.250 UTC on 17 May 2024: Julian day 2460448, 49530250 ms after midnight.
const QDateTime sampleTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250), Qt::UTC);

QVariantHash nestedMaps(int depth)
{
    // Depth 0 gives {leaf: 1}; each step wraps the previous map under "n", so depth 3 is {n: {n:
    // {n: {leaf: 1}}}}, four maps.
    QVariantHash map{{"leaf", 1}};
    for (int i = 0; i < depth; ++i)
        map = QVariantHash{{"n", map}};
    return map;
}

// A GetPublicLink request for "/h/a" whose linkData holds one date-time, "expires":
// the date 17 May 2024, 13:45:30.250, then the given spec byte and what follows it.
QByteArray publicLinkRequest(const QByteArray &specAndRest)
{
    // Everything before the spec byte is fixed, so only the expiry's spec and what follows it vary
    // from row to row; after it come no attributes and a null text.
    return hex("00000014 FFFFFFFF FFFFFFFF" // GetPublicLink, not yet handled, null data
               "00000002"                   // params: 2 entries
               "00000010 0066 0069 006C 0065 0050 0061 0074 0068" // "filePath"
               "    0000000A 00 00000008 002F 0068 002F 0061"     //   text "/h/a"
               "00000010 006C 0069 006E 006B 0044 0061 0074 0061" // "linkData"
               "    0000001C 00 00000001"                          //   a map of one entry
               "    0000000E 0065 0078 0070 0069 0072 0065 0073"   //   "expires"
               "        00000010 00 00000000 00258B20 02F3C58A")   //     date-time
        + specAndRest
        + hex("00000000 FFFFFFFF"); // no attributes, null text
}

qint64 residentBytes()
{
    // Resident set size of this process from Linux's /proc, or -1 where it cannot be read; a line
    // "VmRSS:    2048 kB" gives 2048 × 1024 = 2097152 bytes.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

void appendKey(QByteArray &bytes, quint32 index)
{
    // Two UTF-16 code units, distinct for every index below 2^32.
    char key[8];
    // The 4 is the key's byte length, which QDataStream writes before a QString's UTF-16 data; the
    // index's high and low halves become the two code units.
    qToBigEndian<quint32>(4, key);
    qToBigEndian<quint32>(index, key + 4);
    bytes.append(key, 8);
}

// A map of `count` entries with two-character keys and int values.
QByteArray tinyKeyMap(quint32 count, quint32 first = 0)
{
    QByteArray bytes;
    // Each entry is 8 key bytes plus 9 value bytes (type, null flag, int), hence 17; 65536 entries
    // come to 4 + 65536 × 17 = 1114116 bytes.
    bytes.reserve(int(4 + count * 17));
    char head[4];
    qToBigEndian<quint32>(count, head);
    bytes.append(head, 4);
    const QByteArray intValue = hex("00000002 00 00000001");
    for (quint32 i = 0; i < count; ++i) {
        appendKey(bytes, first + i);
        bytes.append(intValue);
    }
    return bytes;
}

// A big-endian 32-bit count, spliced in where a map or table length is expected.
QByteArray count32(quint32 count)
{
    char bytes[4];
    qToBigEndian<quint32>(count, bytes);
    return QByteArray(bytes, 4);
}

} // namespace

class TestLinkMessage : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        LinkMessage message;
        QCOMPARE(message.type(), LinkMessage::Null);
        QCOMPARE(message.result(), LinkMessage::NotYethandled);
        QVERIFY(message.text().isEmpty());
        QVERIFY(message.origin().isEmpty());
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
        QVERIFY(message.data().isEmpty());
    }

    void enumerationsPrintByName()
    {
        QString printed;
        QDebug(&printed).nospace() << LinkMessage::GetPublicLink << ' ' << LinkMessage::CantHandle;
        QCOMPARE(printed, QStringLiteral("LinkMessage::GetPublicLink LinkMessage::CantHandle"));
        QCOMPARE(LinkMessage::typeName(LinkMessage::Rename), QStringLiteral("Rename"));
        // isKnownType is checked at both edges: -1 and 24 are known, -2 and 25 are not; an unknown
        // value such as 25 prints as its number.
        QCOMPARE(LinkMessage::typeName(25), QStringLiteral("25"));
        QCOMPARE(LinkMessage::resultName(LinkMessage::NotYethandled), QStringLiteral("NotYethandled"));
        QVERIFY(LinkMessage::isKnownType(-1));
        QVERIFY(LinkMessage::isKnownType(24));
        QVERIFY(!LinkMessage::isKnownType(25));
        QVERIFY(!LinkMessage::isKnownType(-2));
    }

    void insertParamReplaces()
    {
        LinkMessage message;
        message.insertParam("pos", 1);
        // Same key with a different type: the second value replaces the first rather than adding
        // an entry, and its qint64 type survives.
        message.insertParam("pos", qint64(2));
        QCOMPARE(message.params(), (QVariantHash{{"pos", qint64(2)}}));
    }

    void replyShapes()
    {
        const QVariantHash params{{"pos", qint64(5)}};
        const LinkAttributes table{{"a.txt", QVariantHash{{"size", qint64(3)}}}};

        auto error = LinkMessage::errorReply(LinkMessage::FileSeek, LinkMessage::BadData, "Bad pos value");
        QCOMPARE(error->type(), LinkMessage::FileSeek);
        QCOMPARE(error->result(), LinkMessage::BadData);
        QCOMPARE(error->text(), QStringLiteral("Bad pos value"));
        QVERIFY(error->params().isEmpty() && error->attributes().isEmpty() && error->data().isEmpty());

        auto ok = LinkMessage::okReply(LinkMessage::FilePos, params);
        QCOMPARE(ok->type(), LinkMessage::FilePos);
        QCOMPARE(ok->result(), LinkMessage::OK);
        QCOMPARE(ok->params(), params);
        QVERIFY(ok->attributes().isEmpty() && ok->text().isEmpty());

        auto withTable = LinkMessage::okReply(LinkMessage::FileInfo, params, table);
        QCOMPARE(withTable->result(), LinkMessage::OK);
        QCOMPARE(withTable->attributes(), table);

        // readReply fixes the type to FileRead and the result to OK; its second argument becomes
        // the data.
        auto read = LinkMessage::readReply(params, "abc");
        QCOMPARE(read->type(), LinkMessage::FileRead);
        QCOMPARE(read->result(), LinkMessage::OK);
        QCOMPARE(read->params(), params);
        QCOMPARE(read->data(), QByteArray("abc"));
    }

    void emptyMessages_data()
    {
        QTest::addColumn<bool>("null");
        QTest::addColumn<QByteArray>("golden");
        // The node's keep-alive ping, as it travels after its 8-byte length.
        QTest::newRow("null data and text") << true
                                            << hex("00000002 FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF");
        // The two rows differ only in the data and text lengths, 0xFFFFFFFF for null and 0 for
        // empty; both come to six 32-bit words, 24 bytes.
        QTest::newRow("empty data and text") << false
                                             << hex("00000002 FFFFFFFF 00000000 00000000 00000000 00000000");
    }

    void emptyMessages()
    {
        QFETCH(bool, null);
        QFETCH(QByteArray, golden);
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
        // A default message's data and text are null; setting them to empty strings gives the
        // second row.
        if (!null) {
            ping.setData(QByteArray(""));
            ping.setText(QLatin1String(""));
        }
        QCOMPARE(encode(ping).toHex(' '), golden.toHex(' '));
        QCOMPARE(golden.size(), 24);

        LinkMessage parsed;
        QCOMPARE(decode(golden, parsed), QDataStream::Ok);
        QCOMPARE(parsed.type(), LinkMessage::Ping);
        QCOMPARE(parsed.result(), LinkMessage::NotYethandled);
        // Null and empty survive decoding as different states.
        QCOMPARE(parsed.text().isNull(), null);
    }

    // One row per value type the link carries, each in a params map of its own so that
    // the bytes do not depend on hash order.
    void valueTypes_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("encodedValue");
        // Each row gives only the value's bytes; valueTypes wraps them in a fixed message.
        QTest::newRow("bool") << QVariant(true) << hex("00000001 00 01");
        QTest::newRow("int") << QVariant(-2) << hex("00000002 00 FFFFFFFE");
        QTest::newRow("unsigned int") << QVariant(7u) << hex("00000003 00 00000007");
        // The 64-bit value splits into high word 1 and low word 2, which shows the big-endian
        // order.
        QTest::newRow("64-bit integer") << QVariant(qint64(0x100000002)) << hex("00000004 00 00000001 00000002");
        // One non-ASCII character shows that text travels as UTF-16: a 4-byte length of 2, then
        // one code unit.
        QTest::newRow("text") << QVariant(QStringLiteral("\u00e9")) << hex("0000000A 00 00000002 00E9");
        QTest::newRow("byte array") << QVariant(QByteArray("ab")) << hex("0000000C 00 00000002 6162");
        QTest::newRow("date-time") << QVariant(sampleTime)
                                   << hex("00000010 00 00000000 00258B20 02F3C58A 01");
        QTest::newRow("nested map") << QVariant(QVariantHash{{"n", 1}})
                                    << hex("0000001C 00 00000001 00000002 006E 00000002 00 00000001");
    }

    void valueTypes()
    {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, encodedValue);
        // The key "k" is one UTF-16 unit, hence length 2; each value follows as its type number, a
        // null flag byte and the payload.
        const QByteArray golden = hex("0000000C 00000000 00000000" // FileRead, OK, empty data
                                      "00000001 00000002 006B")    // one param, key "k"
                                  + encodedValue
                                  + hex("00000000 00000000"); // no attributes, empty text

        LinkMessage message;
        message.setType(LinkMessage::FileRead);
        message.setResult(LinkMessage::OK);
        // Empty rather than null data and text, to match the zero lengths in the golden.
        message.setData(QByteArray(""));
        message.setText(QLatin1String(""));
        message.insertParam("k", value);
        QCOMPARE(encode(message).toHex(' '), golden.toHex(' '));

        LinkMessage parsed;
        QCOMPARE(decode(golden, parsed), QDataStream::Ok);
        QCOMPARE(parsed.params().value("k"), value);
        // Comparing types as well catches a decoder that converts, e.g. returning 7u as an int,
        // which a plain value comparison can miss.
        QCOMPARE(parsed.params().value("k").userType(), value.userType());
    }

    void everyValueType()
    {
        // Covers each value type at an extreme: all-ones words for -1 and 4294967295, a null byte
        // array, and a null string inside a nested map.
        const QByteArray golden = hex(
            "00000014 00000000"             // GetPublicLink, OK
            "00000003 010203"               // data
            "00000008"                      // params: 8 entries
            "00000002 0062  00000001 00 01" // b: true
            "00000002 0069  00000002 00 FFFFFFFF"                 // i: -1
            "00000002 0075  00000003 00 FFFFFFFF"                 // u: 4294967295
            "00000002 006C  00000004 00 FFFFFFFF FFFFFFFE"        // l: -2
            "00000002 0073  0000000A 00 00000004 004F 004B"       // s: "OK"
            "00000002 0061  0000000C 00 FFFFFFFF"                 // a: null byte array
            "00000002 0064  00000010 00 00000000 00258B20 02F3C58A 01" // d: sampleTime
            "00000002 0068  0000001C 00 00000001"                 // h: a map of one entry
            "    00000002 0074  0000000A 00 FFFFFFFF"             //    t: null text
            "00000001"                                            // attributes: 1 item
            "00000004 0078 0079"                                  // "xy"
            "    00000002 00000004 0073 007A  00000004 00 00000000 00000010" // sz: 16
            "    00000002 006D  00000010 00 00000000 00258B20 02F3C58A 01"   // m: sampleTime
            "00000002 0065");                                     // text "e"

        const QVariantHash params{{"b", true},
                                  {"i", -1},
                                  {"u", 4294967295u},
                                  {"l", qint64(-2)},
                                  {"s", QStringLiteral("OK")},
                                  {"a", QByteArray()},
                                  {"d", sampleTime},
                                  {"h", QVariantHash{{"t", QString()}}}};
        const LinkAttributes attributes{{"xy", QVariantHash{{"sz", qint64(16)}, {"m", sampleTime}}}};

        LinkMessage parsed;
        // The origin is set before decoding and must survive, since it is not part of the wire
        // form.
        parsed.setOrigin("kept");
        QCOMPARE(decode(golden, parsed), QDataStream::Ok);
        QCOMPARE(parsed.type(), LinkMessage::GetPublicLink);
        QCOMPARE(parsed.result(), LinkMessage::OK);
        QCOMPARE(parsed.data(), QByteArray("\x01\x02\x03"));
        QCOMPARE(parsed.params(), params);
        QCOMPARE(parsed.params().value("u").userType(), int(QMetaType::UInt));
        QCOMPARE(parsed.params().value("l").userType(), int(QMetaType::LongLong));
        QCOMPARE(parsed.attributes(), attributes);
        QCOMPARE(parsed.text(), QStringLiteral("e"));
        QCOMPARE(parsed.origin(), QStringLiteral("kept"));

        // Map order on the wire follows the hash, so the encoder is checked by length and
        // content here; the byte-exact encoding of each value is checked above.
        LinkMessage message;
        message.setType(LinkMessage::GetPublicLink);
        message.setResult(LinkMessage::OK);
        message.setData("\x01\x02\x03");
        message.setParams(params);
        message.setAttributes(attributes);
        message.setText("e");
        const QByteArray encoded = encode(message);
        QCOMPARE(encoded.size(), golden.size());
        LinkMessage reparsed;
        QCOMPARE(decode(encoded, reparsed), QDataStream::Ok);
        QCOMPARE(reparsed.params(), params);
        QCOMPARE(reparsed.attributes(), attributes);
    }

    void parseReplacesFields()
    {
        // Each field gets a non-default value first, so the checks show that decoding resets
        // fields to null or empty rather than leaving the old ones.
        LinkMessage message;
        message.setOrigin("abc");
        message.setText("old");
        message.insertParam("old", 1);
        message.setAttributes({{"x", {}}});
        message.setData("old");
        QCOMPARE(decode(hex("00000003 00000000 FFFFFFFF 00000000 00000000 FFFFFFFF"), message), QDataStream::Ok);
        QCOMPARE(message.type(), LinkMessage::PingReply);
        QCOMPARE(message.result(), LinkMessage::OK);
        QVERIFY(message.text().isNull());
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
        QVERIFY(message.data().isNull());
        QCOMPARE(message.origin(), QStringLiteral("abc"));
    }

    void unknownTypeParses()
    {
        LinkMessage message;
        // An unknown type is not a decode error; the number is kept as it came.
        QCOMPARE(decode(hex("00000063 FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF"), message), QDataStream::Ok);
        QCOMPARE(int(message.type()), 99);
    }

    // Values QDataStream would happily build from untrusted bytes; the map holding one
    // must fail as a whole, and nothing after it is read.
    void unsafeValuesRejected_data()
    {
        QTest::addColumn<QByteArray>("encodedValue");
        QTest::newRow("string list") << hex("0000000B 00 00000001 00000002 0041");
        // Only the count is sent, yet the expected status is ReadCorruptData rather than a read
        // past the end.
        QTest::newRow("variant list of 4G entries") << hex("00000009 00 FFFFFFFF");
        QTest::newRow("variant map") << hex("00000008 00 00000000");
        QTest::newRow("image") << hex("00000046 00 00000000");
        QTest::newRow("user type by name") << hex("0000007F 00 00000006 51496D616765 00");
        QTest::newRow("registered user type id") << hex("00000400 00 00000000");

        // Five map headers, each holding one entry "n", then an int: under params that is one
        // level deeper than nestingWithinLimit, which decodes.
        QByteArray tooDeep = hex("0000001C 00 00000001 00000002 006E");
        for (int i = 0; i < 4; ++i)
            tooDeep += hex("0000001C 00 00000001 00000002 006E");
        QTest::newRow("maps nested five deep") << tooDeep + hex("00000002 00 00000001");
    }

    void unsafeValuesRejected()
    {
        QFETCH(QByteArray, encodedValue);
        // Params of two entries, a valid "x" first and then "k" with the value under test,
        // followed by a one-item attribute table and a text.
        const QByteArray bytes = hex("00000007 00000000 FFFFFFFF 00000002 00000002 0078 00000002 00 00000001")
                                 + hex("00000002 006B") + encodedValue
                                 + hex("00000001 00000002 0061 00000000 00000004 0074 0074");
        LinkMessage message;
        QCOMPARE(decode(bytes, message), QDataStream::ReadCorruptData);
        // The type was read before the failing map, so it is still FileInfo.
        QCOMPARE(message.type(), LinkMessage::FileInfo);
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
        QVERIFY(message.text().isEmpty());
    }

    void unsafeValueInAttributes()
    {
        // Params are empty here and the unsafe value sits inside the attribute table's one map, so
        // the same rejection must apply there.
        const QByteArray bytes = hex("00000007 00000000 FFFFFFFF 00000000"
                                     "00000001 00000002 0061 00000001 00000002 006B 00000046 00 00000000"
                                     "00000004 0074 0074");
        LinkMessage message;
        QCOMPARE(decode(bytes, message), QDataStream::ReadCorruptData);
        QVERIFY(message.attributes().isEmpty());
    }

    void nestingWithinLimit()
    {
        LinkMessage message;
        message.insertParam("deep", nestedMaps(3)); // params plus four levels of maps
        LinkMessage parsed;
        QCOMPARE(decode(encode(message), parsed), QDataStream::Ok);
        QCOMPARE(parsed.params(), message.params());
    }

    void truncatedAtEveryOffset()
    {
        LinkMessage message;
        message.setType(LinkMessage::FileInfo);
        message.setResult(LinkMessage::OK);
        message.setData("payload");
        message.setParams({{"d", sampleTime}, {"h", QVariantHash{{"x", QByteArray("y")}}}, {"n", 3}});
        message.setAttributes({{"a", QVariantHash{{"size", qint64(9)}}}});
        message.setText("text");
        // Covers every field plus a nested map and a date-time, so at some length the cut lands
        // inside each kind of value.
        const QByteArray full = encode(message);
        for (int length = 0; length < full.size(); ++length) {
            LinkMessage parsed;
            // Every proper prefix, the empty one included, must fail; the failing length goes into
            // the message.
            QVERIFY2(decode(full.left(length), parsed) != QDataStream::Ok, qPrintable(QString::number(length)));
            // Fields that never arrived keep their defaults rather than reading as zero.
            if (length < 4)
                QCOMPARE(parsed.type(), LinkMessage::Null);
            // The result occupies bytes 4 to 7, after the 4-byte type.
            if (length < 8)
                QCOMPARE(parsed.result(), LinkMessage::NotYethandled);
        }
    }

    // Spec bytes Qt's reader takes but its writer cannot write back (it crashes on them),
    // and values it would write back as something else: the request must fail to
    // decode, and what was decoded must still encode.
    void publicLinkExpiryRejected_data()
    {
        QTest::addColumn<QByteArray>("specAndRest");
        QTest::newRow("spec 7") << hex("07");
        QTest::newRow("spec -1") << hex("FF");
        QTest::newRow("spec 127") << hex("7F");
        QTest::newRow("spec 4") << hex("04");
        QTest::newRow("spec 6 without offset") << hex("06");
        QTest::newRow("unknown zone") << hex("03 00000004 0058 0059");
        QTest::newRow("zone named by a path") << hex("03 0000001C 002E 002E 002F 002E 002E 002F 0065 0074 0063 002F 0070 0061 0073 0073");
        QTest::newRow("custom zone") << hex("03 0000001A 004F 0066 0066 0073 0065 0074 0046 0072 006F 006D 0055 0074 0063"
                                            "   00000004 0058 0059 00000E10 00000000 00000000 00000000 00000000");
        // The inclusive edge is ±14 hours: -50400 s, exactly -14 h, round-trips below, so anything
        // beyond must fail.
        QTest::newRow("offset beyond 14 hours") << hex("02 0000C4E1");
        QTest::newRow("offset of -2^31 seconds") << hex("02 80000000");
    }

    void publicLinkExpiryRejected()
    {
        QFETCH(QByteArray, specAndRest);
        LinkMessage parsed;
        // ReadCorruptData, not a short read: the bytes are all there, but the value is refused.
        QCOMPARE(decode(publicLinkRequest(specAndRest), parsed), QDataStream::ReadCorruptData);
        QCOMPARE(parsed.type(), LinkMessage::GetPublicLink);
        QVERIFY(parsed.params().isEmpty());
        const QByteArray again = encode(parsed);
        LinkMessage reparsed;
        QCOMPARE(decode(again, reparsed), QDataStream::Ok);
        QVERIFY(reparsed.params().isEmpty());
    }

    void badDatesRejected_data()
    {
        QTest::addColumn<QByteArray>("dateTime");
        QTest::newRow("time of day past midnight") << hex("00000000 00258B20 05265C00 01");
        QTest::newRow("time of day near 2^32") << hex("00000000 00258B20 FFFFFFFE 01");
        // The day is a 64-bit count; these rows probe its far positive end and the value just
        // below null.
        QTest::newRow("julian day out of range") << hex("7FFFFFFF FFFFFFFF 02F3C58A 01");
        QTest::newRow("julian day just below null") << hex("80000000 00000001 02F3C58A 01");
    }

    void badDatesRejected()
    {
        QFETCH(QByteArray, dateTime);
        // One param holding a date-time whose day, milliseconds and spec come from the row, then
        // no attributes and a null text.
        const QByteArray bytes = hex("00000014 FFFFFFFF FFFFFFFF 00000001 00000002 0064 00000010 00")
                                 + dateTime + hex("00000000 FFFFFFFF");
        LinkMessage parsed;
        QCOMPARE(decode(bytes, parsed), QDataStream::ReadCorruptData);
        QVERIFY(parsed.params().isEmpty());
    }

    // Every spec Qt writes, each decoded, encoded and decoded again to the same message.
    void publicLinkExpiryRoundTrips_data()
    {
        QTest::addColumn<QByteArray>("specAndRest");
        QTest::addColumn<QDateTime>("expected");
        const QDate day(2024, 5, 17);
        const QTime time(13, 45, 30, 250);
        // Both sides use local time, so this row compares the same wall-clock time in whatever
        // zone the test machine has.
        QTest::newRow("local time") << hex("00") << QDateTime(day, time, Qt::LocalTime);
        QTest::newRow("UTC") << hex("01") << QDateTime(day, time, Qt::UTC);
        QTest::newRow("offset +1h") << hex("02 00000E10") << QDateTime(day, time, Qt::OffsetFromUTC, 3600);
        QTest::newRow("offset -14h") << hex("02 FFFF3B20") << QDateTime(day, time, Qt::OffsetFromUTC, -50400);
        QTest::newRow("zone UTC") << hex("03 00000006 0055 0054 0043") << QDateTime(day, time, QTimeZone("UTC"));
        // An offset-only QTimeZone arrives as zone data rather than spec 2, and decoding must give
        // back a zone with that offset, not a plain offset time.
        QTest::newRow("zone as Qt writes an offset")
            << hex("03 0000001A 004F 0066 0066 0073 0065 0074 0046 0072 006F 006D 0055 0074 0063"
                   "   00000012 0055 0054 0043 002B 0030 0031 003A 0030 0030" // "UTC+01:00"
                   "   00000E10 00000000 00000000 00000000 00000000")
            << QDateTime(day, time, QTimeZone(3600));
    }

    void publicLinkExpiryRoundTrips()
    {
        QFETCH(QByteArray, specAndRest);
        QFETCH(QDateTime, expected);
        LinkMessage parsed;
        QCOMPARE(decode(publicLinkRequest(specAndRest), parsed), QDataStream::Ok);
        const QDateTime expires = parsed.params().value("linkData").toHash().value("expires").toDateTime();
        QCOMPARE(expires, expected);
        // Equal date-times can differ in spec, e.g. UTC and an offset of zero, so the spec is
        // compared on its own.
        QCOMPARE(expires.timeSpec(), expected.timeSpec());

        LinkMessage reparsed;
        QCOMPARE(decode(encode(parsed), reparsed), QDataStream::Ok);
        QCOMPARE(reparsed.params(), parsed.params());
        QCOMPARE(reparsed.params().value("linkData").toHash().value("expires").toDateTime().timeSpec(),
                 expected.timeSpec());
    }

    void nullDateTimeStaysNull()
    {
        LinkMessage message;
        // A null variant of the date-time type and a variant holding a default QDateTime, which
        // must stay distinguishable after a round trip.
        message.insertParam("d", QVariant(QVariant::DateTime));
        message.insertParam("e", QDateTime());
        LinkMessage parsed;
        QCOMPARE(decode(encode(message), parsed), QDataStream::Ok);
        QVERIFY(parsed.params().value("d").isNull());
        QCOMPARE(parsed.params().value("e").userType(), int(QMetaType::QDateTime));
        QVERIFY(!parsed.params().value("e").toDateTime().isValid());
    }

    // Maps a hostile relay may send: each must be refused as over the limits, with the
    // message's maps left empty.
    void hostileMaps_data()
    {
        QTest::addColumn<QByteArray>("trailer");
        QTest::addColumn<bool>("accepted");

        // 65536 entries are accepted and 65537 refused, which pins the per-map entry limit at
        // 65536.
        QTest::newRow("entries at the limit") << tinyKeyMap(65536) + hex("00000000 FFFFFFFF")
                                              << true;
        QTest::newRow("one entry past the limit")
            << tinyKeyMap(65537) + hex("00000000 FFFFFFFF") << false;
        // A count alone must fail, whether it is the params count here or, in the next row after
        // empty params, the attribute count.
        QTest::newRow("declared 2^32-1 entries, none sent") << hex("FFFFFFFF") << false;
        QTest::newRow("attribute table declaring 2^32-1 items") << hex("00000000 FFFFFFFF") << false;

        // Each map within the entry limit, all of them together far over the size.
        QByteArray nested = count32(8);
        // Eight maps of 60000 entries each, all under the per-map limit but 480000 in all, inside
        // one params map; each gets its own run of keys, starting at i × 60000.
        for (quint32 i = 0; i < 8; ++i) {
            appendKey(nested, i);
            nested += hex("0000001C 00") + tinyKeyMap(60000, i * 60000);
        }
        QTest::newRow("nested maps of tiny keys") << nested + hex("00000000 FFFFFFFF") << false;

        // Empty params, then an attribute table of 60000 items of 4 entries each, 240000 entries
        // in all; the trailing FFFFFFFF is a null text.
        QByteArray table = hex("00000000") + count32(60000);
        for (quint32 i = 0; i < 60000; ++i) {
            appendKey(table, i);
            table += tinyKeyMap(4);
        }
        QTest::newRow("attribute table of many small maps") << table + hex("FFFFFFFF") << false;

        // A single text value of 17 MiB must also be refused, so a limit applies to bytes as well
        // as to entry counts.
        const QByteArray longText(17 * 1024 * 1024, 'a');
        QTest::newRow("one text of 17 MiB") << hex("00000001 00000002 0074 0000000C 00") + count32(longText.size())
                                                   + longText + hex("00000000 FFFFFFFF")
                                            << false;
    }

    void hostileMaps()
    {
        QFETCH(QByteArray, trailer);
        QFETCH(bool, accepted);
        LinkMessage message;
        // FileInfo, not yet handled, null data; then the maps.
        QCOMPARE(decode(hex("00000007 FFFFFFFF FFFFFFFF") + trailer, message) == QDataStream::Ok, accepted);
        QCOMPARE(message.type(), LinkMessage::FileInfo);
        // A refused row must leave both maps empty; an accepted one is checked only for its status
        // and type.
        if (!accepted) {
            QVERIFY(message.params().isEmpty());
            QVERIFY(message.attributes().isEmpty());
        }
    }

    // One frame's worth (57 MiB) of two-character keys: held decoded it would take about
    // ten times that; refused, it takes next to nothing beyond the bytes themselves.
    void millionsOfTinyKeysStaySmall()
    {
        // 3600000 × 17 bytes of entries is 61200000, over the 57 MiB (59768832 bytes) the check
        // below requires.
        const quint32 count = 3600000;
        const QByteArray bytes = hex("00000008 FFFFFFFF FFFFFFFF") + tinyKeyMap(count) + hex("00000000 FFFFFFFF");
        QVERIFY(bytes.size() > 57 * 1024 * 1024);
        // The input is built beforehand, so the measurement covers only what the decoder itself
        // grows.
        const qint64 before = residentBytes();
        QVERIFY(before > 0);
        LinkMessage message;
        QCOMPARE(decode(bytes, message), QDataStream::ReadCorruptData);
        const qint64 grown = residentBytes() - before;
        // Under 100 MiB of growth, far below what millions of decoded entries would take; the
        // growth in bytes is printed on failure.
        QVERIFY2(grown < 100 * 1024 * 1024, qPrintable(QString::number(grown)));
        QVERIFY(message.params().isEmpty());
        // The header's type field, read before the map, stays FileOpen.
        QCOMPARE(message.type(), LinkMessage::FileOpen);
    }

    void corruptCounts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Each row claims a count or length the bytes cannot back: a huge number of params, a key
        // longer than the input, a key of an odd byte count that UTF-16 cannot fill, a huge data
        // length, and a huge attribute count.
        QTest::newRow("huge param count") << hex("00000002 FFFFFFFF FFFFFFFF FFFFFFF0 00000002 0078");
        QTest::newRow("huge key length") << hex("00000002 FFFFFFFF FFFFFFFF 00000001 7FFFFFFE 0078");
        QTest::newRow("odd key length") << hex("00000002 FFFFFFFF FFFFFFFF 00000001 00000003 007800");
        QTest::newRow("huge data length") << hex("00000002 FFFFFFFF FFFFFFF0 00");
        QTest::newRow("huge attribute count") << hex("00000002 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF");
    }

    void corruptCounts()
    {
        QFETCH(QByteArray, bytes);
        LinkMessage message;
        // Only a failed status is required, since a short read and a corrupt count may report
        // differently; the type, read first, stays Ping.
        QVERIFY(decode(bytes, message) != QDataStream::Ok);
        QCOMPARE(message.type(), LinkMessage::Ping);
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestLinkMessage)
#include "tst_linkmessage.moc"
