/*
 * Defines the logging category the relay classes log under.
 */
#include "relaylog.h"

Q_LOGGING_CATEGORY(lcRelay, "kestrom.devcloud.relay")
