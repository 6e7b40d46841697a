// SPDX-License-Identifier: MIT
// Device handles: a link named by ifindex and serial, reference-counted.
#pragma once

#include <glib.h>

#include <cstdint>

#include "mirror.h"
#include "netd/netd.h"

struct net_device {
    int refs;
    int32_t ifindex;
    uint64_t serial;
    GPtrArray *names; // every name text handed out, kept until the last release
    // The link record found last and the mirror's epoch then: good while that epoch holds.
    const LinkRecord *link;
    uint64_t link_epoch;
};

// What every call on a handle checks first: -ENOTCONN unless the service is
// running, -EINVAL without a handle or without somewhere to write the answer.
int device_check(net_device_t device, const void *out);

net_device_t device_new(const LinkRecord &link);
net_device_t device_ref(net_device_t device);
void device_unref(net_device_t device);

// The handle's link in the service's mirror, or null once the kernel has
// deleted it (zombified).
const LinkRecord *device_link(net_device_t device);
// The same in a given mirror.
const LinkRecord *device_link_in(const Mirror &mirror, net_device_t device);

// The handle's interface index: 0 once its link is deleted. No live link has
// index 0, so a deleted link's handle compares unequal to every live one, the
// link that took its index included.
int32_t device_ifindex_in(const Mirror &mirror, net_device_t device);
