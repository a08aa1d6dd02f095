/*
 * Answers a query on an item path with in-memory content. run tries, in order, a resized picture,
 * a sized icon and theme CSS. Otherwise runCustomAttributeRequest serves a cover, poster, readme,
 * title or description. A PreviewRenderer built per request draws, and serve copies its content
 * into the resource. The item's customAttributes carry the cover flag between requests.
 */
#include "resourcepreview.h"

#include "customattributes.h"
#include "localfilebackend.h"
#include "localresource.h"
#include "previewlog.h"
#include "previewrenderer.h"
#include "resourcekeys.h"

#include <QFile>
#include <QHash>
#include <QUrlQuery>

namespace ResourcePreview {

using namespace ResourceKeys;

namespace {


// Readmes are texts for a card; a text item is its own readme and may be a large log file.
constexpr qint64 MaxReadmeSize = 16 * 1024 * 1024;

// Splits on '&', then on '='. Only a piece with exactly two non-empty halves keeps a value:
// "width=300" gives width → 300. "css", "width=" and "a=b=c" are each stored whole as keys with
// the value "true".
QHash<QString, QString> parseQuery(const QString &query)
{
    QHash<QString, QString> keys;
    const QStringList parts = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (pieces.size() == 2)
            keys.insert(pieces.at(0), pieces.at(1));
        else
            keys.insert(part, QStringLiteral("true"));
    }
    return keys;
}

// Always reports true, so it can end an && chain of render steps.
bool serve(LocalResource *resource, const PreviewRenderer &renderer)
{
    resource->setMemoryContent(renderer.content(), renderer.contentType());
    return true;
}

// Once cover is false, servePicture skips the crop on later requests unless the item's type makes
// it worth trying.
void markCoverMissing(LocalResource *resource)
{
    QVariantHash custom = resource->customAttributes();
    custom.insert(keyCover, false);
    resource->setAttributes({{keyCustomAttributes, custom}});
}

// A crop of the item's picture, or failing that the icon of its type.
void servePicture(LocalResource *resource, PreviewRenderer &renderer, int width, int height, bool worthTrying)
{
    const bool hasCover = resource->customAttributes().value(keyCover).toBool();
    // The crop is tried when the attributes promise a cover or the type says one may exist;
    // otherwise the type icon is served directly.
    if ((hasCover || worthTrying) && renderer.cropToMemory(width, height)) {
        serve(resource, renderer);
        return;
    }
    if (renderer.coverFailed())
        markCoverMissing(resource);
    if (renderer.mimeIconToMemory())
        serve(resource, renderer);
}

void serveText(LocalResource *resource, const QByteArray &text)
{
    resource->setMemoryContent(text, QStringLiteral("text/plain; charset=UTF-8"));
}

QByteArray readmeText(LocalResource *resource, const QFileInfo &item)
{
    QFile readme;
    // A readme sidecar wins over the description, and at most MaxReadmeSize bytes of it are
    // served.
    if (resource->opener().openFile(readme, LocalFileBackend::readmePath(item), QIODevice::ReadOnly))
        return readme.read(MaxReadmeSize);
    return resource->customAttributes().value(keyDescription).toString().toUtf8();
}

void runCustomAttributeRequest(LocalResource *resource, PreviewRenderer &renderer, const QFileInfo &item,
                               const QString &query)
{
    // Attributes are filled here, with an entry count of 0, because the branches below read cover,
    // title and description from them.
    if (!resource->exists() || !resource->isLoaded())
        resource->setAttributes({{keyCustomAttributes, customAttributes(item, 0, resource->opener())}});

    // The query is parsed again with QUrlQuery, and the first matching key wins, so "cover&readme"
    // serves only the cover.
    const QUrlQuery url(query);
    const bool image = LocalFileBackend::isImage(item);
    if (url.hasQueryItem(QStringLiteral("cover"))) {
        const bool picture = image || LocalFileBackend::isAudio(item) || LocalFileBackend::isText(item);
        servePicture(resource, renderer, 1200, 1200, picture);
    } else if (url.hasQueryItem(QStringLiteral("poster"))) {
        // Poster and preview both use 1200 x 628, and without a stored cover only image items get
        // a crop attempt.
        servePicture(resource, renderer, 1200, 628, image);
    } else if (url.hasQueryItem(QStringLiteral("readme"))) {
        serveText(resource, readmeText(resource, item));
    } else if (url.hasQueryItem(keyDescription)) {
        serveText(resource, resource->customAttributes().value(keyDescription).toString().toUtf8());
    } else if (url.hasQueryItem(keyTitle)) {
        serveText(resource, resource->customAttributes().value(keyTitle).toString().toUtf8());
    } else if (url.hasQueryItem(QStringLiteral("preview"))) {
        servePicture(resource, renderer, 1200, 628, image);
    }
}

} // namespace

QVariantHash customAttributes(const QFileInfo &item, int, const BeneathOpener &opener)
{
    return CustomAttributes::forItem(item, opener);
}

void run(LocalResource *resource, const QString &query)
{
    const QFileInfo item(resource->absoluteFilePath());
    PreviewRenderer renderer(item, resource->contentType(), resource->opener());
    const QHash<QString, QString> keys = parseQuery(query);
    const bool image = LocalFileBackend::isImage(item);
    const bool audio = LocalFileBackend::isAudio(item);

    // Only width is read: resizeToMemory fits the picture in width x width, and a failure falls
    // through to the later steps.
    if (image && keys.contains(QStringLiteral("resize")) && keys.contains(QStringLiteral("width")) &&
        keys.contains(QStringLiteral("height"))) {
        bool ok = false;
        const int width = keys.value(QStringLiteral("width")).toInt(&ok);
        if (ok && renderer.resizeToMemory(width, QStringLiteral("jpg")) && serve(resource, renderer))
            return;
    }

    const auto icon = keys.constFind(QStringLiteral("getIcon"));
    if (icon != keys.constEnd()) {
        bool ok = false;
        const int size = icon.value().toInt(&ok);
        // getIcon=64 on an image, audio or text item gives a PNG fitted in 64 x 64; other types
        // ignore it.
        if (ok && (image || audio || LocalFileBackend::isText(item))) {
            // An audio item's picture is its cover, which resizeToMemory takes from the tags.
            if (renderer.resizeToMemory(size, QStringLiteral("png")) && serve(resource, renderer))
                return;
            if (renderer.coverFailed())
                markCoverMissing(resource);
            qCWarning(lcPreview) << "Could not resize" << item.fileName();
        }
    }

    // A failed CSS render also falls through to the attribute requests.
    if (keys.contains(QStringLiteral("css")) && renderer.cssToMemory() && serve(resource, renderer))
        return;

    runCustomAttributeRequest(resource, renderer, item, query);
}

} // namespace ResourcePreview
