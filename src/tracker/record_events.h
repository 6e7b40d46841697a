// SPDX-License-Identifier: MIT
// Handlers of a tracked device's notifications, and the subscriptions to
// its configuration events. Every handler gets the record as user data.
#pragma once

#include <netd.h>
#include "tracker/device_record.h"

// Subscribe on_ipv4_event / on_ipv6_event for one event id and append the
// handle to the record's list. 1 on success, 0 (logged) otherwise.
int subscribe_ipv4_event(DeviceRecord *record, int event_id);
int subscribe_ipv6_event(DeviceRecord *record, int event_id);

void on_device_event(int status, void *user_data);
void on_ipv4_address_event(net_device_t device, int status, void *user_data);
void on_ipv6_address_event(net_device_t device, int status, void *user_data);
void on_ipv4_event(int event_id, void *user_data);
void on_ipv6_event(int event_id, void *user_data);
