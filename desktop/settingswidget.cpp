/*
 * Builds the sign-in panel inside a given panel widget. A scroll area holds a grid with the login,
 * expiry and password rows, the Advanced and Sign in buttons, and two link labels. Below it, a
 * fixed dark strip shows the read-only storage ID. The look comes from panelStyleSheet, keyed on
 * the panel's object name, so that name must be set before setupUi runs. The link texts and the
 * expiry value are left empty here.
 */
#include "settingswidget.h"

#include "panelstyle.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Applied to the bottom strip only; its line edit rule shows the read-only ID field as plain white
// text on the translucent dark background.
const char toolStyle[] = R"(
#toolWidget {
    background-color: rgba(29, 45, 66, 200);
    font-size: 12px;
}
#toolWidget QWidget {
    font-size: 12px;
}
QLineEdit {
    background: transparent;
    color: white;
    border: none;
}
)";

QLabel *makeLabel(QWidget *parent, const char *name, const QString &text = QString())
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

QWidget *makeSpacer(QWidget *parent, const char *name)
{
    auto *spacer = new QWidget(parent);
    spacer->setObjectName(QLatin1String(name));
    // A 24-pixel minimum gives wider gaps above and below the buttons than the grid's 10-pixel
    // spacing alone.
    spacer->setMinimumHeight(24);
    spacer->setAttribute(Qt::WA_TranslucentBackground);
    return spacer;
}

} // namespace

void SettingsWidget::setupUi(QWidget *panel)
{
    // Without WA_StyledBackground, a plain QWidget does not paint the background picture its style
    // sheet sets.
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(panelStyleSheet(panel->objectName()));
    panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);

    // A short window scrolls the panel rather than squeezing its fields.
    scrollArea = new QScrollArea(panel);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    // Widget-resizable lets mainWidget take the full viewport width; with horizontal scrolling
    // off, only height can overflow.
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mainWidget = new QWidget(scrollArea);
    mainWidget->setObjectName(QStringLiteral("mainWidget"));
    mainWidget->setStyleSheet(QStringLiteral("#mainWidget { background: transparent; }"));
    gridLayout = new QGridLayout(mainWidget);
    gridLayout->setContentsMargins(24, 24, 24, 16);
    gridLayout->setHorizontalSpacing(12);
    gridLayout->setVerticalSpacing(10);
    // Column 1 takes the spare width, so the fields widen with the window while the labels keep
    // their size.
    gridLayout->setColumnStretch(1, 1);

    accountLabel = makeLabel(mainWidget, "accountLabel", QCoreApplication::translate("SettingsWidget", "Login:"));
    accountEdit = new QLineEdit(mainWidget);
    accountEdit->setObjectName(QStringLiteral("accountEdit"));
    accountEdit->setMinimumWidth(140);
    // Rows start at 1; row 0 holds nothing.
    gridLayout->addWidget(accountLabel, 1, 0);
    gridLayout->addWidget(accountEdit, 1, 1);

    validtoLabel = makeLabel(mainWidget, "validtoLabel", QCoreApplication::translate("SettingsWidget", "Valid to:"));
    validtoValueLabel = makeLabel(mainWidget, "validtoValueLabel");
    gridLayout->addWidget(validtoLabel, 2, 0);
    gridLayout->addWidget(validtoValueLabel, 2, 1);

    passwordLabel = makeLabel(mainWidget, "passwordLabel", QCoreApplication::translate("SettingsWidget", "Password:"));
    passwordEdit = new QLineEdit(mainWidget);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(passwordLabel, 3, 0);
    gridLayout->addWidget(passwordEdit, 3, 1);

    upperSpacer = makeSpacer(mainWidget, "upperSpacer");
    gridLayout->addWidget(upperSpacer, 4, 0, 1, 2);

    buttonsLayout = new QHBoxLayout();
    buttonsLayout->setObjectName(QStringLiteral("buttonsLayout"));
    buttonsLayout->setSpacing(10);
    advancedButton = new QPushButton(QCoreApplication::translate("SettingsWidget", "Advanced"), mainWidget);
    advancedButton->setObjectName(QStringLiteral("advancedButton"));
    advancedButton->setMinimumHeight(32);
    applyButton = new QPushButton(QCoreApplication::translate("SettingsWidget", "Sign in"), mainWidget);
    applyButton->setObjectName(QStringLiteral("applyButton"));
    applyButton->setMinimumHeight(32);
    buttonsLayout->addWidget(advancedButton);
    buttonsLayout->addWidget(applyButton);
    gridLayout->addLayout(buttonsLayout, 5, 0, 1, 2);

    lowerSpacer = makeSpacer(mainWidget, "lowerSpacer");
    gridLayout->addWidget(lowerSpacer, 6, 0, 1, 2);

    linksLayout = new QHBoxLayout();
    resetPasswordLabel = makeLabel(mainWidget, "resetPasswordLabel");
    createAccountLabel = makeLabel(mainWidget, "createAccountLabel");
    // Links open in the system browser directly, with no signal handling needed.
    for (QLabel *link : {resetPasswordLabel, createAccountLabel}) {
        link->setTextFormat(Qt::RichText);
        link->setAlignment(Qt::AlignCenter);
        link->setWordWrap(true);
        link->setOpenExternalLinks(true);
        link->setTextInteractionFlags(Qt::TextBrowserInteraction);
        linksLayout->addWidget(link);
    }
    gridLayout->addLayout(linksLayout, 7, 0, 1, 2);

    // Stretching the empty row 8 packs the content to the top when the panel is taller than its
    // content.
    gridLayout->setRowStretch(8, 1);
    scrollArea->setWidget(mainWidget);
    panelLayout->addWidget(scrollArea, 1);

    // Added to the panel rather than the scroll area, so the ID strip stays visible at the bottom
    // while the form scrolls.
    toolWidget = new QWidget(panel);
    toolWidget->setObjectName(QStringLiteral("toolWidget"));
    toolWidget->setAttribute(Qt::WA_StyledBackground);
    toolWidget->setFixedHeight(42);
    toolWidget->setStyleSheet(QLatin1String(toolStyle));
    toolLayout = new QHBoxLayout(toolWidget);
    toolLayout->setContentsMargins(12, 0, 12, 0);
    storageLabel = makeLabel(toolWidget, "storageLabel", QCoreApplication::translate("SettingsWidget", "ID:"));
    storageEdit = new QLineEdit(toolWidget);
    storageEdit->setObjectName(QStringLiteral("storageEdit"));
    storageEdit->setReadOnly(true);
    storageEdit->setMinimumWidth(160);
    toolLayout->addWidget(storageLabel);
    toolLayout->addWidget(storageEdit, 1);
    panelLayout->addWidget(toolWidget);
}
