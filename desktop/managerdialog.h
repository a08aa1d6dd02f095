#pragma once

class QAction;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSplitter;
class QTreeView;
class QVBoxLayout;
class QWidget;

// The manager window's widgets: dark toolbar, the content area in which the
// panels slide over the list of shares, and the status bar.
class ManagerDialog
{
public:
    void setupUi(QFrame *frame);

    QVBoxLayout *outerLayout = nullptr;
    QWidget *toolbar = nullptr;
    QHBoxLayout *toolbarLayout = nullptr;
    QPushButton *settingsButton = nullptr;
    QSplitter *splitter = nullptr;
    QWidget *contentWidget = nullptr;
    QVBoxLayout *contentLayout = nullptr;
    QWidget *settingsWidget = nullptr;
    QWidget *advancedWidget = nullptr;
    QTreeView *filesView = nullptr;
    QWidget *statusbar = nullptr;
    QHBoxLayout *statusLayout = nullptr;
    QLabel *imgLabel = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *versionLabel = nullptr;

    QAction *actionAddShare = nullptr;
    QAction *actionRemoveShare = nullptr;
    QAction *actionOpenFileManager = nullptr;
    QAction *actionOpenCloud = nullptr;
    QAction *actionQuit = nullptr;
};
