// SPDX-License-Identifier: MIT
// GLib's level 256, the system's error level, handed to g_log from C.
#include "log/error_level.h"

#include <stdarg.h>

void log_glib_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_logv(NULL, (GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT), format, args);
    va_end(args);
}
