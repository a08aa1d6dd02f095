/*
 * Defines the logging category that the link store's sources write their messages to.
 */
#include "linkslog.h"

Q_LOGGING_CATEGORY(lcLinks, "kestrom.links")
