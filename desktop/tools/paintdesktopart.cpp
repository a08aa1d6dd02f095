// Paints the window's and tray's pictures into a resource folder:
//   kestrom-desktop-art <desktop source folder>
// The pictures are committed; run this again after changing a drawing.

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>

namespace {

const QColor navy(0x1d, 0x2d, 0x42);
const QColor accent(0x32, 0x97, 0xca);
const QColor online(0x2f, 0x9e, 0xd8);
const QColor offline(0x8a, 0x96, 0xa3);
const QColor green(0x3c, 0xab, 0x5b);
const QColor red(0xd6, 0x4a, 0x45);
const QColor amber(0xf0, 0xa3, 0x1e);
const QColor fieldBorder(0x14, 0x3a, 0x61);

// Every icon starts here. QImage leaves new pixel data uninitialised, so the transparent fill is
// what keeps uncovered parts clear in the saved PNG.
QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Called right after each QPainter is made. Without antialiasing, the fractional coordinates used
// throughout, such as 2.5 or 19.5, would snap to whole pixels and the curves would turn jagged.
void prepare(QPainter &painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

// A cloud on a 32-unit grid: a flat base and three round puffs.
QPainterPath cloud(qreal scale, QPointF offset = QPointF())
{
    QPainterPath path;
    // The winding rule makes the overlapping rectangle and puffs count as one filled area; under
    // the default odd-even rule the overlaps would become holes.
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(QRectF(2.5, 15, 27, 12), 6, 6);
    path.addEllipse(QPointF(10, 17.5), 6.5, 6.5);
    path.addEllipse(QPointF(17.5, 13.5), 8.5, 8.5);
    path.addEllipse(QPointF(24, 19), 5.5, 5.5);
    QTransform transform;
    transform.translate(offset.x(), offset.y());
    // Translating before scaling maps a grid point p to offset + scale·p, so the offset is in
    // canvas pixels. In appLogo, scale 1.5 and offset (8, 4) turn the 32-unit grid into 8..56
    // across 64 pixels, with 8 pixels of margin on each side.
    transform.scale(scale, scale);
    // simplified() merges the overlapping shapes into one outline, so drawCloud's rim strokes only
    // the outer edge and not the arcs where the puffs cross the base.
    return transform.map(path.simplified());
}

void drawCloud(QPainter &painter, const QColor &fill, qreal scale = 1.0, QPointF offset = QPointF())
{
    // The rim width grows with scale, 1.2 pixels at 1.0 and 1.8 at 1.5, so every cloud keeps the
    // same proportions; half of the rim lies outside the path.
    const QPainterPath path = cloud(scale, offset);
    // A thin light rim keeps the shape readable on dark and light trays.
    painter.setPen(QPen(QColor(255, 255, 255, 200), 1.2 * scale));
    // The fill stays set as the brush after return, so callers that draw open paths afterwards
    // must clear it.
    painter.setBrush(fill);
    painter.drawPath(path);
}

QPen roundPen(const QColor &color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QImage stateOnline()
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    drawCloud(painter, online);
    painter.setPen(roundPen(Qt::white, 2.6));
    // Without clearing drawCloud's brush, QPainter would close the check path and fill the
    // triangle between its strokes.
    painter.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(11.5, 19.5);
    check.lineTo(15, 23);
    check.lineTo(21.5, 15.5);
    painter.drawPath(check);
    return image;
}

QImage stateDisconnected()
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    drawCloud(painter, offline);
    painter.setPen(roundPen(Qt::white, 2.6));
    // drawLine uses only the pen, so the cloud's brush does no harm here. The two strokes cross at
    // (16, 19).
    painter.drawLine(QPointF(12.5, 15.5), QPointF(19.5, 22.5));
    painter.drawLine(QPointF(19.5, 15.5), QPointF(12.5, 22.5));
    return image;
}

// Four dots around the cloud's middle, one lit per frame, going clockwise.
QImage stateWait(int frame)
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    drawCloud(painter, accent.darker(115));
    const QPointF centre(16.5, 19.5);
    const qreal radius = 4.2;
    for (int dot = 0; dot < 4; ++dot) {
        // The angles run -90, 0, 90 and 180 degrees. With y growing downward, dot 0 sits on top at
        // (16.5, 15.3), dot 1 to the right at (20.7, 19.5), dot 2 below and dot 3 to the left, so
        // rising frames move clockwise.
        const qreal angle = qDegreesToRadians(-90.0 + 90.0 * dot);
        const QPointF at(centre.x() + radius * qCos(angle), centre.y() + radius * qSin(angle));
        // Frames run 1 to 4, as main numbers the files, so frame 1 lights dot 0. Any other value
        // lights no dot and leaves all four dim.
        const bool lit = dot == frame - 1;
        painter.setPen(Qt::NoPen);
        // An unlit dot is translucent with radius 1.8; the lit one is opaque with radius 2.4, so
        // it stands out by both brightness and size.
        painter.setBrush(lit ? QColor(Qt::white) : QColor(255, 255, 255, 110));
        painter.drawEllipse(at, lit ? 2.4 : 1.8, lit ? 2.4 : 1.8);
    }
    return image;
}

QImage warning()
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    QPainterPath triangle;
    triangle.moveTo(16, 3);
    triangle.lineTo(30, 28);
    triangle.lineTo(2, 28);
    triangle.closeSubpath();
    painter.setPen(QPen(amber.darker(120), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(amber);
    painter.drawPath(triangle);
    // The bar and the dot share one dark colour. The bar's round caps reach 1.6 past y 19, ending
    // at 20.6, which leaves a gap above the dot's top at 21.9.
    painter.setPen(roundPen(QColor(0x3a, 0x2a, 0x05), 3.2));
    painter.drawLine(QPointF(16, 11), QPointF(16, 19));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x3a, 0x2a, 0x05));
    painter.drawEllipse(QPointF(16, 23.8), 1.9, 1.9);
    return image;
}

QImage roundBadge(const QColor &fill, bool plus)
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    // The 2-pixel border centred on radius 14 reaches out to 15, so the disc spans 1..31 of the
    // 32-pixel canvas.
    painter.setPen(QPen(Qt::white, 2));
    painter.setBrush(fill);
    painter.drawEllipse(QPointF(16, 16), 14, 14);
    painter.setPen(roundPen(Qt::white, 4));
    painter.drawLine(QPointF(9.5, 16), QPointF(22.5, 16));
    // The horizontal bar is always drawn, and plus adds the vertical one, so true gives a plus and
    // false a minus.
    if (plus)
        painter.drawLine(QPointF(16, 9.5), QPointF(16, 22.5));
    return image;
}

QImage gear()
{
    QImage image = canvas(32, 32);
    QPainter painter(&image);
    prepare(painter);
    // Moving the origin to the centre lets each tooth be built at the top and turned about (0, 0)
    // by a plain rotation.
    painter.translate(16, 16);
    QPainterPath teeth;
    teeth.setFillRule(Qt::WindingFill);
    teeth.addEllipse(QPointF(0, 0), 10.5, 10.5);
    for (int i = 0; i < 8; ++i) {
        QTransform turn;
        turn.rotate(45.0 * i);
        QPainterPath tooth;
        // Each tooth spans y -14.5 to -7.5, overlapping the body's 10.5 radius by 3, so the union
        // has no seam; eight turns of 45 degrees space the teeth evenly.
        tooth.addRoundedRect(QRectF(-3, -14.5, 6, 7), 1.5, 1.5);
        teeth.addPath(turn.map(tooth));
    }
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), 4.8, 4.8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The body and teeth are merged first and the 4.8-radius hole is then cut from them, so the
    // transparent canvas shows through the centre.
    painter.drawPath(teeth.simplified().subtracted(hole));
    return image;
}

QImage checkMark()
{
    QImage image = canvas(20, 20);
    QPainter painter(&image);
    prepare(painter);
    // A fresh QPainter has no brush, so this open path is only stroked.
    painter.setPen(roundPen(fieldBorder, 3.2));
    QPainterPath check;
    check.moveTo(4, 10.5);
    check.lineTo(8.5, 15);
    check.lineTo(16, 5.5);
    painter.drawPath(check);
    return image;
}

QImage appLogo()
{
    QImage image = canvas(64, 64);
    QPainter painter(&image);
    prepare(painter);
    QLinearGradient fill(0, 0, 0, 64);
    fill.setColorAt(0, navy.lighter(135));
    fill.setColorAt(1, navy);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The square is inset 2 pixels so its antialiased corners are not clipped by the 64-pixel
    // canvas.
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
    drawCloud(painter, accent, 1.5, QPointF(8, 4));
    return image;
}

QImage wideLogo(const QString &family)
{
    QImage image = canvas(170, 34);
    QPainter painter(&image);
    prepare(painter);
    // At scale 1 the cloud covers x 0..32, lifted by one pixel. The text box runs from 38 to the
    // canvas edge at 170 and centres the text within the top 32 of the 34 rows.
    drawCloud(painter, accent, 1.0, QPointF(0, -1));
    QFont font(family);
    font.setPixelSize(19);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(38, 0, 132, 32), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kestrom"));
    return image;
}

// Deep blue with a soft light from the upper left and a few faint arcs, dark
// enough for light text anywhere on it.
QImage background()
{
    // RGB32 has no alpha, which matches the JPEG it is saved as. Its pixels start undefined, and
    // this first fillRect over image.rect() is what sets every one of them.
    QImage image(500, 460, QImage::Format_RGB32);
    QPainter painter(&image);
    prepare(painter);
    QLinearGradient base(0, 0, 200, 460);
    base.setColorAt(0, QColor(0x24, 0x4a, 0x70));
    base.setColorAt(1, QColor(0x14, 0x24, 0x3a));
    painter.fillRect(image.rect(), base);
    // The glow blends a lighter blue at alpha 70 over the base at (90, 40), fading to nothing 320
    // pixels out.
    QRadialGradient glow(QPointF(90, 40), 320);
    glow.setColorAt(0, QColor(0x5a, 0xb0, 0xe0, 70));
    glow.setColorAt(1, QColor(0x5a, 0xb0, 0xe0, 0));
    painter.fillRect(image.rect(), glow);
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 5; ++i) {
        // The rings are centred at (520, 520), beyond the lower right corner of the 500×460
        // canvas, so only their upper-left arcs show. The radii go from 260 to 444 in steps of 46,
        // with alpha 14, 12, 10, 8 and 6, so the outer rings are fainter.
        painter.setPen(QPen(QColor(255, 255, 255, 14 - 2 * i), 1.5));
        const qreal r = 260 + 46 * i;
        painter.drawEllipse(QPointF(520, 520), r, r);
    }
    return image;
}

bool save(const QImage &image, const QString &path, const char *format = "PNG", int quality = -1)
{
    // Quality -1 leaves the choice to Qt's default. A failure is reported with its path and
    // returned rather than ending the program, so main can still write the other images.
    if (!image.save(path, format, quality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // This must come before QGuiApplication is built, since the platform plugin is chosen during
    // construction; offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is built, because QGuiApplication strips the Qt options it
    // recognises from argc and argv. Exit code 2 means bad usage and 1 means a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrom-desktop-art <desktop source folder>\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    const int fontId =
        QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"));
    // addApplicationFont returns -1 when the file cannot be loaded, and then the generic "Sans"
    // family is used instead.
    const QString family =
        fontId >= 0 ? QFontDatabase::applicationFontFamilies(fontId).value(0) : QStringLiteral("Sans");
    // mkpath's result is ignored, so a folder that cannot be made shows up as save failures below.
    QDir().mkpath(root.filePath(QStringLiteral("resource")));
    QDir().mkpath(root.filePath(QStringLiteral("icons/states")));

    // ok &= lets every image be attempted after a failure, while any single failure still turns
    // the exit code to 1.
    bool ok = true;
    const auto res = [&](const QString &name) { return root.filePath(QStringLiteral("resource/") + name); };
    const auto states = [&](const QString &name) { return root.filePath(QStringLiteral("icons/states/") + name); };
    ok &= save(stateOnline(), states(QStringLiteral("icon_online.png")));
    ok &= save(stateDisconnected(), states(QStringLiteral("icon_disconnected.png")));
    for (int frame = 1; frame <= 4; ++frame)
        ok &= save(stateWait(frame), states(QStringLiteral("icon_wait_0%1.png").arg(frame)));
    ok &= save(warning(), res(QStringLiteral("fa-status-warning.png")));
    ok &= save(roundBadge(green, true), res(QStringLiteral("add-icon.png")));
    ok &= save(roundBadge(red, false), res(QStringLiteral("fa-icon-remove.png")));
    ok &= save(gear(), res(QStringLiteral("settings-icon.png")));
    ok &= save(checkMark(), res(QStringLiteral("object-select-symbolic.symbolic.png")));
    ok &= save(appLogo(), res(QStringLiteral("logo.png")));
    ok &= save(wideLogo(family), res(QStringLiteral("logo-wide.png")));
    ok &= save(background(), res(QStringLiteral("background.jpg")), "JPG", 90);
    return ok ? 0 : 1;
}
