// The control channel's frame reader. The first input byte sets how the rest arrives in pieces:
// the frames taken must not depend on it nor on whether they are taken off the buffer or read in
// place, each must be written back as exactly the bytes it was taken from, and the reader must
// always either take bytes or stop.
#include "controlframe.h"
#include "fuzzsupport.h"

#include <QVector>

namespace {

struct Taken
{
    QVector<QPair<int, QByteArray>> frames;
    bool malformed = false;
};

Taken takeAll(const QByteArray &stream, int piece)
{
    Taken taken;
    QByteArray buffer;
    for (int at = 0; at < stream.size() && !taken.malformed; at += piece) {
        buffer.append(stream.mid(at, piece));
        for (;;) {
            const QByteArray before = buffer;
            int type = 0;
            QByteArray payload;
            const ControlFrame::TakeResult result = ControlFrame::take(buffer, &type, &payload);
            if (result == ControlFrame::TakeResult::Malformed) {
                taken.malformed = true;
                break;
            }
            if (result == ControlFrame::TakeResult::Incomplete) {
                FuzzSupport::require(buffer == before, "an incomplete frame changed the buffer");
                break;
            }
            const QByteArray consumed = before.left(before.size() - buffer.size());
            FuzzSupport::require(before.endsWith(buffer) && !consumed.isEmpty(), "a frame was taken from elsewhere");
            FuzzSupport::require(ControlFrame::encode(type, payload) == consumed,
                                 "a taken frame is not written back as its bytes");
            taken.frames.append({type, payload});
        }
    }
    return taken;
}

// As the service reads: frames taken in place at an offset, the rest kept for the next read.
Taken takeAllInPlace(const QByteArray &stream, int piece)
{
    Taken taken;
    QByteArray kept;
    for (int at = 0; at < stream.size() && !taken.malformed; at += piece) {
        const QByteArray pending = kept + stream.mid(at, piece);
        int offset = 0;
        for (;;) {
            const int before = offset;
            int type = 0;
            QByteArray payload;
            const ControlFrame::TakeResult result = ControlFrame::takeAt(pending, &offset, &type, &payload);
            if (result == ControlFrame::TakeResult::Malformed) {
                taken.malformed = true;
                break;
            }
            if (result == ControlFrame::TakeResult::Incomplete) {
                FuzzSupport::require(offset == before, "an incomplete frame moved the offset");
                break;
            }
            FuzzSupport::require(offset > before && offset <= pending.size(), "the offset went astray");
            FuzzSupport::require(ControlFrame::encode(type, payload) == pending.mid(before, offset - before),
                                 "a frame read in place is not written back as its bytes");
            taken.frames.append({type, payload});
        }
        kept = pending.mid(offset);
    }
    return taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int piece = 1 + data[0] % 32;
    const QByteArray stream = FuzzSupport::bytes(data + 1, size - 1);
    const Taken whole = takeAll(stream, qMax(1, stream.size()));
    const Taken pieces = takeAll(stream, piece);
    FuzzSupport::require(whole.frames == pieces.frames, "frames depend on how the bytes arrived");
    FuzzSupport::require(whole.malformed == pieces.malformed, "a malformed frame depends on how the bytes arrived");
    const Taken inPlace = takeAllInPlace(stream, piece);
    FuzzSupport::require(inPlace.frames == whole.frames && inPlace.malformed == whole.malformed,
                         "frames read in place differ from frames taken off the buffer");
    return 0;
}
