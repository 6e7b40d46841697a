// SPDX-License-Identifier: MIT
// The log facility: level filter, device tag, mapping onto GLib's levels.
#include "log/log.h"

#include <cstdarg>

#include "log/error_level.h"

namespace {

constexpr const char UNKNOWN_NAME[] = "???";

bool debug_enabled = false;

// The message and the name are always %s arguments, never a format.
void emit_info(const char *line)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", line);
}

void emit_warning(const char *line)
{
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", line);
}

void emit_error(const char *line)
{
    log_glib_error("%s", line);
}

// How each level reaches GLib, indexed by the level. A line with a device
// is "[name] message" at every level; without one it is the message after
// the level's own prefix (a warning's is one space).
struct LevelShape {
    void (*emit)(const char *line);
    const char *prefix_without_device;
};

const LevelShape level_shapes[] = {
    {emit_info, ""},     // LOG_INFO
    {emit_info, ""},     // LOG_DEBUG
    {emit_warning, " "}, // LOG_WARNING
    {emit_error, ""},    // LOG_ERROR
};
static_assert(LOG_INFO == 0 && LOG_DEBUG == 1 && LOG_WARNING == 2 && LOG_ERROR == 3 &&
              G_N_ELEMENTS(level_shapes) == LOG_ERROR + 1);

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

    if (level < 0 || level >= static_cast<int>(G_N_ELEMENTS(level_shapes))) {
        log_glib_error("Unknown log level: %i", level);
        return;
    }
    const LevelShape &shape = level_shapes[level];
    g_autofree char *line = name != nullptr ? g_strdup_printf("[%s] %s", name, message)
                                            : g_strconcat(shape.prefix_without_device, message, nullptr);
    shape.emit(line);
}
