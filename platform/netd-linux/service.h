// SPDX-License-Identifier: MIT
// The service's state between net_init and net_deinit.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"
#include "mirror.h"

bool service_running(void);
const Mirror &service_mirror(void);
const InterfaceConfig &service_config_for(const char *name);

// Active: administratively up, not loopback, not a port of a bond or team,
// not ignored by the configuration.
bool service_link_is_active(const LinkRecord &link);

// Links re-read after receive-buffer overruns since net_init; for tests and the probe.
unsigned service_overrun_count(void);
