// SPDX-License-Identifier: MIT
// Subscriptions and the queue that delivers their notifications from the main loop.
#pragma once

#include <cstdint>

#include "netd/netd.h"

enum class SubscriptionKind { SWITCHING, DEVICE, IPV4_ADDRESS, IPV6_ADDRESS, IPV4_CONFIG, IPV6_CONFIG };

// device is null for SWITCHING and set for every other kind; the subscription
// holds a reference to it.
net_subscription_t subscription_add(SubscriptionKind kind, int event, net_device_t device, void (*callback)(),
                                    void *user_data);
// Safe on a subscription already cancelled and from inside its own handler.
void subscription_cancel(net_subscription_t subscription);

// Each queues one notification for every live subscription it concerns.
void notify_active_devices_changed(void);
void notify_device_changed(int32_t ifindex, uint64_t serial);
void notify_addresses_changed(int family, int32_t ifindex, uint64_t serial);
// A configuration event of one id: kind is IPV4_CONFIG or IPV6_CONFIG.
void notify_config_changed(SubscriptionKind kind, int event, int32_t ifindex, uint64_t serial);

// Whether a live subscription of this kind and event waits for the link.
bool subscription_exists(SubscriptionKind kind, int event, int32_t ifindex, uint64_t serial);

// Cancels every subscription and drops what is queued (net_deinit).
void notifications_clear(void);
