// SPDX-License-Identifier: MIT
// The service's state between net_init and net_deinit: the configuration, the
// mirror of the kernel's links and addresses, and the active links as last
// notified.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "mirror.h"

bool service_running(void);
const Mirror &service_mirror(void);
const InterfaceConfig &service_config_for(const char *name);

// Active: administratively up, not loopback, not a port of a bond or team,
// not ignored by the configuration.
bool service_link_is_active(const LinkRecord &link);

// net_init: the service runs on this configuration (read from path) and
// this first dump.
void service_start(const std::string &path, std::vector<ConfigGroup> config, Mirror mirror);
// net_deinit: the state is dropped.
void service_stop(void);

// The mirror, for the receive path, which alone changes it.
Mirror &service_mirror_to_change(void);
// Queues the notifications that these changes of the mirror imply; a change
// of the active set among them.
void service_notify(const std::vector<MirrorChange> &changes);
