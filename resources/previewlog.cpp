/*
 * Defines the logging category that preview rendering and preview requests write to.
 */
#include "previewlog.h"

Q_LOGGING_CATEGORY(lcPreview, "kestrom.resources.preview")
