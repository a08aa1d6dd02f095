// The custom attributes of an audio item: its tags read for title, description, album and
// artist, and its embedded cover decoded for an icon. The first byte chooses the suffix.
#include "customattributes.h"
#include "fuzzsupport.h"
#include "mimetypes.h"
#include "previewrenderer.h"

#include <QFile>
#include <QImage>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication(true);
    if (size < 1)
        return 0;
    static const char *const suffixes[] = {"mp3", "m4a", "flac", "ogg", "wav"};
    const QString suffix = QString::fromLatin1(suffixes[data[0] % 5]);
    // A new name for every input: tags are cached per file and its time stamp.
    const QString path = FuzzSupport::scratchDir() + QLatin1Char('/') + FuzzSupport::uniqueName(suffix);
    FuzzSupport::writeFile(path, FuzzSupport::bytes(data + 1, size - 1));
    const QFileInfo item(path);

    const QVariantHash attributes = CustomAttributes::forItem(item);
    FuzzSupport::require(attributes.contains(QStringLiteral("title")) && attributes.contains(QStringLiteral("description")),
                         "an item without title or description");
    if (attributes.value(QStringLiteral("customtitle")).toBool())
        FuzzSupport::require(!attributes.value(QStringLiteral("title")).toString().isEmpty(), "a custom title that is empty");

    PreviewRenderer renderer(item, MimeTypes::nameForFile(item));
    if (renderer.resizeToMemory(48, QStringLiteral("png"))) {
        const QImage icon = QImage::fromData(renderer.content(), "PNG");
        FuzzSupport::require(!icon.isNull() && icon.width() <= 48 && icon.height() <= 48, "the cover icon does not fit");
    }
    QFile::remove(path);
    return 0;
}
