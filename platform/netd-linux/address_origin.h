// SPDX-License-Identifier: MIT
// How the service reports an address: its origin and whether it is usable yet.
#pragma once

#include <cstdint>

#include "netlink_message.h"

// One of netd_values.h's NETD_ORIGIN_*. link: the address's link, whose
// DHCP client's record may say that a permanent IPv4 address is its lease;
// null when the link is not known.
int32_t address_origin(const AddressInfo &address, const LinkInfo *link);

// An IPv6 address is usable once duplicate address detection has passed, or
// while it runs on an optimistic address; IPv4 addresses always are.
bool address_is_usable(const AddressInfo &address);
