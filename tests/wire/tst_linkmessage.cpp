#include "linkmessage.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QtTest>

namespace {

// Golden bytes are written out by hand below, field by field, from Qt's documented
// stream format at version 16; spaces and line breaks are for the reader only.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray encode(const LinkMessage &message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_4);
    out << message;
    return bytes;
}

QDataStream::Status decode(const QByteArray &bytes, LinkMessage &message)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_4);
    in >> message;
    return in.status();
}

// 13:45:30.250 UTC on 17 May 2024: Julian day 2460448, 49530250 ms after midnight.
const QDateTime sampleTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250), Qt::UTC);

QVariantHash nestedMaps(int depth)
{
    QVariantHash map{{"leaf", 1}};
    for (int i = 0; i < depth; ++i)
        map = QVariantHash{{"n", map}};
    return map;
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
        QTest::newRow("empty data and text") << false
                                             << hex("00000002 FFFFFFFF 00000000 00000000 00000000 00000000");
    }

    void emptyMessages()
    {
        QFETCH(bool, null);
        QFETCH(QByteArray, golden);
        LinkMessage ping;
        ping.setType(LinkMessage::Ping);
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
        QCOMPARE(parsed.text().isNull(), null);
    }

    // One row per value type the link carries, each in a params map of its own so that
    // the bytes do not depend on hash order.
    void valueTypes_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("encodedValue");
        QTest::newRow("bool") << QVariant(true) << hex("00000001 00 01");
        QTest::newRow("int") << QVariant(-2) << hex("00000002 00 FFFFFFFE");
        QTest::newRow("unsigned int") << QVariant(7u) << hex("00000003 00 00000007");
        QTest::newRow("64-bit integer") << QVariant(qint64(0x100000002)) << hex("00000004 00 00000001 00000002");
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
        const QByteArray golden = hex("0000000C 00000000 00000000" // FileRead, OK, empty data
                                      "00000001 00000002 006B")    // one param, key "k"
                                  + encodedValue
                                  + hex("00000000 00000000"); // no attributes, empty text

        LinkMessage message;
        message.setType(LinkMessage::FileRead);
        message.setResult(LinkMessage::OK);
        message.setData(QByteArray(""));
        message.setText(QLatin1String(""));
        message.insertParam("k", value);
        QCOMPARE(encode(message).toHex(' '), golden.toHex(' '));

        LinkMessage parsed;
        QCOMPARE(decode(golden, parsed), QDataStream::Ok);
        QCOMPARE(parsed.params().value("k"), value);
        QCOMPARE(parsed.params().value("k").userType(), value.userType());
    }

    void everyValueType()
    {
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
        QCOMPARE(decode(hex("00000063 FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF"), message), QDataStream::Ok);
        QCOMPARE(int(message.type()), 99);
    }

    // Values QDataStream would happily build from untrusted bytes; the map holding one
    // must fail as a whole, and nothing after it is read.
    void unsafeValuesRejected_data()
    {
        QTest::addColumn<QByteArray>("encodedValue");
        QTest::newRow("string list") << hex("0000000B 00 00000001 00000002 0041");
        QTest::newRow("variant list of 4G entries") << hex("00000009 00 FFFFFFFF");
        QTest::newRow("variant map") << hex("00000008 00 00000000");
        QTest::newRow("image") << hex("00000046 00 00000000");
        QTest::newRow("user type by name") << hex("0000007F 00 00000006 51496D616765 00");
        QTest::newRow("registered user type id") << hex("00000400 00 00000000");

        QByteArray tooDeep = hex("0000001C 00 00000001 00000002 006E");
        for (int i = 0; i < 4; ++i)
            tooDeep += hex("0000001C 00 00000001 00000002 006E");
        QTest::newRow("maps nested five deep") << tooDeep + hex("00000002 00 00000001");
    }

    void unsafeValuesRejected()
    {
        QFETCH(QByteArray, encodedValue);
        const QByteArray bytes = hex("00000007 00000000 FFFFFFFF 00000002 00000002 0078 00000002 00 00000001")
                                 + hex("00000002 006B") + encodedValue
                                 + hex("00000001 00000002 0061 00000000 00000004 0074 0074");
        LinkMessage message;
        QCOMPARE(decode(bytes, message), QDataStream::ReadCorruptData);
        QCOMPARE(message.type(), LinkMessage::FileInfo);
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
        QVERIFY(message.text().isEmpty());
    }

    void unsafeValueInAttributes()
    {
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
        const QByteArray full = encode(message);
        for (int length = 0; length < full.size(); ++length) {
            LinkMessage parsed;
            QVERIFY2(decode(full.left(length), parsed) != QDataStream::Ok, qPrintable(QString::number(length)));
            // Fields that never arrived keep their defaults rather than reading as zero.
            if (length < 4)
                QCOMPARE(parsed.type(), LinkMessage::Null);
            if (length < 8)
                QCOMPARE(parsed.result(), LinkMessage::NotYethandled);
        }
    }

    void corruptCounts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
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
        QVERIFY(decode(bytes, message) != QDataStream::Ok);
        QCOMPARE(message.type(), LinkMessage::Ping);
        QVERIFY(message.params().isEmpty());
        QVERIFY(message.attributes().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLinkMessage)
#include "tst_linkmessage.moc"
