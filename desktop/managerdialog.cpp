/*
 * Builds the manager window's widget tree on a given frame. At the top is a fixed-height dark
 * toolbar with a checkable settings button. Below it, a vertical splitter holds the sign-in panel,
 * the advanced panel and the file list, and a fixed-height status bar shows the state picture,
 * message and version. The five actions are created and parented to the frame but not placed in
 * any widget here. Object names matter: the style sheets select on them, and other code finds
 * widgets such as filesView by name.
 */
#include "managerdialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The :checked rule lights the settings button while it stays toggled on, since setupUi makes it
// checkable.
const char toolbarStyle[] = R"(
#toolbar {
    background-color: #1d2d42;
    background-image: url(:/resource/logo-wide.png);
    background-repeat: no-repeat;
    background-origin: content;
    padding-left: 8px;
    padding-top: 8px;
    font-size: 12px;
}
#toolbar QWidget {
    font-size: 12px;
}
QPushButton {
    background-color: rgba(249, 253, 255, 40);
    border: none;
    border-radius: 4px;
    color: white;
}
QPushButton:pressed {
    background-color: #3297ca;
}
QPushButton:checked, QPushButton:hover {
    background-color: rgba(249, 253, 255, 80);
}
)";

// Texts are translated under the ManagerDialog context. Callers wrap their literals in
// QT_TRANSLATE_NOOP with the same context, so the strings are extracted for translation while the
// lookup happens here at run time. An empty icon path leaves the action without an icon.
QAction *makeAction(QFrame *frame, const char *name, const char *text, const char *tip, const QString &icon = QString())
{
    auto *action = new QAction(frame);
    action->setObjectName(QLatin1String(name));
    action->setText(QCoreApplication::translate("ManagerDialog", text));
    action->setToolTip(QCoreApplication::translate("ManagerDialog", tip));
    action->setStatusTip(QCoreApplication::translate("ManagerDialog", tip));
    if (!icon.isEmpty())
        action->setIcon(QIcon(icon));
    return action;
}

} // namespace

void ManagerDialog::setupUi(QFrame *frame)
{
    frame->setObjectName(QStringLiteral("ManagerDialog"));
    // The starting height equals the maximum of 460, so the window can only shrink vertically,
    // down to 300; the width ranges from 260 to 500.
    frame->resize(343, 460);
    frame->setMinimumSize(260, 300);
    frame->setMaximumSize(500, 460);
    frame->setLineWidth(0);

    outerLayout = new QVBoxLayout(frame);
    outerLayout->setSpacing(0);
    outerLayout->setContentsMargins(0, 0, 0, 0);

    toolbar = new QWidget(frame);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setFixedHeight(50);
    toolbar->setStyleSheet(QLatin1String(toolbarStyle));
    toolbarLayout = new QHBoxLayout(toolbar);
    toolbarLayout->setContentsMargins(8, 9, 9, 9);
    // The expanding spacer pushes the settings button to the right edge, leaving the left side to
    // the logo background.
    toolbarLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    settingsButton = new QPushButton(toolbar);
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    settingsButton->setMinimumSize(32, 32);
    settingsButton->setIcon(QIcon(QStringLiteral(":/resource/settings-icon.png")));
    settingsButton->setIconSize(QSize(20, 20));
    settingsButton->setCheckable(true);
    settingsButton->setFocusPolicy(Qt::NoFocus);
    settingsButton->setToolTip(QCoreApplication::translate("ManagerDialog", "Settings"));
    settingsButton->setStatusTip(QCoreApplication::translate("ManagerDialog", "Settings"));
    toolbarLayout->addWidget(settingsButton);
    outerLayout->addWidget(toolbar);

    splitter = new QSplitter(Qt::Vertical, frame);
    splitter->setObjectName(QStringLiteral("splitter"));
    // With a zero handle width and no collapsing, the splitter shows no divider, and its content
    // cannot be collapsed away.
    splitter->setHandleWidth(0);
    splitter->setChildrenCollapsible(false);
    contentWidget = new QWidget(splitter);
    contentWidget->setObjectName(QStringLiteral("contentWidget"));
    contentLayout = new QVBoxLayout(contentWidget);
    contentLayout->setObjectName(QStringLiteral("contentLayout"));
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    // The two panels sit above the list in this order, and each keeps at least 46 pixels of
    // height.
    settingsWidget = new QWidget(contentWidget);
    settingsWidget->setObjectName(QStringLiteral("settingsWidget"));
    settingsWidget->setMinimumHeight(46);
    contentLayout->addWidget(settingsWidget);
    advancedWidget = new QWidget(contentWidget);
    advancedWidget->setObjectName(QStringLiteral("advancedWidget"));
    advancedWidget->setMinimumHeight(46);
    contentLayout->addWidget(advancedWidget);
    filesView = new QTreeView(contentWidget);
    filesView->setObjectName(QStringLiteral("filesView"));
    filesView->setStyleSheet(QStringLiteral("QHeaderView::section { padding-left: 8px; }"));
    filesView->setFrameShape(QFrame::NoFrame);
    contentLayout->addWidget(filesView);
    splitter->addWidget(contentWidget);
    outerLayout->addWidget(splitter);

    statusbar = new QWidget(frame);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    statusbar->setFixedHeight(36);
    statusbar->setStyleSheet(QStringLiteral("QLabel { font-size: 12px; }"));
    statusLayout = new QHBoxLayout(statusbar);
    statusLayout->setContentsMargins(10, 0, 10, 0);
    statusLayout->setSpacing(6);
    imgLabel = new QLabel(statusbar);
    imgLabel->setObjectName(QStringLiteral("imgLabel"));
    // Capped at 16x16 to match the pixmaps that setStateIcon and animateStatus put here.
    imgLabel->setMaximumSize(16, 16);
    statusLayout->addWidget(imgLabel);
    statusLabel = new QLabel(statusbar);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setTextFormat(Qt::RichText);
    // An ignored horizontal size hint stops a long message from widening the window; the label
    // takes the stretch and shrinks instead.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLayout->addWidget(statusLabel, 1);
    statusLayout->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    versionLabel = new QLabel(statusbar);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    statusLayout->addWidget(versionLabel);
    outerLayout->addWidget(statusbar);

    actionAddShare = makeAction(frame, "actionAddShare", QT_TRANSLATE_NOOP("ManagerDialog", "Add folder..."),
                                QT_TRANSLATE_NOOP("ManagerDialog", "Add folder to your storage"),
                                QStringLiteral(":/resource/add-icon.png"));
    actionRemoveShare = makeAction(frame, "actionRemoveShare", QT_TRANSLATE_NOOP("ManagerDialog", "Remove"),
                                   QT_TRANSLATE_NOOP("ManagerDialog", "Remove from shared"),
                                   QStringLiteral(":/resource/fa-icon-remove.png"));
    actionOpenFileManager =
        makeAction(frame, "actionOpenFileManager", QT_TRANSLATE_NOOP("ManagerDialog", "Open location"),
                   QT_TRANSLATE_NOOP("ManagerDialog", "Open in filemanager"));
    actionOpenCloud = makeAction(frame, "actionOpenCloud", QT_TRANSLATE_NOOP("ManagerDialog", "Browse online"),
                                 QT_TRANSLATE_NOOP("ManagerDialog", "Browse your storage online"));
    // Quit and Browse online are also added to the tray menu by setupTray.
    actionQuit = makeAction(frame, "actionQuit", QT_TRANSLATE_NOOP("ManagerDialog", "Quit"),
                            QT_TRANSLATE_NOOP("ManagerDialog", "Quit & disconnect this device"));
}
