// The readme parser: the input is a folder's readme, read for its title and description.
#include "customattributes.h"
#include "fuzzsupport.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication();
    static const QString folder = [] {
        const QString path = FuzzSupport::scratchDir() + QStringLiteral("/folder");
        QDir().mkpath(path);
        return path;
    }();
    FuzzSupport::writeFile(folder + QStringLiteral("/Readme.md"), FuzzSupport::bytes(data, size));

    const QVariantHash attributes = CustomAttributes::forItem(QFileInfo(folder));
    const QString title = attributes.value(QStringLiteral("title")).toString();
    const QString description = attributes.value(QStringLiteral("description")).toString();
    FuzzSupport::require(!title.contains(QLatin1Char('\n')), "the title runs over more than one line");
    FuzzSupport::require(attributes.value(QStringLiteral("customtitle")).toBool() == !title.isEmpty(),
                         "customtitle does not say whether there is a title");
    FuzzSupport::require(attributes.value(QStringLiteral("customdescr")).toBool() == !description.isEmpty(),
                         "customdescr does not say whether there is a description");
    FuzzSupport::require(!attributes.value(QStringLiteral("longdescr")).toBool() || !description.isEmpty(),
                         "longdescr without a description");
    // A title and four lines at most, each read with a bound: a readme without line breaks
    // must not end up whole in every listing.
    FuzzSupport::require(title.size() <= 4096 && description.size() <= 4 * 4096, "the readme was taken unbounded");
    FuzzSupport::require(title == title.trimmed() && description == description.trimmed(), "untrimmed texts");
    return 0;
}
