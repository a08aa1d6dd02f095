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
#include <QWidget>

namespace {

template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

} // namespace

void AdvancedSettings::setupUi(QWidget *panel)
{
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(panelStyleSheet(panel->objectName()));
    gridLayout = new QGridLayout(panel);
    gridLayout->setContentsMargins(24, 24, 24, 24);
    gridLayout->setHorizontalSpacing(12);
    gridLayout->setVerticalSpacing(10);
    gridLayout->setColumnStretch(1, 1);

    serverLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Server:"), panel), "serverLabel");
    serverEdit = named(new QLineEdit(panel), "serverEdit");
    gridLayout->addWidget(serverLabel, 0, 0);
    gridLayout->addWidget(serverEdit, 0, 1);

    autostartCheckBox =
        named(new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Connect on system startup"), panel),
              "autostartCheckBox");
    proxyCheckbox =
        named(new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Use proxy"), panel), "proxyCheckbox");
    renewCheckBox = named(new QCheckBox(QCoreApplication::translate("AdvancedSettings", "Renew certificate"), panel),
                          "renewCheckBox");
    gridLayout->addWidget(autostartCheckBox, 1, 0, 1, 2);
    gridLayout->addWidget(proxyCheckbox, 2, 0, 1, 2);
    gridLayout->addWidget(renewCheckBox, 3, 0, 1, 2);

    hostLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Host:"), panel), "hostLabel");
    hostEdit = named(new QLineEdit(panel), "hostEdit");
    portLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Port:"), panel), "portLabel");
    portEdit = named(new QLineEdit(panel), "portEdit");
    portEdit->setValidator(new QIntValidator(0, 9999, portEdit));
    userLabel = named(new QLabel(QCoreApplication::translate("AdvancedSettings", "User:"), panel), "userLabel");
    userEdit = named(new QLineEdit(panel), "userEdit");
    passwordLabel =
        named(new QLabel(QCoreApplication::translate("AdvancedSettings", "Password:"), panel), "passwordLabel");
    passwordEdit = named(new QLineEdit(panel), "passwordEdit");
    passwordEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(hostLabel, 4, 0);
    gridLayout->addWidget(hostEdit, 4, 1);
    gridLayout->addWidget(portLabel, 5, 0);
    gridLayout->addWidget(portEdit, 5, 1);
    gridLayout->addWidget(userLabel, 6, 0);
    gridLayout->addWidget(userEdit, 6, 1);
    gridLayout->addWidget(passwordLabel, 7, 0);
    gridLayout->addWidget(passwordEdit, 7, 1);

    buttonsLayout = new QHBoxLayout();
    buttonsLayout->setSpacing(10);
    cancelButton =
        named(new QPushButton(QCoreApplication::translate("AdvancedSettings", "Cancel"), panel), "cancelButton");
    cancelButton->setMinimumHeight(32);
    okButton = named(new QPushButton(QCoreApplication::translate("AdvancedSettings", "OK"), panel), "okButton");
    okButton->setMinimumHeight(32);
    buttonsLayout->addWidget(cancelButton);
    buttonsLayout->addWidget(okButton);
    buttonsLayout->setContentsMargins(0, 14, 0, 0);
    gridLayout->addLayout(buttonsLayout, 8, 0, 1, 2);
    gridLayout->setRowStretch(9, 1);
}
