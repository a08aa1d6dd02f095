#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Everything below a folder, entry by entry, by what it is and holds: relative path →
// "dir", "file:<sha-256 of the content>", "link:<target as written>", "fifo" or "other".
// Links are described, never followed; hidden entries count like any other.
// Two snapshots that compare equal mean nothing in the folder changed.
class TreeSnapshot
{
public:
    using Entries = QMap<QString, QString>;

    static Entries take(const QString &root);
    static QString fileEntry(const QByteArray &content);
    static QString linkEntry(const QString &target) { return QStringLiteral("link:") + target; }
    static QString dirEntry() { return QStringLiteral("dir"); }

    // Readable lines for every entry that differs ("path: expected X, found Y").
    static QStringList differences(const Entries &expected, const Entries &found);
};
