#pragma once

#include <QStandardItemModel>

class QFileIconProvider;

// The list of the manager window: "Add folder" on top, one row per share, and
// "Browse files" at the bottom once the node has added it.
class FilSystemLinksModel : public QStandardItemModel
{
    Q_OBJECT

public:
    // Role of a share row's local folder path.
    static constexpr int LocalPathRole = Qt::UserRole + 1;
    // Role of a share row's share name: what the node and the cloud call it, which
    // for a share stored under an older naming differs from the folder's name.
    static constexpr int ShareNameRole = Qt::UserRole + 2;

    explicit FilSystemLinksModel(QObject *parent = nullptr);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QStandardItem *createAddFolderItem(const QFileIconProvider &icons);
    static QStandardItem *createBrowseItem(const QFileIconProvider &icons);
    static QStandardItem *createShareItem(const QFileIconProvider &icons, const QString &path,
                                          const QString &shareName = QString());

    // A 32x32 folder with a 16x16 badge in its lower right quarter.
    static QIcon composeIcon(const QFileIconProvider &icons, const QString &overlayPath);
};
