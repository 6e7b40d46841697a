// Notifications are queued when the mirror changes and delivered from an idle
// source on the default main context, so never from inside a service call.
// A queued notification names its subscription by id: one cancelled
// meanwhile is no longer live and gets nothing.
#include "notifications.h"

#include <glib.h>
#include <sys/socket.h>

#include <deque>
#include <map>

#include "device.h"

struct net_subscription {
    uint64_t id;
    SubscriptionKind kind;
    int event;
    net_device_t device;
    void (*callback)();
    void *user_data;
};

namespace {

uint64_t next_id = 1;
std::map<uint64_t, net_subscription *> live; // by id, so delivery order is subscription order
std::deque<uint64_t> queue;
guint dispatch_source = 0;

net_subscription *find_live(net_subscription_t subscription)
{
    for (const auto &[id, sub] : live) {
        if (sub == subscription)
            return sub;
    }
    return nullptr;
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
    dispatch_source = 0;
    // Notifications queued by a handler wait for the next dispatch.
    std::deque<uint64_t> batch;
    batch.swap(queue);
    for (uint64_t id : batch) {
        auto it = live.find(id);
        if (it != live.end())
            deliver(it->second);
    }
    return G_SOURCE_REMOVE;
}

void enqueue(uint64_t id)
{
    queue.push_back(id);
    if (dispatch_source == 0)
        dispatch_source = g_idle_add(dispatch, nullptr);
}

void notify_matching(SubscriptionKind kind, int32_t ifindex, uint64_t serial)
{
    for (const auto &[id, sub] : live) {
        if (sub->kind != kind)
            continue;
        if (sub->device != nullptr && (sub->device->ifindex != ifindex || sub->device->serial != serial))
            continue;
        enqueue(id);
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
    live.emplace(sub->id, sub);
    return sub;
}

void subscription_cancel(net_subscription_t subscription)
{
    net_subscription *sub = find_live(subscription);
    if (sub == nullptr)
        return;
    live.erase(sub->id);
    release(sub);
}

void notify_active_devices_changed(void)
{
    notify_matching(SubscriptionKind::SWITCHING, 0, 0);
}

void notify_device_changed(int32_t ifindex, uint64_t serial)
{
    notify_matching(SubscriptionKind::DEVICE, ifindex, serial);
}

void notify_addresses_changed(int family, int32_t ifindex, uint64_t serial)
{
    notify_matching(family == AF_INET ? SubscriptionKind::IPV4_ADDRESS : SubscriptionKind::IPV6_ADDRESS,
                    ifindex, serial);
}

void notifications_clear(void)
{
    if (dispatch_source != 0)
        g_source_remove(dispatch_source);
    dispatch_source = 0;
    queue.clear();
    for (const auto &[id, sub] : live)
        release(sub);
    live.clear();
}
