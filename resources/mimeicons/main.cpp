// Builds the pictures that the web file manager's document root serves from memory: one icon
// per MIME type at 24, 64 and 128 pixels plus a folder, and the pictures of the default theme.
// Writes them and a resource collection file into the output folder; the build packs that
// file into a binary resource.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

namespace {

// Each size gets its own folder mimetypes/<size> holding one icon per MIME type plus folder.png.
const int sizes[] = {24, 64, 128};

// Picks a colour by the part before '/', for example "image/png" gives family "image". The
// substring tests for archives run only after every family test, so a "text/..." name containing
// "tar" keeps the text colour.
QColor familyColour(const QString &mimeName)
{
    const QString family = mimeName.section(QLatin1Char('/'), 0, 0);
    if (family == QLatin1String("image"))
        return QColor(0x2e, 0x9e, 0x5b);
    if (family == QLatin1String("audio"))
        return QColor(0xd9, 0x6a, 0x1e);
    if (family == QLatin1String("video"))
        return QColor(0xc0, 0x39, 0x4b);
    if (family == QLatin1String("text"))
        return QColor(0x3b, 0x6e, 0xc4);
    if (family == QLatin1String("font"))
        return QColor(0x6d, 0x4c, 0xb8);
    if (family == QLatin1String("model"))
        return QColor(0x1f, 0x8a, 0x9e);
    if (family == QLatin1String("inode"))
        return QColor(0x7a, 0x7a, 0x7a);
    if (mimeName.contains(QLatin1String("zip")) || mimeName.contains(QLatin1String("compressed")) ||
        mimeName.contains(QLatin1String("archive")) || mimeName.contains(QLatin1String("tar")))
        return QColor(0x9c, 0x7b, 0x2a);
    return QColor(0x55, 0x60, 0x70);
}

// Every coordinate is a fraction of the size, so one shape scales to each size. At 64: left 11.52,
// right 52.48, fold 14.08. The pen width is at least 1: 1 at 24, about 2.67 at 128.
QImage documentIcon(int size, const QColor &colour, const QString &label)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const qreal left = s * 0.18, right = s * 0.82, top = s * 0.06, bottom = s * 0.94, fold = s * 0.22;
    QPainterPath page;
    page.moveTo(left, top);
    page.lineTo(right - fold, top);
    page.lineTo(right, top + fold);
    page.lineTo(right, bottom);
    page.lineTo(left, bottom);
    page.closeSubpath();
    painter.setPen(QPen(colour.darker(120), qMax(1.0, s / 48)));
    painter.setBrush(Qt::white);
    painter.drawPath(page);
    QPainterPath corner;
    corner.moveTo(right - fold, top);
    corner.lineTo(right - fold, top + fold);
    corner.lineTo(right, top + fold);
    corner.closeSubpath();
    painter.setBrush(colour.lighter(150));
    painter.drawPath(corner);

    // The coloured band spans 0.58 to 0.82 of the height. At 128 it starts at y 74.24 and is 30.72
    // high.
    const QRectF band(left, s * 0.58, right - left, s * 0.24);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRect(band);
    // The label is drawn only at 64 and 128. At 24, or with no suffix, the band stays blank.
    if (size >= 64 && !label.isEmpty()) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setBold(true);
        // The pixel size is 62% of the band height: at 128, int(19.05) gives 19.
        font.setPixelSize(int(band.height() * 0.62));
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        // A label wider than 90% of the band is scaled down by that ratio. At 128 the limit is
        // 73.7: an advance of 90 turns 19 into int(15.56), which is 15.
        if (metrics.horizontalAdvance(label) > band.width() * 0.9)
            font.setPixelSize(int(font.pixelSize() * band.width() * 0.9 / metrics.horizontalAdvance(label)));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(band, Qt::AlignCenter, label);
    }
    return image;
}

// Draws a darker tab rectangle and then the larger body over it, both with rounded corners given
// as fractions of the size.
QImage folderIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QColor colour(0xe8, 0xb0, 0x3c);
    painter.setPen(QPen(colour.darker(130), qMax(1.0, s / 48)));
    painter.setBrush(colour.darker(110));
    painter.drawRoundedRect(QRectF(s * 0.06, s * 0.16, s * 0.4, s * 0.2), s * 0.04, s * 0.04);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(s * 0.06, s * 0.26, s * 0.88, s * 0.6), s * 0.05, s * 0.05);
    return image;
}

// Has a fixed 640 by 360 size with no alpha channel, since it is saved as JPEG. The gradient runs
// corner to corner.
QImage backgroundPicture()
{
    QImage image(640, 360, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 360);
    gradient.setColorAt(0, QColor(0x1d, 0x3b, 0x6e));
    gradient.setColorAt(1, QColor(0x3b, 0x6e, 0xc4));
    painter.fillRect(image.rect(), gradient);
    return image;
}

// Reports a failed write on stderr. A quality of -1 leaves the writer's default.
bool save(const QImage &image, const QString &path, const char *format, int quality = -1)
{
    if (image.save(path, format, quality))
        return true;
    QTextStream(stderr) << "cannot write " << path << '\n';
    return false;
}

} // namespace

// The arguments include the program name, so 3 means output and theme folders and 4 adds the page
// folder. A wrong count exits with 2.
int main(int argc, char *argv[])
{
    // Uses a GUI application rather than a core one, because QFont and text drawing need it.
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 4) {
        QTextStream(stderr) << "usage: kestrom-mimeicons <output folder> <theme source folder> [<page folder>]\n";
        return 2;
    }
    const QDir out(args.at(1));
    const QDir themeSource(args.at(2));
    // The results of mkpath are not checked: a missing folder shows up as a failed save.
    for (int size : sizes)
        out.mkpath(QStringLiteral("mimetypes/%1").arg(size));
    out.mkpath(QStringLiteral("customtheme"));

    // The collection is built in memory and written only after every image has been saved.
    QString qrc;
    QTextStream collection(&qrc);
    collection << "<RCC>\n<qresource prefix=\"/filemanager\">\n";
    // The alias is the path served under the /filemanager prefix; the file is the path on disk.
    const auto add = [&](const QString &alias, const QString &file) {
        collection << "<file alias=\"" << alias << "\">" << file << "</file>\n";
    };

    const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
    for (int size : sizes) {
        for (const QMimeType &type : types) {
            // Labels are at most five upper-case characters, so "jpeg" becomes "JPEG".
            const QString label = type.preferredSuffix().toUpper().left(5);
            // Slashes become dashes, so "image/png" at 64 is written as
            // mimetypes/64/image-png.png.
            const QString file = QStringLiteral("mimetypes/%1/%2.png").arg(size).arg(type.name().replace('/', '-'));
            // The first failed write stops the program with 1, before the collection file is
            // written.
            if (!save(documentIcon(size, familyColour(type.name()), label), out.filePath(file), "PNG"))
                return 1;
            add(file, out.filePath(file));
        }
        const QString folder = QStringLiteral("mimetypes/%1/folder.png").arg(size);
        if (!save(folderIcon(size), out.filePath(folder), "PNG"))
            return 1;
        add(folder, out.filePath(folder));
    }

    // The favicon is the folder icon drawn at 32 pixels and saved as ICO. The background is saved
    // as JPEG at quality 80.
    if (!save(backgroundPicture(), out.filePath(QStringLiteral("customtheme/loginbackground.jpg")), "JPEG", 80) ||
        !save(folderIcon(32), out.filePath(QStringLiteral("customtheme/favicon.ico")), "ICO"))
        return 1;
    add(QStringLiteral("customtheme/loginbackground.jpg"), out.filePath(QStringLiteral("customtheme/loginbackground.jpg")));
    add(QStringLiteral("customtheme/favicon.ico"), out.filePath(QStringLiteral("customtheme/favicon.ico")));
    // These theme files are only listed by path; this program neither reads them nor checks that
    // they exist.
    for (const char *name : {"colors", "mainlogo.svg", "logo.svg", "logo.css"})
        add(QStringLiteral("customtheme/") + QLatin1String(name), themeSource.filePath(QLatin1String(name)));
    // The web file manager page: its files go to the top of the document root as they are.
    if (args.size() == 4) {
        const QDir page(args.at(3));
        // Only regular files are taken, in name order. Each is aliased by its bare name at the top
        // of the prefix.
        for (const QString &name : page.entryList(QDir::Files, QDir::Name))
            add(name, page.filePath(name));
    }
    // Flushed so the string holds every entry before it is encoded.
    collection << "</qresource>\n</RCC>\n";
    collection.flush();

    // Truncate replaces any earlier collection. The write counts as failed unless every UTF-8 byte
    // was written.
    QFile file(out.filePath(QStringLiteral("kestromresources.qrc")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(qrc.toUtf8()) != qrc.toUtf8().size()) {
        QTextStream(stderr) << "cannot write " << file.fileName() << '\n';
        return 1;
    }
    // Zero only when every picture and the collection file were written.
    return 0;
}
