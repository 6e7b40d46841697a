// SPDX-License-Identifier: MIT
// The subscribe and unsubscribe calls of netd.h.
#include <cerrno>

#include "device.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "notifications.h"
#include "receive.h"
#include "service.h"

namespace {

bool is_ipv4_event(int event_id)
{
    switch (event_id) {
    case NETD_IPV4_EVENT_ENABLED:
    case NETD_IPV4_EVENT_LINK_LOCAL_MODE:
    case NETD_IPV4_EVENT_CONFIG_MODE:
    case NETD_IPV4_EVENT_STATIC_CONFIGS:
        return true;
    default:
        return false;
    }
}

bool is_ipv6_event(int event_id)
{
    switch (event_id) {
    case NETD_IPV6_EVENT_ENABLED:
    case NETD_IPV6_EVENT_CONFIG_MODE:
    case NETD_IPV6_EVENT_STATIC_CONFIGS:
    case NETD_IPV6_EVENT_RA_MODE:
        return true;
    default:
        return false;
    }
}

// Every kind but the configuration events takes NETD_EVENT_NONE alone.
bool is_event_of(SubscriptionKind kind, int event)
{
    switch (kind) {
    case SubscriptionKind::IPV4_CONFIG:
        return is_ipv4_event(event);
    case SubscriptionKind::IPV6_CONFIG:
        return is_ipv6_event(event);
    case SubscriptionKind::SWITCHING:
    case SubscriptionKind::DEVICE:
    case SubscriptionKind::IPV4_ADDRESS:
    case SubscriptionKind::IPV6_ADDRESS:
        break;
    }
    return event == NETD_EVENT_NONE;
}

// Every subscribe call: the checks, then the subscription. The active
// devices' subscription is the one without a device.
template <typename Callback>
int subscribe(SubscriptionKind kind, net_device_t device, int event, Callback callback, void *user_data,
              net_subscription_t *subscription)
{
    if (!service_running())
        return -ENOTCONN;
    bool needs_device = kind != SubscriptionKind::SWITCHING;
    if ((needs_device && device == nullptr) || callback == nullptr || subscription == nullptr ||
        !is_event_of(kind, event))
        return -EINVAL;
    *subscription = subscription_add(kind, event, device, reinterpret_cast<void (*)()>(callback), user_data);
    return 0;
}

} // namespace

int net_device_switching_subscribe_to_event(int event, net_switching_event_cb cb, void *user_data,
                                            net_subscription_t *subscription)
{
    return subscribe(SubscriptionKind::SWITCHING, nullptr, event, cb, user_data, subscription);
}

void net_device_switching_event_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
}

int net_device_event_subscribe(net_device_t device, int event, net_device_event_cb cb, void *user_data,
                               net_subscription_t *subscription)
{
    return subscribe(SubscriptionKind::DEVICE, device, event, cb, user_data, subscription);
}

void net_device_event_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
}

int net_device_ipv4_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription)
{
    return subscribe(SubscriptionKind::IPV4_ADDRESS, device, event, cb, user_data, subscription);
}

void net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
}

int net_device_ipv6_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription)
{
    return subscribe(SubscriptionKind::IPV6_ADDRESS, device, event, cb, user_data, subscription);
}

void net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
}

// The configuration is read once, at net_init, so only the kernel's side
// changes: the IPv6 "enabled" event comes when the kernel switches IPv6
// on or off on the link; the other events are kept but never notified.
int net_device_ipv4_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription)
{
    return subscribe(SubscriptionKind::IPV4_CONFIG, device, event_id, cb, user_data, subscription);
}

void net_device_ipv4_event_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
}

int net_device_ipv6_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription)
{
    int err = subscribe(SubscriptionKind::IPV6_CONFIG, device, event_id, cb, user_data, subscription);
    // Someone waits for the link's IPv6 switch now, which a link with no IPv6
    // address shows only in its routes.
    if (err == 0 && event_id == NETD_IPV6_EVENT_ENABLED)
        receive_ipv6_watch_changed(device->ifindex);
    return err;
}

void net_device_ipv6_event_unsubscribe(net_subscription_t subscription)
{
    subscription_cancel(subscription);
    if (service_running())
        receive_ipv6_watch_changed(0);
}
