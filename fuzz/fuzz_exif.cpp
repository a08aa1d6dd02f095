// The EXIF reader on a JPEG stream (input starting FF D8) or on bare TIFF data (anything
// else). Every value it keeps must hold as many items as its count says.
#include "exifheaderreader.h"
#include "fuzzsupport.h"

#include <QBuffer>

namespace {

// Checks one value against its type: a null value must have type 0 and count 0, and any other
// value must hold exactly count items when read as its type's vector.
void checkValue(const ExifValueHandle &value)
{
    if (value.isNull()) {
        FuzzSupport::require(value.count() == 0 && value.type() == 0, "a null value has a type or count");
        return;
    }
    const quint32 count = value.count();
    int items = -1;
    switch (value.type()) {
    case ExifValueHandle::Byte:
        items = value.toByteVector().size();
        break;
    case ExifValueHandle::Ascii:
        // The terminating zero is counted but not kept.
        items = value.toString().size() + 1;
        FuzzSupport::require(count == 0 ? value.toString().isEmpty() : quint32(items) == count,
                             "a text value does not match its count");
        return;
    case ExifValueHandle::Short:
        items = value.toShortVector().size();
        break;
    case ExifValueHandle::Long:
        items = value.toLongVector().size();
        break;
    case ExifValueHandle::Rational:
        items = value.toRationalVector().size();
        break;
    case ExifValueHandle::Undefined:
        items = value.toByteArray().size();
        break;
    case ExifValueHandle::SignedLong:
        items = value.toSignedLongVector().size();
        break;
    case ExifValueHandle::SignedRational:
        items = value.toSignedRationalVector().size();
        break;
    // fail aborts, so a type the switch does not list ends the run here and never reaches the
    // count check.
    default:
        FuzzSupport::fail("a value of a type the reader does not know");
    }
    FuzzSupport::require(quint32(items) == count, "a value does not hold as many items as its count");
    // A value of several items, for example three Shorts, must give 0 from toLong rather than its
    // first item.
    if (count != 1)
        FuzzSupport::require(value.toLong() == 0, "a value of several items reads as one number");
}

void checkMap(const ExifHeaderReader::ValueMap &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        checkValue(it.value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray input = FuzzSupport::bytes(data, size);
    QBuffer device(&input);
    device.open(QIODevice::ReadOnly);
    ExifHeaderReader reader;
    // FF D8 is the JPEG start-of-image marker, so only such input goes through loadFromJpeg; any
    // other input is read as TIFF data.
    const bool jpeg = input.startsWith("\xFF\xD8");
    const bool ok = jpeg ? reader.loadFromJpeg(&device) : reader.read(&device);
    // The maps are checked whether or not the read succeeded, since a failed read can still leave
    // values behind.
    checkMap(reader.imageValues());
    checkMap(reader.exifValues());
    checkMap(reader.gpsValues());
    FuzzSupport::require(!reader.exifValues().contains(ExifHeaderReader::InteroperabilityDirectory),
                         "the interoperability pointer was kept");
    for (const ExifValueHandle &value : {reader.thumbnailXResolution(), reader.thumbnailYResolution(),
                                         reader.thumbnailResolutionUnit(), reader.thumbnailOrientation()})
        checkValue(value);
    FuzzSupport::require(reader.thumbnail().size() <= input.size(), "a thumbnail larger than its file");
    // A failed read must not leave any image values.
    if (!ok)
        FuzzSupport::require(reader.imageValues().isEmpty(), "a failed read kept values");
    (void)reader.value(ExifHeaderReader::Orientation).toLong();
    return 0;
}
