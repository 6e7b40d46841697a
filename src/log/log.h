// SPDX-License-Identifier: MIT
// The log facility: every message of the system goes through log_msg.
#pragma once

#include <glib.h>

#include <netd.h>

enum {
    LOG_INFO = 0,
    LOG_DEBUG = 1, // emitted only once log_enable_debug has been called
    LOG_WARNING = 2,
    LOG_ERROR = 3,
};

void log_enable_debug(void);

// Logs format expanded with its arguments; with a device, the line carries
// the device's name in square brackets.
//
// The message texts of the system are fixed, odd spellings ("brigde",
// "adress"), doubled spaces and the leading space of warnings without a
// device included: users match them in their journals and wait-online(8)
// quotes them, and a test (tests/install) holds the page to the sources.
void log_msg(int level, net_device_t device, const char *format, ...) G_GNUC_PRINTF(3, 4);
