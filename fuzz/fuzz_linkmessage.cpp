// The link message decoder on a message's bytes (a frame without its length).
#include "fuzzsupport.h"
#include "linkmessagecheck.h"

#include <QDataStream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication();
    const QByteArray input = FuzzSupport::bytes(data, size);
    QDataStream in(input);
    in.setVersion(QDataStream::Qt_5_4);
    LinkMessage message;
    in >> message;
    LinkMessageCheck::requireRoundTrip(message);
    return 0;
}
