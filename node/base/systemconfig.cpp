/*
 * Reads the node's INI configuration into a SystemConfig, with a default for each missing key, and
 * finds where that file lives. ProfilePaths then places the certificate and key files inside the
 * profile folder and creates folders as needed. restBase points the configured REST URL at a given
 * host.
 */
#include "systemconfig.h"

#include "servicehost.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

QString dataLocation()
{
    // The result depends on the application and organization names being set before the call.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString resolveInProfile(const QString &profileDir, const QString &value)
{
    // A relative value is joined to the profile folder, and then its parent folder is created:
    // "ssl/user.crt" in "/data/profile" gives "/data/profile/ssl/user.crt" and creates
    // "/data/profile/ssl".
    const QString path = QFileInfo(value).isAbsolute() ? value : QDir(profileDir).filePath(value);
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir(parent).exists())
        QDir().mkpath(parent);
    return QDir::cleanPath(path);
}

} // namespace

SystemConfig SystemConfig::read(const QString &path)
{
    QSettings file(path, QSettings::IniFormat);
    file.setIniCodec("UTF-8");

    SystemConfig config;
    config.host = file.value(QStringLiteral("Network/host"), QString::fromLatin1(ServiceHost::defaultHost)).toString();
    // The number is cut to 16 bits, so a value above 65535 wraps around.
    config.port = static_cast<quint16>(file.value(QStringLiteral("Network/port"), 9000).toUInt());
    // The default REST URL is built from the host read just above.
    config.restUrl = file.value(QStringLiteral("Network/restUrl"), QStringLiteral("https://%1/rest").arg(config.host))
                         .toString();
    config.restPort = file.value(QStringLiteral("Network/restPort"), 443).toInt();
    config.maxFileSize = file.value(QStringLiteral("Network/maxFileSize"), 2097152).toLongLong();
    config.treatSslErrorsAsWarnings = file.value(QStringLiteral("Network/TreatSslErrorsAsWarnings"), false).toBool();
    config.profilePath = file.value(QStringLiteral("FileNode/ProfilePath")).toString();
    if (config.profilePath.isEmpty())
        config.profilePath = dataLocation();
    config.caFile = file.value(QStringLiteral("Network/CA"), QStringLiteral("ssl/rootCA.crt")).toString();
    config.certFile = file.value(QStringLiteral("Network/Cert"), QStringLiteral("ssl/user.crt")).toString();
    config.keyFile = file.value(QStringLiteral("Network/pKey"), QStringLiteral("ssl/user.key")).toString();
    const QString restCaFile = file.value(QStringLiteral("Network/caFile")).toString();
    // Unlike the certificate paths, which ProfilePaths resolves in the profile folder, this one is
    // taken relative to the configuration file's own folder.
    if (!restCaFile.isEmpty())
        config.restCaFile = QDir::cleanPath(QFileInfo(path).absoluteDir().absoluteFilePath(restCaFile));
    config.docRoot = file.value(QStringLiteral("FileNode/docRoot"), QStringLiteral(":/filemanager")).toString();
    // The theme lives beside the web file manager in the built-in resources.
    config.theme = file.value(QStringLiteral("FileNode/theme"), QStringLiteral(":/filemanager/customtheme")).toString();
    config.adminGroup = file.value(QStringLiteral("Control/adminGroup"), QStringLiteral("sudo")).toString();
    return config;
}

QString SystemConfig::defaultPath()
{
    // An environment variable names the file first. Otherwise the file is the conf file in the etc
    // folder beside the binary's folder, so a binary in /opt/app/bin reads from /opt/app/etc.
    const QString overridden = qEnvironmentVariable("KESTROM_CONFIG");
    if (!overridden.isEmpty())
        return QFileInfo(overridden).absoluteFilePath();
    return QDir::cleanPath(QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../etc/kestrom.conf"))
                               .absoluteFilePath());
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
    // read() never leaves profilePath empty, so this fallback only serves configs that were built
    // some other way.
    paths.profileDir = config.profilePath.isEmpty() ? dataLocation() : config.profilePath;
    qInfo() << "Profile:" << paths.profileDir;
    if (!QDir(paths.profileDir).exists())
        QDir().mkpath(paths.profileDir);
    paths.caFile = resolveInProfile(paths.profileDir, config.caFile);
    paths.certFile = resolveInProfile(paths.profileDir, config.certFile);
    paths.keyFile = resolveInProfile(paths.profileDir, config.keyFile);
    return paths;
}
