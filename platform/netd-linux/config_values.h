// SPDX-License-Identifier: MIT
// What a group of the configuration reports for each configuration event:
// the reads answer with these, and a rename that puts a link under another
// group notifies the events whose values differ.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"

int32_t config_ipv4_enabled(const InterfaceConfig &config);
int32_t config_ipv4_link_local_mode(const InterfaceConfig &config);
int32_t config_ipv4_mode(const InterfaceConfig &config);
// The configuration's side of the IPv6 switch; the kernel's is the link's.
int32_t config_ipv6_enabled(const InterfaceConfig &config);
int32_t config_ipv6_mode(const InterfaceConfig &config);
int32_t config_ipv6_ra_mode(const InterfaceConfig &config);

struct ConfigEvents {
    std::vector<int> ipv4; // event ids, NETD_IPV4_EVENT_*
    std::vector<int> ipv6; // NETD_IPV6_EVENT_*
};

// The events whose values read otherwise under `now` than under `was`.
ConfigEvents config_events_between(const InterfaceConfig &was, const InterfaceConfig &now);
