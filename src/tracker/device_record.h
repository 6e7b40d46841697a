// SPDX-License-Identifier: MIT
// What the tracker holds about one tracked device, and the list of them.
#pragma once

#include <glib.h>

#include <cstdint>

#include <netd.h>

struct DeviceRecord {
    net_device_t device;
    net_subscription_t device_event_sub;
    net_subscription_t ipv4_address_sub;
    GList *ipv4_event_subs; // net_subscription_t, in subscription order
    net_subscription_t ipv6_address_sub;
    GList *ipv6_event_subs; // net_subscription_t, in subscription order
    uint8_t ipv4_online;
    uint8_t ipv6_online;
};

// Records of every tracked device, in the order they were added; the list
// owns them.
extern GList *tracked_devices;

// Cancels every subscription the record holds, releases its device handle,
// then the record. Take the record out of tracked_devices first.
void device_record_free(DeviceRecord *record);

// 1 when both interface indexes can be read and are equal, else 0.
int devices_are_same(net_device_t a, net_device_t b);
