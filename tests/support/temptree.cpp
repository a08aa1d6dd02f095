/*
 * Builds test fixtures inside one QTemporaryDir. Each add method joins the relative path onto it
 * and creates any missing parent folders. On any failure it stops the whole test process with
 * qFatal, so callers never check results.
 */
#include "temptree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TempTree::TempTree() = default;

QString TempTree::filePath(const QString &relative) const
{
    return m_dir.filePath(relative);
}

QString TempTree::addFile(const QString &relative, const QByteArray &content)
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too, so a file never silently holds partial content.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("TempTree: cannot write %s", qPrintable(path));
    return path;
}

QString TempTree::addDir(const QString &relative)
{
    const QString path = filePath(relative);
    if (!QDir().mkpath(path))
        qFatal("TempTree: cannot create %s", qPrintable(path));
    return path;
}

QString TempTree::addLink(const QString &relative, const QString &target)
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!QFile::link(target, path))
        qFatal("TempTree: cannot link %s", qPrintable(path));
    return path;
}

QByteArray TempTree::read(const QString &relative) const
{
    QFile file(filePath(relative));
    // A missing or unreadable file reads as empty, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
