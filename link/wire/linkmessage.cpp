/*
 * Reads and writes LinkMessage on the link's QDataStream: type, result and payload, then a trailer
 * of params, attributes and text. Writing uses Qt's own operators, while reading goes through a
 * narrow reader that accepts only the variant types the link carries, limits hash nesting and
 * stops at the first bad value. The stream status is the only error channel: every reader checks
 * it after each step and drops what it gathered on failure. Reply factories build messages with
 * type and result preset.
 */
#include "linkmessage.h"

#include <QDataStream>
#include <QDateTime>
#include <QMetaEnum>

namespace {

// Attribute maps nest once (customAttributes, linkData); a little slack for newer peers.
constexpr int MaxNesting = 4;

void markCorrupt(QDataStream &in)
{
    // setStatus keeps an earlier failure, which is the more useful one.
    in.setStatus(QDataStream::ReadCorruptData);
}

// readValue and readHash call each other for nested hashes.
bool readHash(QDataStream &in, QVariantHash &hash, int depth);

template <typename T>
QVariant readScalar(QDataStream &in)
{
    // Value-initialised, so a failed read yields the type's default.
    T value{};
    in >> value;
    return QVariant::fromValue(value);
}

// QVariant's own reader would build any registered type from the bytes, images
// included; only the types the link carries are read here, in Qt's encoding.
bool readValue(QDataStream &in, QVariant &value, int depth)
{
    // Qt's variant encoding: type id, then a null flag, then the value.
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
        value = readScalar<QDateTime>(in);
        break;
    case QMetaType::QVariantHash: {
        // readParams starts at depth 0, so the nested hashes there are read at depths 1 to 4, and
        // a hash found inside the depth-4 one is rejected; attributes start at 1 and get one level
        // fewer.
        if (depth >= MaxNesting) {
            markCorrupt(in);
            return false;
        }
        QVariantHash nested;
        if (!readHash(in, nested, depth + 1))
            return false;
        value = nested;
        break;
    }
    // The byte length of an unknown type is not known, so the rest of the stream cannot be read
    // past it.
    default:
        markCorrupt(in);
        return false;
    }
    if (in.status() != QDataStream::Ok)
        return false;
    if (isNull) {
        // Keep a null variant null, as QVariant's reader would.
        const QVariant nullOfType(static_cast<QVariant::Type>(typeId));
        // The value is compared with a default null of the same type, and on a match it is
        // replaced by that null one.
        if (value == nullOfType)
            value = nullOfType;
    }
    return true;
}

// No reservation from the count: each entry has to be read before it takes memory.
bool readHash(QDataStream &in, QVariantHash &hash, int depth)
{
    // Cleared first, so a reused hash never keeps entries from an earlier read.
    hash.clear();
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QVariant value;
        in >> key;
        if (in.status() != QDataStream::Ok || !readValue(in, value, depth))
            break;
        hash.insert(key, value);
    }
    // On any failure the partial hash is discarded and false tells the caller to stop.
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
    // A value without an enumerator name falls back to its number, e.g. 99 gives "99".
    return key ? QString::fromLatin1(key) : QString::number(value);
}

} // namespace

LinkMessage::LinkMessage() = default;
LinkMessage::~LinkMessage() = default;

bool LinkMessage::isKnownType(qint32 type)
{
    // Every value from Null to Rename inclusive counts as known.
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
    // An OK FileRead reply that carries the file bytes as its payload.
    auto reply = okReply(FileRead, params);
    reply->setData(data);
    return reply;
}

QVariantHash LinkMessage::readParams(QDataStream &in)
{
    QVariantHash params;
    // The result is not checked here: on failure params is empty and the stream status reports it.
    readHash(in, params, 0);
    return params;
}

LinkAttributes LinkMessage::readAttributes(QDataStream &in)
{
    LinkAttributes attributes;
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        QVariantHash map;
        in >> key;
        // Attribute maps are read at depth 1 because they sit one level below the attributes
        // table.
        if (in.status() != QDataStream::Ok || !readHash(in, map, 1))
            break;
        attributes.insert(key, map);
    }
    if (in.status() != QDataStream::Ok)
        attributes.clear();
    return attributes;
}

void LinkMessage::writeTrailer(QDataStream &out) const
{
    // The order must match readTrailer: params, attributes, text.
    out << m_params << m_attributes << m_text;
}

void LinkMessage::readTrailer(QDataStream &in)
{
    // QDataStream reads on after a corrupt value, from the middle of it: stop instead.
    const auto ok = [&in] { return in.status() == QDataStream::Ok; };
    QVariantHash params = ok() ? readParams(in) : QVariantHash();
    LinkAttributes attributes = ok() ? readAttributes(in) : LinkAttributes();
    QString text;
    if (ok())
        in >> text;
    // All three fields are always replaced, with empty values for whatever could not be read.
    m_params = std::move(params);
    m_attributes = std::move(attributes);
    m_text = std::move(text);
}

QDataStream &operator<<(QDataStream &out, const LinkMessage &message)
{
    // Type, result and payload precede the trailer; LinkSocket's frame head mirrors this order and
    // reads the trailer separately.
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
    // readTrailer checks the status first, so after a failed payload read the trailer fields come
    // back empty.
    message.readTrailer(in);
    message.setType(static_cast<LinkMessage::LinkMessageType>(type));
    message.setResult(static_cast<LinkMessage::LinkMessageResult>(result));
    message.setData(data);
    return in;
}
