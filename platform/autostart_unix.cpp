/*
 * Keeps the XDG autostart entry on Unix. The entry's path comes from the environment; enable
 * writes a desktop entry whose Exec line quotes the executable and adds "-t", and disable deletes
 * the file. Because the file's presence is the whole setting, isEnabled only checks that it
 * exists, and apply picks between the other two.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

namespace {

Q_LOGGING_CATEGORY(lcAutostart, "kestrom.platform.autostart")

const char entryName[] = "kestrom.desktop";

// The base directory is read from the environment rather than QStandardPaths:
// the desktop session reads it the same way, and QStandardPaths' test mode would
// move it away from where the session looks.
QString configHome()
{
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // A relative XDG_CONFIG_HOME is ignored and the code falls back to HOME, and a relative HOME
    // gives no folder at all.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return home + QStringLiteral("/.config");
    return QString();
}

// Escapes of a quoted Exec argument, then the escapes of a string value;
// "%" is a field code unless doubled.
QString quoteArgument(const QString &argument)
{
    // First pass: a backslash before each of the four characters that must be escaped inside a
    // double-quoted Exec argument.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Second pass: the string-value escapes, so each backslash from the first pass is doubled. For
    // example, a"b becomes a\"b, then a\\"b, and is returned as "a\\"b". Likewise 50% becomes
    // 50%%.
    QString value;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\':
            value += QStringLiteral("\\\\");
            break;
        case '\n':
            value += QStringLiteral("\\n");
            break;
        case '\t':
            value += QStringLiteral("\\t");
            break;
        case '\r':
            value += QStringLiteral("\\r");
            break;
        case '%':
            value += QStringLiteral("%%");
            break;
        default:
            value += c;
        }
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}

} // namespace

QString Autostart::entryPath()
{
    const QString base = configHome();
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/autostart/") + QLatin1String(entryName);
}

bool Autostart::isEnabled()
{
    const QString path = entryPath();
    return !path.isEmpty() && QFileInfo::exists(path);
}

QString Autostart::execLine(const QString &executablePath)
{
    return quoteArgument(QDir::toNativeSeparators(executablePath)) + QStringLiteral(" -t");
}

bool Autostart::enable(const QString &executablePath)
{
    const QString path = entryPath();
    if (path.isEmpty() || executablePath.isEmpty()) {
        qCWarning(lcAutostart) << "Cannot write autostart entry: no configuration folder or executable";
        return false;
    }
    // Creates the autostart folder if needed; mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qCWarning(lcAutostart) << "Cannot create folder for" << path;
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Kestrom\n"
                                         "Comment=Personal storage node\n"
                                         "Exec=%1\n"
                                         "Icon=kestrom\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execLine(executablePath));
    const QByteArray bytes = entry.toUtf8();
    {
        // Each start applies the setting again; an entry that says this already is
        // left as it is rather than rewritten and flushed to disk.
        QFile current(path);
        // Sizes are compared first, so a differing file is only read in full when its size already
        // matches.
        if (current.open(QIODevice::ReadOnly) && current.size() == bytes.size() && current.readAll() == bytes)
            return true;
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves the previous entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcAutostart) << "Cannot write" << path << file.errorString();
        return false;
    }
    file.write(bytes);
    // commit also fails when an earlier write failed, so this one check covers both.
    if (!file.commit()) {
        qCWarning(lcAutostart) << "Cannot write" << path << file.errorString();
        return false;
    }
    return true;
}

bool Autostart::disable()
{
    const QString path = entryPath();
    // No configuration folder or no file both count as already disabled.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    if (!QFile::remove(path)) {
        qCWarning(lcAutostart) << "Cannot remove" << path;
        return false;
    }
    return true;
}

bool Autostart::apply(bool enabled, const QString &executablePath)
{
    return enabled ? enable(executablePath) : disable();
}
