#pragma once

#include "fuzzsupport.h"
#include "linkmessage.h"

#include <QDataStream>

// Properties every decoded link message must have, shared by the decoder and the frame targets.
namespace LinkMessageCheck {

inline bool sameMessage(const LinkMessage &a, const LinkMessage &b)
{
    return a.type() == b.type() && a.result() == b.result() && a.data() == b.data() && a.text() == b.text()
           && a.params() == b.params() && a.attributes() == b.attributes();
}

inline QByteArray encode(const LinkMessage &message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_4);
    out << message;
    FuzzSupport::require(out.status() == QDataStream::Ok, "a decoded message could not be written");
    return bytes;
}

// Whatever the reader accepted is echoed to the relay in replies: it must be written again
// without trouble and read back as the same message.
inline void requireRoundTrip(const LinkMessage &decoded)
{
    const QByteArray encoded = encode(decoded);
    QDataStream in(encoded);
    in.setVersion(QDataStream::Qt_5_4);
    LinkMessage again;
    in >> again;
    FuzzSupport::require(in.status() == QDataStream::Ok, "a written message does not read back");
    FuzzSupport::require(in.atEnd(), "a written message reads back shorter");
    FuzzSupport::require(sameMessage(decoded, again), "a written message reads back different");
}

} // namespace LinkMessageCheck
