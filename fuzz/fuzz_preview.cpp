// The preview request: a query on an item path run over a small picture. Input: the query up to
// the first line break, then one byte choosing the picture's suffix, then the picture's bytes.
#include "cloudresource.h"
#include "fuzzsupport.h"
#include "localresource.h"
#include "resourcesinit.h"

#include <QDir>
#include <QFile>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication(true);
    static const QString shareDir = [] {
        initKestromResources();
        const QString path = FuzzSupport::scratchDir() + QStringLiteral("/share");
        QDir().mkpath(path);
        return path;
    }();
    static LocalResource share(shareDir, QStringLiteral("share"), QString(), true, nullptr);

    const QByteArray input = FuzzSupport::bytes(data, size);
    const int lineEnd = input.indexOf('\n');
    if (lineEnd < 0 || lineEnd + 1 >= input.size())
        return 0;
    const QString query = QString::fromUtf8(input.left(lineEnd));
    static const char *const suffixes[] = {"png", "jpg", "gif", "bmp", "mp3", "txt"};
    const QString suffix = QString::fromLatin1(suffixes[quint8(input.at(lineEnd + 1)) % 6]);
    const QString name = FuzzSupport::uniqueName(suffix);
    const QString path = shareDir + QLatin1Char('/') + name;
    FuzzSupport::writeFile(path, input.mid(lineEnd + 2));

    {
        std::unique_ptr<CloudResource> item(share.openInstance({name}, query, false));
        FuzzSupport::require(item != nullptr, "an existing item was not found");
        const AttributeMap attributes = item->attributes();
        const auto cached = attributes.constFind(QStringLiteral("bytesToCache"));
        if (item->open(QIODevice::ReadOnly) >= 0) {
            const QByteArray served = item->readAt(0, item->size());
            item->close();
            if (cached != attributes.constEnd()) {
                FuzzSupport::require(!served.isEmpty(), "an empty rendering was served");
                FuzzSupport::require(served == cached.value().toByteArray(), "the rendering served is not the one listed");
            }
        }
        const bool isInstance = item->isInstance();
        if (!isInstance)
            item.release(); // a node of the tree: the share owns it
    }
    QFile::remove(path);
    return 0;
}
