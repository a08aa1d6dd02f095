#include "linkmessage.h"

#include <QDataStream>
#include <QDateTime>
#include <QMetaEnum>
#include <QSet>
#include <QTimeZone>

#include <limits>

namespace {

// Attribute maps nest once (customAttributes, linkData); a little slack for newer peers.
constexpr int MaxNesting = 4;
// What one decoded entry costs beyond its key's and value's own bytes: the hash node,
// the key's and the value's headers and the allocator's rounding. Counted so that many
// tiny keys weigh what they cost, not the few bytes they take on the wire.
constexpr qint64 EntryOverhead = 96;
// Qt's zones span UTC-14:00 to UTC+14:00; a larger offset overflows its arithmetic.
constexpr qint32 MaxUtcOffset = 14 * 3600;
constexpr quint32 NullTime = 0xFFFFFFFF;
constexpr quint32 MsecsPerDay = 86400000;

// What is left of one message's allowance while its maps are read.
struct Budget
{
    qint64 bytesLeft = LinkMessage::MaxDecodedBytes;
    bool exceeded = false;
};

void markCorrupt(QDataStream &in)
{
    // setStatus keeps an earlier failure, which is the more useful one.
    in.setStatus(QDataStream::ReadCorruptData);
}

bool spend(QDataStream &in, Budget &budget, qint64 bytes)
{
    budget.bytesLeft -= bytes;
    if (budget.bytesLeft >= 0)
        return true;
    budget.exceeded = true;
    markCorrupt(in);
    return false;
}

bool readHash(QDataStream &in, QVariantHash &hash, int depth, Budget &budget);

template <typename T>
QVariant readScalar(QDataStream &in)
{
    T value{};
    in >> value;
    return QVariant::fromValue(value);
}

// The zones installed on this machine, by name. Only these are built from a peer's
// bytes: Qt would otherwise look a name up as a file path below the zone folder and
// keep every zone it made for the life of the process.
bool isSystemZone(const QString &id)
{
    static const QSet<QByteArray> zones = [] {
        const QList<QByteArray> ids = QTimeZone::availableTimeZoneIds();
        return QSet<QByteArray>(ids.cbegin(), ids.cend());
    }();
    return zones.contains(id.toUtf8());
}

// Qt's zone form: a name, or "OffsetFromUtc" followed by a name, an offset, two names,
// a country and a comment. Qt itself uses the rest only when the name is not a zone it
// knows, and then builds a custom zone; here such a zone is refused.
bool readTimeZone(QDataStream &in, QTimeZone &zone)
{
    QString id;
    in >> id;
    if (id == QLatin1String("OffsetFromUtc")) {
        qint32 offset = 0;
        qint32 country = 0;
        QString name;
        QString abbreviation;
        QString comment;
        in >> id >> offset >> name >> abbreviation >> country >> comment;
    }
    if (in.status() != QDataStream::Ok)
        return false;
    if (!isSystemZone(id)) {
        markCorrupt(in);
        return false;
    }
    zone = QTimeZone(id.toUtf8());
    if (!zone.isValid()) {
        markCorrupt(in);
        return false;
    }
    return true;
}

// Qt's reader takes any zone-kind byte and any time of day, and builds date-times that
// it then cannot write (a kind outside Qt::TimeSpec crashes the writer) or writes as
// something else. Only what the writer gives back is accepted here.
bool readDateTime(QDataStream &in, QVariant &value)
{
    qint64 julianDay = 0;
    quint32 msecs = 0;
    qint8 spec = 0;
    in >> julianDay >> msecs >> spec;
    if (in.status() != QDataStream::Ok)
        return false;

    const QDate date = QDate::fromJulianDay(julianDay);
    // A null date is written as the smallest 64-bit value and read back as null.
    const bool dateOk = date.isValid() || julianDay == std::numeric_limits<qint64>::min();
    const bool timeOk = msecs == NullTime || msecs < MsecsPerDay;
    const QTime time = msecs == NullTime ? QTime() : QTime::fromMSecsSinceStartOfDay(int(msecs));

    QDateTime dateTime;
    switch (spec) {
    case Qt::LocalTime:
    case Qt::UTC:
        dateTime = QDateTime(date, time, Qt::TimeSpec(spec));
        break;
    case Qt::OffsetFromUTC: {
        qint32 offset = 0;
        in >> offset;
        if (in.status() != QDataStream::Ok)
            return false;
        if (offset < -MaxUtcOffset || offset > MaxUtcOffset) {
            markCorrupt(in);
            return false;
        }
        dateTime = QDateTime(date, time, Qt::OffsetFromUTC, offset);
        break;
    }
    case Qt::TimeZone: {
        QTimeZone zone;
        if (!readTimeZone(in, zone))
            return false;
        dateTime = QDateTime(date, time, zone);
        break;
    }
    default:
        markCorrupt(in);
        return false;
    }
    if (!dateOk || !timeOk) {
        markCorrupt(in);
        return false;
    }
    value = dateTime;
    return true;
}

qint64 payloadSize(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return qint64(value.toString().size()) * 2;
    case QMetaType::QByteArray:
        return value.toByteArray().size();
    default:
        return 0; // scalars live in the variant; nested maps were counted entry by entry
    }
}

// QVariant's own reader would build any registered type from the bytes, images
// included; only the types the link carries are read here, in Qt's encoding.
bool readValue(QDataStream &in, QVariant &value, int depth, Budget &budget)
{
    quint32 typeId = 0;
    qint8 isNull = 0;
    in >> typeId >> isNull;
    if (in.status() != QDataStream::Ok)
        return false;

    switch (typeId) {
    case QMetaType::UnknownType: // an invalid variant carries no value
        value = QVariant();
        return true;
    case QMetaType::Bool:
        value = readScalar<bool>(in);
        break;
    case QMetaType::Int:
        value = readScalar<qint32>(in);
        break;
    case QMetaType::UInt:
        value = readScalar<quint32>(in);
        break;
    case QMetaType::LongLong:
        value = readScalar<qint64>(in);
        break;
    case QMetaType::QString:
        value = readScalar<QString>(in);
        break;
    case QMetaType::QByteArray:
        value = readScalar<QByteArray>(in);
        break;
    case QMetaType::QDateTime:
        if (!readDateTime(in, value))
            return false;
        break;
    case QMetaType::QVariantHash: {
        if (depth >= MaxNesting) {
            markCorrupt(in);
            return false;
        }
        QVariantHash nested;
        if (!readHash(in, nested, depth + 1, budget))
            return false;
        value = nested;
        break;
    }
    default:
        markCorrupt(in);
        return false;
    }
    if (in.status() != QDataStream::Ok || !spend(in, budget, payloadSize(value)))
        return false;
    if (isNull) {
        // Keep a null variant null, as QVariant's reader would.
        const QVariant nullOfType(static_cast<QVariant::Type>(typeId));
        if (value == nullOfType)
            value = nullOfType;
    }
    return true;
}

// No reservation from the count: each entry has to be read before it takes memory.
bool readHash(QDataStream &in, QVariantHash &hash, int depth, Budget &budget)
{
    hash.clear();
    quint32 count = 0;
    in >> count;
    if (in.status() == QDataStream::Ok && count > quint32(LinkMessage::MaxMapEntries)) {
        budget.exceeded = true;
        markCorrupt(in);
    }
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QVariant value;
        in >> key;
        if (in.status() != QDataStream::Ok || !spend(in, budget, EntryOverhead + qint64(key.size()) * 2)
            || !readValue(in, value, depth, budget))
            break;
        hash.insert(key, value);
    }
    if (in.status() != QDataStream::Ok) {
        hash.clear();
        return false;
    }
    return true;
}

std::unique_ptr<LinkMessage> makeReply(LinkMessage::LinkMessageType type, LinkMessage::LinkMessageResult result)
{
    auto reply = std::make_unique<LinkMessage>();
    reply->setType(type);
    reply->setResult(result);
    return reply;
}

template <typename Enum>
QString enumName(qint32 value)
{
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString::number(value);
}

} // namespace

LinkMessage::LinkMessage() = default;
LinkMessage::~LinkMessage() = default;

bool LinkMessage::isKnownType(qint32 type)
{
    return type >= Null && type <= Rename;
}

QString LinkMessage::typeName(qint32 type)
{
    return enumName<LinkMessageType>(type);
}

QString LinkMessage::resultName(qint32 result)
{
    return enumName<LinkMessageResult>(result);
}

std::unique_ptr<LinkMessage> LinkMessage::errorReply(LinkMessageType type, LinkMessageResult result,
                                                     const QString &text)
{
    auto reply = makeReply(type, result);
    reply->setText(text);
    return reply;
}

std::unique_ptr<LinkMessage> LinkMessage::okReply(LinkMessageType type, const QVariantHash &params)
{
    auto reply = makeReply(type, OK);
    reply->setParams(params);
    return reply;
}

std::unique_ptr<LinkMessage> LinkMessage::okReply(LinkMessageType type, const QVariantHash &params,
                                                  const LinkAttributes &attributes)
{
    auto reply = okReply(type, params);
    reply->setAttributes(attributes);
    return reply;
}

std::unique_ptr<LinkMessage> LinkMessage::readReply(const QVariantHash &params, const QByteArray &data)
{
    auto reply = okReply(FileRead, params);
    reply->setData(data);
    return reply;
}

QVariantHash LinkMessage::readParams(QDataStream &in)
{
    Budget budget;
    QVariantHash params;
    readHash(in, params, 0, budget);
    return params;
}

namespace {

LinkAttributes readTable(QDataStream &in, Budget &budget)
{
    LinkAttributes attributes;
    quint32 count = 0;
    in >> count;
    if (in.status() == QDataStream::Ok && count > quint32(LinkMessage::MaxMapEntries)) {
        budget.exceeded = true;
        markCorrupt(in);
    }
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QVariantHash map;
        in >> key;
        if (in.status() != QDataStream::Ok || !spend(in, budget, EntryOverhead + qint64(key.size()) * 2)
            || !readHash(in, map, 1, budget))
            break;
        attributes.insert(key, map);
    }
    if (in.status() != QDataStream::Ok)
        attributes.clear();
    return attributes;
}

} // namespace

LinkAttributes LinkMessage::readAttributes(QDataStream &in)
{
    Budget budget;
    return readTable(in, budget);
}

void LinkMessage::writeTrailer(QDataStream &out) const
{
    out << m_params << m_attributes << m_text;
}

bool LinkMessage::readTrailer(QDataStream &in)
{
    // QDataStream reads on after a corrupt value, from the middle of it: stop instead.
    const auto ok = [&in] { return in.status() == QDataStream::Ok; };
    // One allowance for both maps: the message as a whole is what we hold.
    Budget budget;
    QVariantHash params;
    if (ok())
        readHash(in, params, 0, budget);
    LinkAttributes attributes = ok() ? readTable(in, budget) : LinkAttributes();
    QString text;
    if (ok())
        in >> text;
    m_params = std::move(params);
    m_attributes = std::move(attributes);
    m_text = std::move(text);
    return !budget.exceeded;
}

QDataStream &operator<<(QDataStream &out, const LinkMessage &message)
{
    out << qint32(message.type()) << qint32(message.result()) << message.data();
    message.writeTrailer(out);
    return out;
}

QDataStream &operator>>(QDataStream &in, LinkMessage &message)
{
    // A truncated frame must not turn into a BadCertificate (0) or an OK (0): a field
    // that could not be read keeps its default instead of QDataStream's zero.
    qint32 type = LinkMessage::Null;
    qint32 result = LinkMessage::NotYethandled;
    qint32 value = 0;
    in >> value;
    if (in.status() == QDataStream::Ok)
        type = value;
    in >> value;
    if (in.status() == QDataStream::Ok)
        result = value;
    QByteArray data;
    in >> data;
    message.readTrailer(in);
    message.setType(static_cast<LinkMessage::LinkMessageType>(type));
    message.setResult(static_cast<LinkMessage::LinkMessageResult>(result));
    message.setData(data);
    return in;
}
