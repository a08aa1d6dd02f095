// The theme colours parser: "name = value" lines turned into CSS custom properties.
#include "fuzzsupport.h"
#include "previewrenderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::ensureApplication();
    static const QString path = FuzzSupport::scratchDir() + QStringLiteral("/colors");
    const QByteArray input = FuzzSupport::bytes(data, size);
    FuzzSupport::writeFile(path, input);

    PreviewRenderer renderer(QFileInfo(path), QStringLiteral("text/plain"));
    FuzzSupport::require(renderer.cssToMemory(), "a readable colours file was refused");
    const QByteArray css = renderer.content();
    FuzzSupport::require(css.startsWith(":root {\n") && css.endsWith('}'), "the CSS is not one rule");
    const QList<QByteArray> lines = css.mid(8, css.size() - 9).split('\n');
    // Every input line with "=" gives one declaration line, and nothing else does. A line is
    // read as text up to a zero byte, if it has one.
    int declarations = 0;
    for (const QByteArray &line : input.split('\n')) {
        const QByteArray text = line.left(int(qstrnlen(line.constData(), uint(line.size()))));
        declarations += text.contains('=') ? 1 : 0;
    }
    FuzzSupport::require(lines.size() - 1 == declarations, "declarations do not match the lines with =");
    for (int i = 0; i + 1 < lines.size(); ++i) {
        FuzzSupport::require(lines.at(i).startsWith('\t') && lines.at(i).endsWith(';') && lines.at(i).contains(": "),
                             "a declaration line is not a declaration");
    }
    FuzzSupport::require(lines.last().isEmpty(), "text after the last declaration");
    FuzzSupport::require(renderer.contentType() == QLatin1String("text/css"), "the CSS is not typed as CSS");
    return 0;
}
