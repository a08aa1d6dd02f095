#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A temporary folder that tests fill with files and folders by relative path.
// Removed with everything in it when the object goes.
class TempTree
{
public:
    TempTree();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &relative) const;

    // Creates the missing parent folders; returns the absolute path.
    QString addFile(const QString &relative, const QByteArray &content = QByteArray());
    QString addDir(const QString &relative);
    // A symbolic link at `relative` pointing at `target` (as given, not resolved).
    QString addLink(const QString &relative, const QString &target);

    QByteArray read(const QString &relative) const;

private:
    QTemporaryDir m_dir;
};
