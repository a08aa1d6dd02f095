/*
 * Reads the service's INI configuration into a SystemConfig, giving a default to every absent or
 * unusable value. Separately, problems() lists what is wrong with the file so it can be reported.
 * problems() parses the text itself, line by line, because QSettings passes over broken lines
 * without a word; the fallbacks named in its messages for the network and cache keys are the
 * defaults read() applies. defaultPath() and pathBeside() choose the file to read, and restBase()
 * builds the REST address from the values read. ProfilePaths::resolve() then turns the identity
 * file settings into absolute paths under the profile folder, creating folders as needed.
 */
#include "systemconfig.h"

#include "servicehost.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>

namespace {

// The per-user application data folder from Qt's standard paths; it is the profile folder whenever
// FileNode/ProfilePath is empty.
QString dataLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

// Absolute values are kept and relative ones are joined to profileDir; the file's parent folder is
// created so the file can be written there. Example: "ssl/user.crt" with profile "/srv/p" gives
// "/srv/p/ssl/user.crt" and creates "/srv/p/ssl".
QString resolveInProfile(const QString &profileDir, const QString &value)
{
    const QString path = QFileInfo(value).isAbsolute() ? value : QDir(profileDir).filePath(value);
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir(parent).exists())
        QDir().mkpath(parent);
    // cleanPath collapses "." and ".." segments, so "../ca.crt" under "/srv/p" ends as
    // "/srv/ca.crt".
    return QDir::cleanPath(path);
}

// The value shapes problems() checks; each has a test in parses() and a phrase in describe().
enum class Kind
{
    Port,
    Count,
    Integer,
    Boolean,
};

// Every kind ignores surrounding whitespace. Port accepts 1 to 65535, so "0" and "70000" fail.
// Count needs a 64-bit integer above zero. Integer takes any 32-bit integer, negatives and zero
// included. Boolean takes only true, false, 1 or 0 in any letter case, so "yes" fails.
bool parses(Kind kind, const QString &value)
{
    bool ok = false;
    switch (kind) {
    case Kind::Port: {
        const uint port = value.trimmed().toUInt(&ok);
        return ok && port >= 1 && port <= 65535;
    }
    case Kind::Count:
        return value.trimmed().toLongLong(&ok) > 0 && ok;
    case Kind::Integer:
        value.trimmed().toInt(&ok);
        return ok;
    case Kind::Boolean: {
        const QString lower = value.trimmed().toLower();
        return lower == QLatin1String("true") || lower == QLatin1String("false") || lower == QLatin1String("1") ||
               lower == QLatin1String("0");
    }
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

QString describe(Kind kind)
{
    switch (kind) {
    case Kind::Port:
        return QStringLiteral("a port number (1 to 65535)");
    case Kind::Count:
        return QStringLiteral("a positive number");
    case Kind::Integer:
        return QStringLiteral("a whole number");
    case Kind::Boolean:
        return QStringLiteral("true or false");
    }
    return QString();
}

} // namespace

// Returns at once with a single message when the path is not a regular file or cannot be opened,
// and with none when it is absent; only a readable file reaches the line-by-line scan.
QStringList SystemConfig::problems(const QString &path)
{
    const QFileInfo info(path);
    // A dangling symbolic link does not exist yet is a link, so it falls through to the not-a-file
    // message instead of counting as absent.
    if (!info.exists() && !info.isSymLink())
        return {};
    if (!info.isFile())
        return {QStringLiteral("%1: not a file; default settings are used").arg(path)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("%1: cannot be read (%2); default settings are used").arg(path, file.errorString())};

    QStringList found;
    // The INI reader skips what it cannot parse without a word; say so here.
    int number = 0;
    QString group;
    QHash<QString, QString> values;
    // Splitting on newline alone leaves a carriage return at the end of Windows-style lines;
    // trimmed() below removes it.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        ++number;
        const QString line = raw.trimmed();
        // Blank lines and lines starting with ';' or '#' are comments.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) {
                found << QStringLiteral("%1, line %2: broken section header \"%3\"; the keys after it may be "
                                        "lost").arg(path).arg(number).arg(line);
                // The group is left unchanged, so the keys that follow are recorded under the
                // previous section.
                continue;
            }
            group = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // -1 means the line has no '=' at all and 0 means an empty key; both are reported and
        // skipped.
        if (equals <= 0) {
            found << QStringLiteral("%1, line %2: \"%3\" is not a key=value line; it is ignored")
                         .arg(path).arg(number).arg(line);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        // Keys under [General], or before any section, get no prefix, as QSettings stores them;
        // all others become "Section/key". A key repeated later replaces the earlier value here.
        values.insert(group.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 || group.isEmpty()
                          ? key
                          : group + QLatin1Char('/') + key,
                      line.mid(equals + 1).trimmed());
    }

    // The keys whose values are checked, each with the value reported as used in its place.
    static const struct
    {
        const char *key;
        Kind kind;
        const char *fallback;
    } checked[] = {
        {"Network/port", Kind::Port, "9000"},
        {"Network/restPort", Kind::Port, "443"},
        {"Network/maxFileSize", Kind::Count, "2097152"},
        {"FileNode/nodeCacheSize", Kind::Count, "33554432"},
        {"Network/TreatSslErrorsAsWarnings", Kind::Boolean, "false"},
        {"logging/maxSize", Kind::Integer, "1000000"},
        {"logging/maxBackups", Kind::Integer, "2"},
        {"logging/minLevel", Kind::Integer, "5"},
        {"logging/bufferSize", Kind::Integer, "100"},
    };
    for (const auto &each : checked) {
        const QString key = QString::fromLatin1(each.key);
        const auto value = values.constFind(key);
        // An absent key is not a problem: its default applies without a message.
        if (value == values.cend() || parses(each.kind, *value))
            continue;
        const QString section = key.section(QLatin1Char('/'), 0, 0);
        const QString name = key.section(QLatin1Char('/'), 1);
        QString used = QLatin1String(each.fallback);
        bool numeric = false;
        // For a port, a number outside the range is reported with the 16-bit value read() keeps.
        // "70000" becomes 70000 - 65536 = 4464, while "65536" truncates to 0, so the fallback 9000
        // or 443 is named instead.
        const uint number = value->trimmed().toUInt(&numeric);
        if (each.kind == Kind::Port && numeric && quint16(number) != 0)
            used = QString::number(quint16(number));
        found << QStringLiteral("%1: [%2] %3=%4 is not %5; %6 is used instead")
                     .arg(path, section, name, *value, describe(each.kind), used);
    }
    return found;
}

// Every key has a default, so a missing file yields an all-default configuration. The default for
// Network/restUrl is built from host, so host is read first. The identity file paths stay as
// written for ProfilePaths::resolve().
SystemConfig SystemConfig::read(const QString &path)
{
    QSettings file(path, QSettings::IniFormat);
    file.setIniCodec("UTF-8");

    SystemConfig config;
    config.host = file.value(QStringLiteral("Network/host"), QString::fromLatin1(ServiceHost::defaultHost)).toString();
    // A value that does not parse takes the default, as problems() reports.
    const auto portValue = [&file](const char *key, quint16 fallback) {
        bool ok = false;
        // The value is taken as text and trimmed before parsing, so surrounding spaces are
        // tolerated here just as problems() tolerates them.
        const uint port = file.value(QLatin1String(key)).toString().trimmed().toUInt(&ok);
        // Kept as a 16-bit value, as it always was; only text that is no number at all,
        // or a port 0, gives way to the default.
        return ok && quint16(port) != 0 ? quint16(port) : fallback;
    };
    config.port = portValue("Network/port", 9000);
    config.restUrl = file.value(QStringLiteral("Network/restUrl"), QStringLiteral("https://%1/rest").arg(config.host))
                         .toString();
    config.restPort = portValue("Network/restPort", 443);
    bool sizeOk = false;
    // A present but non-numeric or non-positive value falls back to 2097152 bytes (2 MiB), the
    // same value problems() reports.
    config.maxFileSize = file.value(QStringLiteral("Network/maxFileSize"), 2097152).toLongLong(&sizeOk);
    if (!sizeOk || config.maxFileSize <= 0)
        config.maxFileSize = 2097152;
    config.treatSslErrorsAsWarnings = file.value(QStringLiteral("Network/TreatSslErrorsAsWarnings"), false).toBool();
    config.profilePath = file.value(QStringLiteral("FileNode/ProfilePath")).toString();
    if (config.profilePath.isEmpty())
        config.profilePath = dataLocation();
    config.caFile = file.value(QStringLiteral("Network/CA"), QStringLiteral("ssl/rootCA.crt")).toString();
    config.certFile = file.value(QStringLiteral("Network/Cert"), QStringLiteral("ssl/user.crt")).toString();
    config.keyFile = file.value(QStringLiteral("Network/pKey"), QStringLiteral("ssl/user.key")).toString();
    const QString restCaFile = file.value(QStringLiteral("Network/caFile")).toString();
    if (!restCaFile.isEmpty())
        config.restCaFile = QDir::cleanPath(QFileInfo(path).absoluteDir().absoluteFilePath(restCaFile));
    config.docRoot = file.value(QStringLiteral("FileNode/docRoot"), QStringLiteral(":/filemanager")).toString();
    // The theme lives beside the web file manager in the built-in resources.
    config.theme = file.value(QStringLiteral("FileNode/theme"), QStringLiteral(":/filemanager/customtheme")).toString();
    bool cacheOk = false;
    config.nodeCacheSize = file.value(QStringLiteral("FileNode/nodeCacheSize"), 33554432).toLongLong(&cacheOk);
    if (!cacheOk || config.nodeCacheSize <= 0)
        config.nodeCacheSize = 33554432;
    config.adminGroup = file.value(QStringLiteral("Control/adminGroup"), QStringLiteral("sudo")).toString();
    return config;
}

QString SystemConfig::defaultPath()
{
    const QString overridden = qEnvironmentVariable("KESTROM_CONFIG");
    if (!overridden.isEmpty())
        return QFileInfo(overridden).absoluteFilePath();
    return pathBeside(QCoreApplication::applicationDirPath());
}

QString SystemConfig::pathBeside(const QString &applicationDir)
{
    // Example: applicationDir "/opt/k/bin" gives "/opt/k/etc/kestrom.conf". "/usr/bin" first gives
    // "/usr/etc/kestrom.conf", which the check below redirects.
    const QString path =
        QDir::cleanPath(QFileInfo(applicationDir + QStringLiteral("/../etc/kestrom.conf")).absoluteFilePath());
    // A program of the system itself (/usr/bin, as a distribution package installs it)
    // keeps its configuration in /etc: nothing else lives in /usr/etc.
    if (path == QLatin1String("/usr/etc/kestrom.conf"))
        return QStringLiteral("/etc/kestrom.conf");
    return path;
}

QUrl SystemConfig::restBase(const QString &serviceHost) const
{
    QUrl url(restUrl);
    url.setHost(serviceHost);
    url.setPort(restPort);
    return url;
}

ProfilePaths ProfilePaths::resolve(const SystemConfig &config)
{
    ProfilePaths paths;
    // An empty profilePath, possible for a SystemConfig not produced by read(), falls back to the
    // data location here too. The folder is created before the identity paths are resolved;
    // resolveInProfile then creates each file's parent folder.
    paths.profileDir = config.profilePath.isEmpty() ? dataLocation() : config.profilePath;
    qInfo() << "Profile:" << paths.profileDir;
    if (!QDir(paths.profileDir).exists())
        QDir().mkpath(paths.profileDir);
    paths.caFile = resolveInProfile(paths.profileDir, config.caFile);
    paths.certFile = resolveInProfile(paths.profileDir, config.certFile);
    paths.keyFile = resolveInProfile(paths.profileDir, config.keyFile);
    return paths;
}
