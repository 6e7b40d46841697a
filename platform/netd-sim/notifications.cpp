// SPDX-License-Identifier: MIT
// The notification queue. Notifications are queued for the subscriptions
// live at the time of the change and delivered one per dispatch from a
// source on the default main context, never from inside a call into the
// service; a subscription cancelled meanwhile gets nothing.
#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

void call_handler(const Pending &p)
{
    const Item &sub = *p.subscription;
    switch (sub.kind) {
    case Kind::switching_sub:
        sub.switching_cb(p.value, sub.user_data);
        break;
    case Kind::device_sub:
        sub.device_cb(p.value, sub.user_data);
        break;
    case Kind::ipv4_address_sub:
    case Kind::ipv6_address_sub:
        sub.address_cb(sub.via, p.value, sub.user_data);
        break;
    case Kind::ipv4_event_sub:
    case Kind::ipv6_event_sub:
        sub.config_cb(p.value, sub.user_data);
        break;
    default:
        break;
    }
}

gboolean on_deliver_next(gpointer)
{
    Sim &s = sim();
    const guint self = s.delivery_source;
    if (!s.queue.empty()) {
        Pending p = s.queue.front();
        s.queue.pop_front();
        // The handler may cancel, release, reset or queue: nothing of p is
        // touched after it returns.
        if (!p.subscription->released())
            call_handler(p);
    }
    if (s.delivery_source != self)
        return G_SOURCE_REMOVE; // dropped (and maybe replaced) by the handler
    if (s.queue.empty()) {
        s.delivery_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

void queue_notification(Kind kind, const ModelDevice *device, int value)
{
    Sim &s = sim();
    bool by_event_id = kind == Kind::ipv4_event_sub || kind == Kind::ipv6_event_sub;
    for (Item *sub : s.subscriptions) {
        if (sub->kind != kind || sub->released())
            continue;
        if (kind != Kind::switching_sub && sub->device != device)
            continue;
        if (by_event_id && sub->event != value)
            continue;
        s.queue.push_back({sub, value});
    }
    if (s.queue.empty() || s.delivery_source != 0)
        return;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, on_deliver_next, nullptr, nullptr);
    g_source_set_static_name(source, "netd-sim notifications");
    s.delivery_source = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void drop_notifications()
{
    Sim &s = sim();
    s.queue.clear();
    if (s.delivery_source != 0) {
        g_source_remove(s.delivery_source);
        s.delivery_source = 0;
    }
}

} // namespace netd_sim::detail

namespace netd_sim {

using namespace detail;

void notify_active_devices(int status)
{
    queue_notification(Kind::switching_sub, nullptr, status);
}

void notify_device_event(const std::string &name, int status)
{
    queue_notification(Kind::device_sub, &require_device(name, false), status);
}

void notify_ipv4_address(const std::string &name, int status)
{
    queue_notification(Kind::ipv4_address_sub, &require_device(name, false), status);
}

void notify_ipv6_address(const std::string &name, int status)
{
    queue_notification(Kind::ipv6_address_sub, &require_device(name, false), status);
}

void notify_ipv4_event(const std::string &name, int event_id)
{
    queue_notification(Kind::ipv4_event_sub, &require_device(name, false), event_id);
}

void notify_ipv6_event(const std::string &name, int event_id)
{
    queue_notification(Kind::ipv6_event_sub, &require_device(name, false), event_id);
}

void flush()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace netd_sim
