// SPDX-License-Identifier: MIT
// Readiness of one device's IPv4 and IPv6 sides, judged against the
// device's own configuration as the service reports it now.
#pragma once

#include <netd.h>

// 1 when IPv4 is disabled or every address the configuration calls for is
// present; 0 when one is missing or a read failed.
int ipv4_is_online(net_device_t device);

// 1 when IPv6 is disabled, or the link-local address and every further
// address the configuration calls for are present; 0 otherwise.
int ipv6_is_online(net_device_t device);
