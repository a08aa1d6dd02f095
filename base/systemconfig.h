#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

// The system configuration file (kestrom.conf beside the installation): every key
// the service reads, with its default. A missing file or key takes the default.
struct SystemConfig
{
    QString host;             // Network/host
    quint16 port = 9000;      // Network/port
    QString restUrl;          // Network/restUrl: only its scheme and path matter
    int restPort = 443;       // Network/restPort
    qint64 maxFileSize = 2097152; // Network/maxFileSize
    bool treatSslErrorsAsWarnings = false; // Network/TreatSslErrorsAsWarnings
    QString profilePath;      // FileNode/ProfilePath, resolved: never empty
    QString caFile;           // Network/CA, as written
    QString certFile;         // Network/Cert, as written
    QString keyFile;          // Network/pKey, as written
    // Network/caFile: certificates the REST service may also be issued by, besides the
    // system's authorities (a private or test CA); relative to the configuration file's
    // folder. Empty: the system's alone.
    QString restCaFile;
    QString docRoot;          // FileNode/docRoot
    QString theme;            // FileNode/theme
    qint64 nodeCacheSize = 33554432; // FileNode/nodeCacheSize: bytes of cached tree nodes
    QString adminGroup;       // Control/adminGroup: who besides root commands a service of the machine

    static SystemConfig read(const QString &path);

    // What is wrong with the file at `path`, one text per problem, each naming the
    // file and, for a bad value, the key and the value and what is used instead.
    // Empty for a sound file and for a missing one (defaults apply then).
    static QStringList problems(const QString &path);

    // <application dir>/../etc/kestrom.conf, made absolute. KESTROM_CONFIG names
    // another file, so that tests and side-by-side installs need no copy of the binary.
    static QString defaultPath();
    // The configuration of a program in `applicationDir`: ../etc/kestrom.conf, except
    // that a program in /usr/bin reads /etc/kestrom.conf.
    static QString pathBeside(const QString &applicationDir);

    // The REST base URL with its host replaced by `serviceHost` and its port by
    // Network/restPort.
    QUrl restBase(const QString &serviceHost) const;
};

// The profile directory and the identity files inside it, resolved once when the
// link client is built. Missing folders are created.
struct ProfilePaths
{
    QString profileDir;
    QString caFile;
    QString certFile;
    QString keyFile;

    static ProfilePaths resolve(const SystemConfig &config);
};
