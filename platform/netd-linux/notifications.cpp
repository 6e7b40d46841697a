// SPDX-License-Identifier: MIT
// Notifications are queued when the mirror changes and delivered from an idle
// source on the default main context, so never from inside a service call.
// Subscriptions are indexed by what they wait for, so a change visits only
// its own. A notification carries nothing but "look again", so a
// subscription has at most one queued: the queue never holds more than the
// subscriptions, and a burst of changes costs each handler one call. A
// queued notification names its subscription by address and id: one
// cancelled meanwhile is no longer live and gets nothing, even when a new
// subscription took its address.
#include "notifications.h"

#include <glib.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device.h"
#include "netd/netd_values.h"

struct net_subscription {
    uint64_t id;
    SubscriptionKind kind;
    int event;
    net_device_t device;
    void (*callback)();
    void *user_data;
    bool queued; // a notification waits in the queue
};

namespace {

// What a subscription waits for: a kind and, but for SWITCHING, one link.
struct Target {
    SubscriptionKind kind;
    int32_t ifindex;
    uint64_t serial;
    bool operator==(const Target &) const = default;
};

struct TargetHash {
    size_t operator()(const Target &t) const
    {
        // The serial alone almost always tells links apart.
        uint64_t mixed = (t.serial * 8 + static_cast<uint64_t>(t.kind)) ^
                         (static_cast<uint64_t>(static_cast<uint32_t>(t.ifindex)) << 40);
        return std::hash<uint64_t>{}(mixed);
    }
};

struct Queued {
    net_subscription *sub;
    uint64_t id;
};

// Handlers called per dispatch; the rest wait for the next one, so that
// the timeout and the signals are served in between.
constexpr size_t DISPATCH_BUDGET = 64;

uint64_t next_id = 1;
std::unordered_set<net_subscription *> live;
// Each target's live subscriptions in the order they were made: the order they are notified in.
std::unordered_map<Target, std::vector<net_subscription *>, TargetHash> by_target;
std::deque<Queued> queue;
guint dispatch_source = 0;

// Fixed for the subscription's life: a handle's ifindex and serial never change.
Target target_of(const net_subscription *sub)
{
    if (sub->device == nullptr)
        return Target{sub->kind, 0, 0};
    return Target{sub->kind, sub->device->ifindex, sub->device->serial};
}

void release(net_subscription *sub)
{
    device_unref(sub->device);
    g_free(sub);
}

void deliver(net_subscription *sub)
{
    // The handler may cancel this subscription or release its last other
    // reference to the device: the device stays valid for the call.
    net_device_t device = sub->device != nullptr ? device_ref(sub->device) : nullptr;
    switch (sub->kind) {
    case SubscriptionKind::SWITCHING:
        reinterpret_cast<net_switching_event_cb>(sub->callback)(0, sub->user_data);
        break;
    case SubscriptionKind::DEVICE:
        reinterpret_cast<net_device_event_cb>(sub->callback)(0, sub->user_data);
        break;
    case SubscriptionKind::IPV4_ADDRESS:
    case SubscriptionKind::IPV6_ADDRESS:
        reinterpret_cast<net_address_event_cb>(sub->callback)(device, 0, sub->user_data);
        break;
    case SubscriptionKind::IPV4_CONFIG:
    case SubscriptionKind::IPV6_CONFIG:
        reinterpret_cast<net_config_event_cb>(sub->callback)(sub->event, sub->user_data);
        break;
    }
    device_unref(device);
}

gboolean dispatch(gpointer)
{
    // Notifications queued by a handler wait for the next dispatch.
    size_t count = std::min(queue.size(), DISPATCH_BUDGET);
    std::deque<Queued> batch(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Queued &q : batch) {
        if (!live.contains(q.sub) || q.sub->id != q.id)
            continue;
        // Cleared first: a change the handler's reads cannot see yet queues again.
        q.sub->queued = false;
        deliver(q.sub);
    }
    if (!queue.empty())
        return G_SOURCE_CONTINUE;
    dispatch_source = 0;
    return G_SOURCE_REMOVE;
}

void enqueue(net_subscription *sub)
{
    if (sub->queued)
        return;
    sub->queued = true;
    queue.push_back({sub, sub->id});
    if (dispatch_source == 0)
        dispatch_source = g_idle_add(dispatch, nullptr);
}

// event < 0: every subscription of the target; else those of that event id.
void notify_matching(const Target &target, int event = -1)
{
    auto it = by_target.find(target);
    if (it == by_target.end())
        return;
    for (net_subscription *sub : it->second) {
        if (event < 0 || sub->event == event)
            enqueue(sub);
    }
}

} // namespace

net_subscription_t subscription_add(SubscriptionKind kind, int event, net_device_t device, void (*callback)(),
                                    void *user_data)
{
    auto *sub = g_new0(net_subscription, 1);
    sub->id = next_id++;
    sub->kind = kind;
    sub->event = event;
    sub->device = device != nullptr ? device_ref(device) : nullptr;
    sub->callback = callback;
    sub->user_data = user_data;
    live.insert(sub);
    by_target[target_of(sub)].push_back(sub);
    return sub;
}

void subscription_cancel(net_subscription_t subscription)
{
    // Looked up before it is read: a cancelled subscription is freed memory.
    if (live.erase(subscription) == 0)
        return;
    auto bucket = by_target.find(target_of(subscription));
    auto &subs = bucket->second;
    subs.erase(std::find(subs.begin(), subs.end(), subscription));
    if (subs.empty())
        by_target.erase(bucket);
    release(subscription);
}

void notify_active_devices_changed(void)
{
    notify_matching({SubscriptionKind::SWITCHING, 0, 0});
}

void notify_device_changed(int32_t ifindex, uint64_t serial)
{
    notify_matching({SubscriptionKind::DEVICE, ifindex, serial});
}

void notify_addresses_changed(int family, int32_t ifindex, uint64_t serial)
{
    notify_matching({family == AF_INET ? SubscriptionKind::IPV4_ADDRESS : SubscriptionKind::IPV6_ADDRESS,
                     ifindex, serial});
}

void notify_ipv6_enabled_changed(int32_t ifindex, uint64_t serial)
{
    notify_matching({SubscriptionKind::IPV6_CONFIG, ifindex, serial}, NETD_IPV6_EVENT_ENABLED);
}

bool subscription_exists(SubscriptionKind kind, int event, int32_t ifindex, uint64_t serial)
{
    auto it = by_target.find(Target{kind, ifindex, serial});
    return it != by_target.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [event](const net_subscription *sub) { return sub->event == event; });
}

void notifications_clear(void)
{
    if (dispatch_source != 0)
        g_source_remove(dispatch_source);
    dispatch_source = 0;
    queue.clear();
    for (net_subscription *sub : live)
        release(sub);
    live.clear();
    by_target.clear();
}
