/*
 * Encodes control messages as frames: a 32-bit type and a 32-bit payload length in QDataStream's
 * big-endian Qt 5.0 format, followed by the raw payload bytes. takeAt reads one frame at an offset
 * without changing the buffer, while take removes the frame it read from the buffer's front.
 */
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

TakeResult takeAt(const QByteArray &buffer, int *offset, int *type, QByteArray *payload)
{
    const int available = buffer.size() - *offset;
    if (available < headerSize)
        return TakeResult::Incomplete;
    QDataStream in(QByteArray::fromRawData(buffer.constData() + *offset, headerSize));
    in.setVersion(QDataStream::Qt_5_0);
    qint32 frameType = 0;
    qint32 length = 0;
    in >> frameType >> length;
    // A negative or oversized length is Malformed at once, rather than waiting for data that may
    // never come.
    if (length < 0 || length > maxPayloadSize)
        return TakeResult::Malformed;
    if (available - headerSize < length)
        return TakeResult::Incomplete;
    *type = frameType;
    *payload = buffer.mid(*offset + headerSize, length);
    *offset += headerSize + length;
    return TakeResult::Taken;
}

TakeResult take(QByteArray &buffer, int *type, QByteArray *payload)
{
    int offset = 0;
    const TakeResult result = takeAt(buffer, &offset, type, payload);
    // Only a whole frame is removed; Incomplete and Malformed leave the buffer untouched.
    if (result == TakeResult::Taken)
        buffer.remove(0, offset);
    return result;
}

} // namespace ControlFrame
