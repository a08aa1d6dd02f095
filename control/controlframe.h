#pragma once

#include <QByteArray>

// The frame of the control channel, both ways: type and payload length as 32-bit
// signed big-endian integers, then the payload bytes.
namespace ControlFrame {

constexpr int headerSize = 8;

// No request comes near this; a longer frame is a broken or hostile peer, and its
// bytes are never buffered.
constexpr int maxPayloadSize = 1024 * 1024;

QByteArray encode(int type, const QByteArray &payload);

enum class TakeResult
{
    Incomplete, // keep the bytes until the rest arrives
    Taken,      // one frame was removed from the front of the buffer
    Malformed,  // negative or oversized length: the stream cannot be resynchronised
};

// Takes the first whole frame off the front of `buffer`; bytes behind it stay as
// the start of the next frame.
TakeResult take(QByteArray &buffer, int *type, QByteArray *payload);

// The same without moving the bytes: reads the frame at `*offset` and advances it.
// Many small frames in one buffer cost their size, not the buffer's size each.
TakeResult takeAt(const QByteArray &buffer, int *offset, int *type, QByteArray *payload);

} // namespace ControlFrame
