/*
 * Defines the logging category under which the desktop code's messages are filtered.
 */
#include "desktoplog.h"

Q_LOGGING_CATEGORY(lcDesktop, "kestrom.desktop")
