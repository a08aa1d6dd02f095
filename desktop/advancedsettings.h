/*
 * Holds pointers to the advanced panel's widgets, all null until setupUi(panel) is called. The
 * window's constructor calls setupUi before setupPanels and settingsLoaded read these fields.
 */
#pragma once

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// The advanced panel: server, autostart, proxy and certificate renewal.
class AdvancedSettings
{
public:
    // The window's constructor calls this once, on its advancedWidget, before any field is used.
    void setupUi(QWidget *panel);

    QVBoxLayout *panelLayout = nullptr;
    QScrollArea *scrollArea = nullptr;
    QWidget *contentWidget = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *serverLabel = nullptr;
    QLineEdit *serverEdit = nullptr;
    QCheckBox *autostartCheckBox = nullptr;
    QCheckBox *proxyCheckbox = nullptr;
    QCheckBox *renewCheckBox = nullptr;
    QLabel *hostLabel = nullptr;
    QLineEdit *hostEdit = nullptr;
    QLabel *portLabel = nullptr;
    QLineEdit *portEdit = nullptr;
    QLabel *userLabel = nullptr;
    QLineEdit *userEdit = nullptr;
    QLabel *passwordLabel = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QHBoxLayout *buttonsLayout = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *okButton = nullptr;
};
