#pragma once

#include <QString>

// The per-user "start with the session" entry of the desktop. On Linux this is
// the XDG autostart file "kestrom.desktop" in $XDG_CONFIG_HOME/autostart (or
// ~/.config/autostart); its presence is the whole setting.
class Autostart
{
public:
    // Where the entry lives; empty when neither XDG_CONFIG_HOME nor HOME gives
    // an absolute folder.
    static QString entryPath();

    static bool isEnabled();

    // Writes the entry so that the session starts the executable in tray mode.
    Q_REQUIRED_RESULT static bool enable(const QString &executablePath);
    // Removes the entry; an entry that is already absent is not an error.
    Q_REQUIRED_RESULT static bool disable();
    Q_REQUIRED_RESULT static bool apply(bool enabled, const QString &executablePath);

    // The Exec value: the executable as one quoted argument, then "-t", escaped
    // as the desktop entry format wants it.
    static QString execLine(const QString &executablePath);
};
