/*
 * Returns the style sheet for a panel widget, with every %1 replaced by the panel's object name.
 */
#include "panelstyle.h"

QString panelStyleSheet(const QString &panelName)
{
    // The two rules starting with #%1 reach the panel only if its object name is set and matches.
    // The other rules have no scope of their own; they reach the panel's children because the
    // sheet is set on the panel. The transparent scroll area rules let the background picture show
    // through the viewport and the scrolled widget. The zero-height add-line and sub-line rules
    // hide the scrollbar arrows.
    return QStringLiteral(R"(
#%1 {
    background-image: url(:/resource/background.jpg);
    background-position: top left;
    border: none;
    font-size: 14px;
}
/* A font size on the panel alone stops there: the application font is set
   explicitly, so children do not inherit it. */
#%1 QWidget {
    font-size: 14px;
}
QLineEdit[readOnly="true"] {
    background: transparent;
    color: #e3eaee;
    border: none;
    padding: 0px;
}
QScrollArea {
    background: transparent;
    border: none;
}
QScrollArea > QWidget > QWidget {
    background: transparent;
}
QScrollBar:vertical {
    background: transparent;
    width: 8px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    background: rgba(249, 253, 255, 90);
    border-radius: 2px;
    min-height: 24px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
QLabel {
    color: #e3eaee;
    background: transparent;
}
QLineEdit {
    background: white;
    color: black;
    border: 2px solid #143a61;
    border-radius: 4px;
    padding: 2px;
}
QCheckBox {
    color: #e3eaee;
    background: transparent;
}
QCheckBox::indicator {
    width: 14px;
    height: 14px;
    background: white;
    border: 2px solid #143a61;
    border-radius: 4px;
}
QCheckBox::indicator:checked {
    image: url(:/resource/object-select-symbolic.symbolic.png);
}
QPushButton {
    background-color: rgba(249, 253, 255, 60);
    border: none;
    border-radius: 4px;
    color: white;
    padding: 0px 14px;
}
QPushButton:pressed {
    background-color: #3297ca;
}
QPushButton:hover {
    background-color: rgba(249, 253, 255, 80);
}
)")
        .arg(panelName);
}
