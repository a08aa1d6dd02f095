/*
 * Builds the rows of the shares list as non-editable items, each with a tooltip, a status tip and
 * an icon. The add-folder and browse rows get a folder icon with a small badge from composeIcon.
 * Share rows use the system icon for their path and carry the path and share name in custom roles.
 */
#include "filsystemlinksmodel.h"

#include "sharefolder.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

namespace {

QStandardItem *makeItem(const QString &text, const QString &tip, const QIcon &icon)
{
    auto *item = new QStandardItem(icon, text);
    item->setToolTip(tip);
    item->setStatusTip(tip);
    // Leaving out Qt::ItemIsEditable keeps the view from renaming rows in place.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

FilSystemLinksModel::FilSystemLinksModel(QObject *parent) : QStandardItemModel(parent)
{
}

int FilSystemLinksModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant FilSystemLinksModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section == 0 && role == Qt::DisplayRole)
        return tr("Cloud folders");
    return QStandardItemModel::headerData(section, orientation, role);
}

QIcon FilSystemLinksModel::composeIcon(const QFileIconProvider &icons, const QString &overlayPath)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(0, 0, icons.icon(QFileIconProvider::Folder).pixmap(32, 32));
    // The badge is scaled down from 32x32 into the lower-right quarter, pixels 16 to 31 on both
    // axes.
    painter.drawPixmap(QRect(16, 16, 16, 16), QIcon(overlayPath).pixmap(32, 32));
    painter.end();
    return QIcon(pixmap);
}

QStandardItem *FilSystemLinksModel::createAddFolderItem(const QFileIconProvider &icons)
{
    return makeItem(tr("Add folder"), tr("Add folder to your storage"),
                    composeIcon(icons, QStringLiteral(":/resource/add-icon.png")));
}

QStandardItem *FilSystemLinksModel::createBrowseItem(const QFileIconProvider &icons)
{
    return makeItem(tr("Browse files"), tr("Browse your storage online"),
                    composeIcon(icons, QStringLiteral(":/icons/states/icon_online.png")));
}

QStandardItem *FilSystemLinksModel::createShareItem(const QFileIconProvider &icons, const QString &path,
                                                    const QString &shareName)
{
    const QFileInfo info(path);
    const QString name = ShareFolder::nameFor(path);
    auto *item = makeItem(name, tr("Open %1").arg(name), icons.icon(info));
    item->setData(path, LocalPathRole);
    // When no share name is given, the role falls back to the folder's display name.
    item->setData(shareName.isEmpty() ? name : shareName, ShareNameRole);
    return item;
}
