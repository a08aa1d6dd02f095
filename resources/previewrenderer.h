#pragma once

#include "beneathopener.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImage>
#include <QString>

// Renders what a query on an item asks for (scaled pictures, crops, icons, theme CSS) into
// memory. Every operation either succeeds with non-empty content and its content type, or
// fails leaving the previous content, and says why in the log.
class PreviewRenderer
{
public:
    // `contentType` is the item's own MIME type name, which picks the fallback icon.
    // Files are read through `opener`.
    PreviewRenderer(const QFileInfo &item, const QString &contentType, const BeneathOpener &opener = BeneathOpener());

    // The picture, or for an audio item its cover, fitted in size x size, in `format`.
    bool resizeToMemory(int size, const QString &format);
    // The picture (an image item's own, an audio item's cover, else the cover sidecar) filling
    // width x height, cut from the middle.
    bool cropToMemory(int width, int height);
    // The icon of the item's type on a transparent 240 x 240 canvas.
    bool mimeIconToMemory();
    // A theme colours file ("name = value" lines) as CSS custom properties.
    bool cssToMemory();

    QByteArray content() const { return m_content; }
    QString contentType() const { return m_contentType; }
    // Set when a picture was asked for and none could be made: the item has no usable cover.
    bool coverFailed() const { return m_coverFailed; }

    // Theme files are a few lines; anything larger is not one.
    static constexpr qint64 MaxCssFileSize = 1024 * 1024;

private:
    bool store(const QImage &image, const char *format, const QString &contentType);
    bool isRegularFile(const QString &path) const;

    QFileInfo m_item;
    BeneathOpener m_opener;
    QString m_itemType;
    QByteArray m_content;
    QString m_contentType;
    bool m_coverFailed = false;
};
