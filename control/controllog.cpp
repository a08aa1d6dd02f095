/*
 * Defines the one logging category that the control channel code logs to.
 */
#include "controllog.h"

Q_LOGGING_CATEGORY(lcControl, "kestrom.control")
