// SPDX-License-Identifier: MIT
// How the service reports an address: its origin and whether it is usable yet.
#pragma once

#include <cstdint>

#include "netlink_message.h"

// One of netd_values.h's NETD_ORIGIN_*.
int32_t address_origin(const AddressInfo &address);

// An IPv6 address is usable once duplicate address detection has passed, or
// while it runs on an optimistic address; IPv4 addresses always are.
bool address_is_usable(const AddressInfo &address);
