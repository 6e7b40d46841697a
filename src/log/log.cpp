// SPDX-License-Identifier: MIT
// The log facility: level filter, device tag, mapping onto GLib's levels.
#include "log/log.h"

#include <cstdarg>

#include "log/error_level.h"

namespace {

constexpr const char LOG_PREFIX[] = "";
constexpr const char UNKNOWN_NAME[] = "???";

bool debug_enabled = false;

} // namespace

void log_enable_debug(void)
{
    debug_enabled = true;
}

void log_msg(int level, net_device_t device, const char *format, ...)
{
    // A dropped debug message costs this test and nothing else.
    if (level == LOG_DEBUG && !debug_enabled)
        return;

    const char *name = nullptr;
    if (device != nullptr && net_device_get_name(device, &name) != 0)
        name = UNKNOWN_NAME;

    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);

    // The message and the name are always %s arguments, never a format.
    switch (level) {
    case LOG_INFO:
    case LOG_DEBUG:
        if (name != nullptr)
            g_log(nullptr, G_LOG_LEVEL_INFO, "%s[%s] %s", LOG_PREFIX, name, message);
        else
            g_log(nullptr, G_LOG_LEVEL_INFO, "%s%s", LOG_PREFIX, message);
        break;
    case LOG_WARNING:
        if (name != nullptr)
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%s[%s] %s", LOG_PREFIX, name, message);
        else
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%s %s", LOG_PREFIX, message);
        break;
    case LOG_ERROR:
        if (name != nullptr)
            log_glib_error("%s[%s] %s", LOG_PREFIX, name, message);
        else
            log_glib_error("%s%s", LOG_PREFIX, message);
        break;
    default:
        log_glib_error("%sUnknown log level: %i", LOG_PREFIX, level);
        break;
    }
}
