#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantHash>

#include <memory>

class QDataStream;

// A table of attribute maps, one per named item (the children of a folder, say).
using LinkAttributes = QHash<QString, QVariantHash>;

// One message of the cloud link, in either direction. Serialised with QDataStream at
// version 16 (Qt_5_4): the relay reads and writes exactly those bytes.
class LinkMessage : public QObject
{
    Q_OBJECT

public:
    // Values travel on the wire: never renumber. New types take the next free value;
    // receivers skip values they do not know.
    enum LinkMessageType : qint32 {
        Null = -1,
        BadCertificate = 0,
        SwitchPort = 1,
        Ping = 2,
        PingReply = 3,
        ConnectDataSockets = 4,
        MkDir = 5,
        Remove = 6,
        FileInfo = 7,
        FileOpen = 8,
        FileClose = 9,
        FilePos = 10,
        FileSeek = 11,
        FileRead = 12,
        FileWrite = 13,
        AddShare = 14,
        RemoveShare = 15,
        FuseMounted = 16,
        CollectionChanged = 17,
        ManageStorage = 18,
        UpdateShare = 19,
        GetPublicLink = 20,
        RemovePublicLink = 21,
        Copy = 22,
        Move = 23,
        Rename = 24,
    };
    Q_ENUM(LinkMessageType)

    // Values travel on the wire: never renumber.
    enum LinkMessageResult : qint32 {
        NotYethandled = -1,
        OK = 0,
        BadData = 1,
        CantHandle = 2,
        UnknownRequest = 3,
        UnknownClient = 4,
        LinkError = 5,
    };
    Q_ENUM(LinkMessageResult)

    LinkMessage();
    ~LinkMessage() override;

    LinkMessageType type() const { return m_type; }
    void setType(LinkMessageType type) { m_type = type; }
    LinkMessageResult result() const { return m_result; }
    void setResult(LinkMessageResult result) { m_result = result; }
    QString text() const { return m_text; }
    void setText(const QString &text) { m_text = text; }
    // The hex MD5 of the certificate of the link that delivered the message; never serialised.
    QString origin() const { return m_origin; }
    void setOrigin(const QString &origin) { m_origin = origin; }
    QVariantHash params() const { return m_params; }
    void setParams(const QVariantHash &params) { m_params = params; }
    void insertParam(const QString &key, const QVariant &value) { m_params.insert(key, value); }
    LinkAttributes attributes() const { return m_attributes; }
    void setAttributes(const LinkAttributes &attributes) { m_attributes = attributes; }
    QByteArray data() const { return m_data; }
    void setData(const QByteArray &data) { m_data = data; }
    // Hands the payload over without copying it (large read replies).
    QByteArray takeData() { return std::move(m_data); }

    // True for the values -1..24; others may arrive from newer peers and are skipped.
    static bool isKnownType(qint32 type);
    // The enumerator name for log lines, or the number for a value outside the enumeration.
    static QString typeName(qint32 type);
    static QString resultName(qint32 result);

    // The shapes every file request is answered with. Replies carry no request identifier:
    // the relay pairs them with requests by link and type.
    static std::unique_ptr<LinkMessage> errorReply(LinkMessageType type, LinkMessageResult result,
                                                   const QString &text);
    static std::unique_ptr<LinkMessage> okReply(LinkMessageType type, const QVariantHash &params);
    static std::unique_ptr<LinkMessage> okReply(LinkMessageType type, const QVariantHash &params,
                                                const LinkAttributes &attributes);
    static std::unique_ptr<LinkMessage> readReply(const QVariantHash &params, const QByteArray &data);

    // What one message's maps may hold once decoded: entries in any one map (the params,
    // the attribute table, each attribute map), and the decoded size of all of them
    // together, counting a fixed cost per entry besides the keys' and values' bytes. A
    // frame may be 64 MiB, and millions of tiny keys decode to ten times their size.
    static constexpr int MaxMapEntries = 65536;
    static constexpr qint64 MaxDecodedBytes = 16 * 1024 * 1024;

    // The three fields after the payload. The link socket streams the payload itself and
    // uses these for the rest; the stream operators below use them too. False when the
    // maps were over the limits above: the stream is then marked corrupt and the maps
    // are empty, their reading stopped at the first entry beyond them.
    void writeTrailer(QDataStream &out) const;
    bool readTrailer(QDataStream &in);

    // Reads a map from untrusted bytes: only the value types the link uses are accepted
    // (bool, int, unsigned int, 64-bit integer, text, byte array, date-time and nested maps
    // a few levels deep), and of those only values Qt writes back as they were read: a
    // date-time's spec must be local, UTC, an offset within 14 hours or a zone installed
    // here, its date and time valid or null. Anything else, a truncated map or one over
    // the limits above empties the map and marks the stream corrupt, as QDataStream does
    // for a corrupt map.
    static QVariantHash readParams(QDataStream &in);
    static LinkAttributes readAttributes(QDataStream &in);

private:
    LinkMessageType m_type = Null;
    QVariantHash m_params;
    LinkAttributes m_attributes;
    LinkMessageResult m_result = NotYethandled;
    QString m_text;
    QString m_origin;
    QByteArray m_data;
};

// Writes type, result, data, params, attributes and text. The stream must be at version 16.
QDataStream &operator<<(QDataStream &out, const LinkMessage &message);
// Replaces every field but origin with what the stream holds; fields that could not be read
// come out empty, and the stream status tells whether everything was there.
QDataStream &operator>>(QDataStream &in, LinkMessage &message);
