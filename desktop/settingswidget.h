/*
 * Holds the sign-in panel's widgets and layouts, each null until setupUi creates it under the
 * given panel, whose Qt parent chain then owns them.
 */
#pragma once

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// The sign-in panel: account, certificate expiry and password, the sign-in
// button, web links, and the storage identifier at the bottom.
class SettingsWidget
{
public:
    // The panel's object name must be set first, because the panel's style sheet selects on it.
    void setupUi(QWidget *panel);

    QVBoxLayout *panelLayout = nullptr;
    QScrollArea *scrollArea = nullptr;
    QWidget *mainWidget = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *accountLabel = nullptr;
    QLineEdit *accountEdit = nullptr;
    QLabel *validtoLabel = nullptr;
    // Left empty by setupUi; this is the value next to the Valid to label.
    QLabel *validtoValueLabel = nullptr;
    QLabel *passwordLabel = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QWidget *upperSpacer = nullptr;
    QHBoxLayout *buttonsLayout = nullptr;
    QPushButton *advancedButton = nullptr;
    QPushButton *applyButton = nullptr;
    QWidget *lowerSpacer = nullptr;
    QHBoxLayout *linksLayout = nullptr;
    QLabel *resetPasswordLabel = nullptr;
    QLabel *createAccountLabel = nullptr;
    QWidget *toolWidget = nullptr;
    QHBoxLayout *toolLayout = nullptr;
    QLabel *storageLabel = nullptr;
    QLineEdit *storageEdit = nullptr;
};
