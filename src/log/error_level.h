// SPDX-License-Identifier: MIT
// GLib's level 256, the system's error level, handed to g_log from C.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// g_log with the level 1 << G_LOG_LEVEL_USER_SHIFT (256). That is outside the
// range of values of the C++ enum GLogLevelFlags, so forming it in C++ is
// undefined; in C an enum holds any value of its integer type.
void log_glib_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

G_END_DECLS
