#include "controlframe.h"

#include <QDataStream>

namespace ControlFrame {

QByteArray encode(int type, const QByteArray &payload)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_0);
    out << qint32(type) << qint32(payload.size());
    out.writeRawData(payload.constData(), payload.size());
    return frame;
}

TakeResult take(QByteArray &buffer, int *type, QByteArray *payload)
{
    if (buffer.size() < headerSize)
        return TakeResult::Incomplete;
    QDataStream in(buffer);
    in.setVersion(QDataStream::Qt_5_0);
    qint32 frameType = 0;
    qint32 length = 0;
    in >> frameType >> length;
    if (length < 0 || length > maxPayloadSize)
        return TakeResult::Malformed;
    if (buffer.size() - headerSize < length)
        return TakeResult::Incomplete;
    *type = frameType;
    *payload = buffer.mid(headerSize, length);
    buffer.remove(0, headerSize + length);
    return TakeResult::Taken;
}

} // namespace ControlFrame
