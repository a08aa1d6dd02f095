#pragma once

#include <QString>

// The look shared by the sign-in and the advanced panel: light text on the
// background picture, white fields with a dark blue frame.
QString panelStyleSheet(const QString &panelName);
