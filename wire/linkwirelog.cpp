/*
 * Defines the lcLinkWire logging category that the link socket's warnings and errors use.
 */
#include "linkwirelog.h"

// Qt logging filter rules can enable or silence these messages by this category name.
Q_LOGGING_CATEGORY(lcLinkWire, "kestrom.link.wire")
