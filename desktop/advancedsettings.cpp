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

QString tr(const char *text)
{
    return QCoreApplication::translate("AdvancedSettings", text);
}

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

    serverLabel = named(new QLabel(tr("Server:"), panel), "serverLabel");
    serverEdit = named(new QLineEdit(panel), "serverEdit");
    gridLayout->addWidget(serverLabel, 0, 0);
    gridLayout->addWidget(serverEdit, 0, 1);

    autostartCheckBox = named(new QCheckBox(tr("Connect on system startup"), panel), "autostartCheckBox");
    proxyCheckbox = named(new QCheckBox(tr("Use proxy"), panel), "proxyCheckbox");
    renewCheckBox = named(new QCheckBox(tr("Renew certificate"), panel), "renewCheckBox");
    gridLayout->addWidget(autostartCheckBox, 1, 0, 1, 2);
    gridLayout->addWidget(proxyCheckbox, 2, 0, 1, 2);
    gridLayout->addWidget(renewCheckBox, 3, 0, 1, 2);

    hostLabel = named(new QLabel(tr("Host:"), panel), "hostLabel");
    hostEdit = named(new QLineEdit(panel), "hostEdit");
    portLabel = named(new QLabel(tr("Port:"), panel), "portLabel");
    portEdit = named(new QLineEdit(panel), "portEdit");
    portEdit->setValidator(new QIntValidator(0, 9999, portEdit));
    userLabel = named(new QLabel(tr("User:"), panel), "userLabel");
    userEdit = named(new QLineEdit(panel), "userEdit");
    passwordLabel = named(new QLabel(tr("Password:"), panel), "passwordLabel");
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
    cancelButton = named(new QPushButton(tr("Cancel"), panel), "cancelButton");
    cancelButton->setMinimumHeight(32);
    okButton = named(new QPushButton(tr("OK"), panel), "okButton");
    okButton->setMinimumHeight(32);
    buttonsLayout->addWidget(cancelButton);
    buttonsLayout->addWidget(okButton);
    gridLayout->addLayout(buttonsLayout, 8, 0, 1, 2);
    gridLayout->setRowStretch(9, 1);
}
