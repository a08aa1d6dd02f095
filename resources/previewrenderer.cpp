/*
 * Turns one item into in-memory preview content. Pictures come from ImageLoader or, for audio,
 * from CoverArt. store encodes them into m_content and m_contentType, and icons take the same way
 * out. Every operation overwrites both only on success. m_coverFailed records that a picture
 * source gave no image.
 */
#include "previewrenderer.h"

#include "coverart.h"
#include "imageloader.h"
#include "localfilebackend.h"
#include "previewlog.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>

namespace {

// A 128 pixel icon sits centred with a 56 pixel margin on each side: (240 - 128) / 2.
constexpr int IconCanvasSize = 240;
constexpr int Quality = 90;

} // namespace

PreviewRenderer::PreviewRenderer(const QFileInfo &item, const QString &contentType, const BeneathOpener &opener)
    : m_item(item), m_opener(opener), m_itemType(contentType)
{
}

// Qt resource openers go through QFileInfo, others through the opener's stat; only a regular file
// passes, not a folder or device.
bool PreviewRenderer::isRegularFile(const QString &path) const
{
    if (m_opener.isResource())
        return QFileInfo(path).isFile();
    struct stat status;
    return m_opener.stat(path, &status) && S_ISREG(status.st_mode);
}

bool PreviewRenderer::store(const QImage &image, const char *format, const QString &contentType)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Either a failed save or an empty result leaves m_content and m_contentType as they were.
    if (!image.save(&buffer, format, Quality) || bytes.isEmpty())
        return false;
    m_content = bytes;
    m_contentType = contentType;
    return true;
}

bool PreviewRenderer::resizeToMemory(int size, const QString &format)
{
    const QString path = m_item.absoluteFilePath();
    const QImage image =
        LocalFileBackend::isAudio(m_item) ? CoverArt::read(path, size, size, m_opener)
                                          : ImageLoader::loadScaled(path, size, m_opener);
    if (image.isNull()) {
        qCDebug(lcPreview) << "Empty resized" << m_item.fileName();
        // Only a missing picture marks the cover as failed; a failed encode below does not.
        m_coverFailed = true;
        return false;
    }
    // "jpg" becomes the Qt format name "JPG" with the type "image/jpg"; "png" becomes "PNG" with
    // "image/png".
    const QByteArray upper = format.toUpper().toLatin1();
    if (!store(image, upper.constData(), QStringLiteral("image/%1").arg(format.toLower()))) {
        qCWarning(lcPreview) << "Can not save resized image to cache" << m_item.fileName();
        return false;
    }
    return true;
}

bool PreviewRenderer::cropToMemory(int width, int height)
{
    const bool audio = LocalFileBackend::isAudio(m_item);
    // A text item's picture is its cover sidecar, like any other non-image item's.
    const QString source = audio ? m_item.absoluteFilePath() : LocalFileBackend::coverPath(m_item);
    QImage image;
    if (audio) {
        image = CoverArt::read(source, width, height, m_opener);
    } else {
        if (!isRegularFile(source)) {
            qCWarning(lcPreview) << "Image not found" << source;
            return false;
        }
        image = ImageLoader::loadCovering(source, QSize(width, height), m_opener);
    }
    if (image.isNull()) {
        qCCritical(lcPreview) << "Failed to resize" << source << width << height;
        m_coverFailed = true;
        return false;
    }
    // Centred cut: a 1600 x 1200 picture for a 1200 x 1200 crop starts at (200, 0).
    const QImage cropped = image.copy((image.width() - width) / 2, (image.height() - height) / 2, width, height);
    if (cropped.isNull()) {
        qCWarning(lcPreview) << "Failed to crop" << source;
        return false;
    }
    if (!store(cropped, "jpeg", QStringLiteral("image/jpeg"))) {
        qCWarning(lcPreview) << "Can not save cropped image to cache" << source;
        return false;
    }
    return true;
}

bool PreviewRenderer::mimeIconToMemory()
{
    QString name = m_itemType;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    if (name.isEmpty())
        name = QStringLiteral("folder");
    // "text/plain" looks for "text-plain.png", and an empty type uses "folder.png"; the file is
    // found only once initKestromResources has registered the built-in resources.
    const QImage icon(QStringLiteral(":/filemanager/mimetypes/128/%1.png").arg(name));
    if (icon.isNull()) {
        qCWarning(lcPreview) << "Can not load mime image" << name;
        return false;
    }
    QImage canvas(IconCanvasSize, IconCanvasSize, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    {
        // The painter lives in its own block so it has finished with the canvas before the canvas
        // is encoded.
        QPainter painter(&canvas);
        painter.drawImage((IconCanvasSize - icon.width()) / 2, (IconCanvasSize - icon.height()) / 2, icon);
    }
    if (!store(canvas, "png", QStringLiteral("image/png"))) {
        qCWarning(lcPreview) << "Can not save scaled preview image to cache" << m_item.fileName();
        return false;
    }
    return true;
}

bool PreviewRenderer::cssToMemory()
{
    QFile file;
    if (!m_opener.openFile(file, m_item.absoluteFilePath(), QIODevice::ReadOnly | QIODevice::Text) ||
        file.size() > MaxCssFileSize)
        return false;
    QByteArray css(":root {\n");
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine());
        // The split is at the first '=': "bg = #fff" gives a tab, "bg: #fff;" and a newline, and
        // "a = b = c" gives key "a" with value "b = c"; lines without '=' are dropped.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        css += QStringLiteral("\t%1: %2;\n").arg(key, value).toUtf8();
    }
    // A file with no usable lines still yields ":root {" and "}", and counts as success.
    css += '}';
    m_content = css;
    m_contentType = QStringLiteral("text/css");
    return true;
}
