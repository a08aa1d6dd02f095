/*
 * Builds the advanced-settings panel in code. A scroll area fills the given panel and holds one
 * grid: a server field, three option check boxes, host, port, user and password fields, and a row
 * with Cancel and OK. Each widget gets an object name, which style sheet rules can select, and
 * each visible text is translated under the AdvancedSettings context. The widget members are
 * assigned only in setupUi(), so it has to run before any of them is used.
 */
#include "advancedsettings.h"

#include "panelstyle.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Sets the object name and returns the same pointer, so a widget is created, named and stored in
// one expression.
template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

} // namespace

void AdvancedSettings::setupUi(QWidget *panel)
{
    // The style sheet paints the panel's own background only with this attribute set. The sheet is
    // chosen from the panel's object name at this moment, so that name has to be set before
    // setupUi() runs.
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(panelStyleSheet(panel->objectName()));
    panelLayout = new QVBoxLayout(panel);
    // With no margins the scroll area fills the panel edge to edge. The grid inside gives the
    // 24-pixel padding instead.
    panelLayout->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(panel);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    // Resizable, so the content follows the viewport's width. With horizontal scrolling off, only
    // a vertical bar appears when the panel is short.
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panelLayout->addWidget(scrollArea);
    contentWidget = new QWidget(scrollArea);
    contentWidget->setObjectName(QStringLiteral("advancedContent"));
    gridLayout = new QGridLayout(contentWidget);
    gridLayout->setContentsMargins(24, 24, 24, 24);
    gridLayout->setHorizontalSpacing(12);
    gridLayout->setVerticalSpacing(10);
    // Column 1 takes all extra width, so the fields grow while the labels keep their size.
    gridLayout->setColumnStretch(1, 1);

    serverLabel =
        named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Server:"), contentWidget), "serverLabel");
    serverEdit = named(new QLineEdit(contentWidget), "serverEdit");
    gridLayout->addWidget(serverLabel, 0, 0);
    gridLayout->addWidget(serverEdit, 0, 1);

    autostartCheckBox = named(
        new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Connect on system startup"), contentWidget),
        "autostartCheckBox");
    proxyCheckbox = named(new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Use proxy"), contentWidget),
                          "proxyCheckbox");
    renewCheckBox =
        named(new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Renew certificate"), contentWidget),
              "renewCheckBox");
    // The check boxes span both columns of rows 1 to 3, so their long texts are not squeezed into
    // the label column.
    gridLayout->addWidget(autostartCheckBox, 1, 0, 1, 2);
    gridLayout->addWidget(proxyCheckbox, 2, 0, 1, 2);
    gridLayout->addWidget(renewCheckBox, 3, 0, 1, 2);

    hostLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Host:"), contentWidget), "hostLabel");
    hostEdit = named(new QLineEdit(contentWidget), "hostEdit");
    portLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Port:"), contentWidget), "portLabel");
    portEdit = named(new QLineEdit(contentWidget), "portEdit");
    // The validator is parented to portEdit and is deleted with it.
    portEdit->setValidator(new QIntValidator(0, 9999, portEdit));
    userLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "User:"), contentWidget), "userLabel");
    userEdit = named(new QLineEdit(contentWidget), "userEdit");
    passwordLabel =
        named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Password:"), contentWidget), "passwordLabel");
    passwordEdit = named(new QLineEdit(contentWidget), "passwordEdit");
    // Typed characters are masked.
    passwordEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(hostLabel, 4, 0);
    gridLayout->addWidget(hostEdit, 4, 1);
    gridLayout->addWidget(portLabel, 5, 0);
    gridLayout->addWidget(portEdit, 5, 1);
    gridLayout->addWidget(userLabel, 6, 0);
    gridLayout->addWidget(userEdit, 6, 1);
    gridLayout->addWidget(passwordLabel, 7, 0);
    gridLayout->addWidget(passwordEdit, 7, 1);

    // The button row starts without a parent. addLayout() below hands it to the grid.
    buttonsLayout = new QHBoxLayout();
    buttonsLayout->setSpacing(10);
    cancelButton = named(new QPushButton(QCoreApplication::translate("AdvancedSettings", "Cancel"), contentWidget),
                         "cancelButton");
    cancelButton->setMinimumHeight(32);
    okButton = named(new QPushButton(QCoreApplication::translate("AdvancedSettings", "OK"), contentWidget), "okButton");
    okButton->setMinimumHeight(32);
    buttonsLayout->addWidget(cancelButton);
    buttonsLayout->addWidget(okButton);
    buttonsLayout->setContentsMargins(0, 14, 0, 0);
    // The buttons take row 8 across both columns. Stretch on the empty row 9 pushes everything up
    // when the panel is taller than its content.
    gridLayout->addLayout(buttonsLayout, 8, 0, 1, 2);
    gridLayout->setRowStretch(9, 1);
    // Called after the grid is filled, so the scroll area sizes its content from the finished
    // layout.
    scrollArea->setWidget(contentWidget);
}
