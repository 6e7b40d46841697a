// SPDX-License-Identifier: MIT
// Notifications are queued when the mirror changes and delivered from an idle
// source on the default main context, so never from inside a service call.
// Subscriptions are chained by what they wait for, so a change visits only
// its own, and they come from blocks of the service's own: making or
// cancelling one allocates nothing but, for the first of its target, the
// target's chain. A notification carries nothing but "look again", so a
// subscription has at most one queued: the queue never holds more than the
// subscriptions, and a burst of changes costs each handler one call. A
// queued notification names its subscription by address and id: one
// cancelled meanwhile is no longer live and gets nothing, even when a new
// subscription took its place.
#include "notifications.h"

#include <glib.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "device.h"

struct Chain;

struct net_subscription {
    uint64_t id;
    SubscriptionKind kind;
    int event;
    net_device_t device;
    void (*callback)();
    void *user_data;
    bool live;   // made and not cancelled since
    bool queued; // a notification waits in the queue
    // Its target's chain, and its neighbours there in the order they were
    // made; a free one's next is the next free one.
    Chain *chain;
    net_subscription *prev, *next;
};

// A target's live subscriptions in the order they were made: the order they are notified in.
struct Chain {
    net_subscription *first = nullptr;
    net_subscription *last = nullptr;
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
// Subscriptions made at a time: a tracked link takes about a dozen.
constexpr size_t BLOCK_SIZE = 128;

uint64_t next_id = 1;
// Every subscription is in a block until notifications_clear, so a handle
// cancelled already, or a queued notification of one, still reads memory of
// the service, whose live flag and id say what it is now.
std::vector<std::unique_ptr<net_subscription[]>> blocks;
net_subscription *free_list = nullptr;
// A chain stays where it is while others come and go (the map's nodes do not
// move), so a subscription can point at its own.
std::unordered_map<Target, Chain, TargetHash> by_target;
std::deque<Queued> queue;
// The queue's source, made at the first notification and kept until
// notifications_clear: ready while the queue holds one. An idle source per
// batch would cost its making and, at its end, the wakeup of the loop that
// GLib writes whenever a source is destroyed.
GSource *queue_source = nullptr;

// Fixed for the subscription's life: a handle's ifindex and serial never change.
Target target_of(const net_subscription *sub)
{
    if (sub->device == nullptr)
        return Target{sub->kind, 0, 0};
    return Target{sub->kind, sub->device->ifindex, sub->device->serial};
}

net_subscription *take(void)
{
    if (free_list == nullptr) {
        blocks.push_back(std::make_unique<net_subscription[]>(BLOCK_SIZE));
        for (size_t i = BLOCK_SIZE; i-- > 0;) {
            blocks.back()[i].next = free_list;
            free_list = &blocks.back()[i];
        }
    }
    net_subscription *sub = free_list;
    free_list = sub->next;
    return sub;
}

void give_back(net_subscription *sub)
{
    device_unref(sub->device);
    *sub = net_subscription{};
    sub->next = free_list;
    free_list = sub;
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

gboolean queue_ready(GSource *)
{
    return !queue.empty();
}

gboolean queue_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return queue_ready(source);
}

gboolean dispatch(GSource *, GSourceFunc, gpointer)
{
    // Notifications queued by a handler wait for the next dispatch.
    Queued batch[DISPATCH_BUDGET];
    size_t count = std::min(queue.size(), DISPATCH_BUDGET);
    std::copy_n(queue.begin(), count, batch);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Queued &q : std::span(batch, count)) {
        if (!q.sub->live || q.sub->id != q.id)
            continue;
        // Cleared first: a change the handler's reads cannot see yet queues again.
        q.sub->queued = false;
        deliver(q.sub);
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {queue_prepare, queue_ready, dispatch, nullptr, nullptr, nullptr};

void enqueue(net_subscription *sub)
{
    if (sub->queued)
        return;
    sub->queued = true;
    queue.push_back({sub, sub->id});
    if (queue_source == nullptr) {
        // The priority of idle callbacks: the timeout and the signals come first.
        queue_source = g_source_new(&queue_funcs, sizeof(GSource));
        g_source_set_priority(queue_source, G_PRIORITY_DEFAULT_IDLE);
        g_source_set_static_name(queue_source, "netd notifications");
        g_source_attach(queue_source, nullptr);
    }
}

// event < 0: every subscription of the target; else those of that event id.
void notify_matching(const Target &target, int event = -1)
{
    auto it = by_target.find(target);
    if (it == by_target.end())
        return;
    for (net_subscription *sub = it->second.first; sub != nullptr; sub = sub->next) {
        if (event < 0 || sub->event == event)
            enqueue(sub);
    }
}

} // namespace

net_subscription_t subscription_add(SubscriptionKind kind, int event, net_device_t device, void (*callback)(),
                                    void *user_data)
{
    net_subscription *sub = take();
    sub->id = next_id++;
    sub->kind = kind;
    sub->event = event;
    sub->device = device != nullptr ? device_ref(device) : nullptr;
    sub->callback = callback;
    sub->user_data = user_data;
    sub->live = true;
    Chain &chain = by_target[target_of(sub)];
    sub->chain = &chain;
    sub->prev = chain.last;
    sub->next = nullptr;
    (chain.last != nullptr ? chain.last->next : chain.first) = sub;
    chain.last = sub;
    return sub;
}

void subscription_cancel(net_subscription_t subscription)
{
    if (!subscription->live)
        return;
    Chain *chain = subscription->chain;
    (subscription->prev != nullptr ? subscription->prev->next : chain->first) = subscription->next;
    (subscription->next != nullptr ? subscription->next->prev : chain->last) = subscription->prev;
    if (chain->first == nullptr)
        by_target.erase(target_of(subscription));
    give_back(subscription);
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

void notify_config_changed(SubscriptionKind kind, int event, int32_t ifindex, uint64_t serial)
{
    notify_matching({kind, ifindex, serial}, event);
}

bool subscription_exists(SubscriptionKind kind, int event, int32_t ifindex, uint64_t serial)
{
    auto it = by_target.find(Target{kind, ifindex, serial});
    if (it == by_target.end())
        return false;
    for (const net_subscription *sub = it->second.first; sub != nullptr; sub = sub->next) {
        if (sub->event == event)
            return true;
    }
    return false;
}

void notifications_clear(void)
{
    if (queue_source != nullptr) {
        g_source_destroy(queue_source);
        g_source_unref(queue_source);
        queue_source = nullptr;
    }
    queue.clear();
    for (const auto &block : blocks) {
        for (size_t i = 0; i < BLOCK_SIZE; i++)
            device_unref(block[i].device);
    }
    blocks.clear();
    free_list = nullptr;
    by_target.clear();
}
