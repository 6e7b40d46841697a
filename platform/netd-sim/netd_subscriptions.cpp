// SPDX-License-Identifier: MIT
// The subscribe and cancel calls of netd.h.
#include <cstdlib>

#include "sim_internal.h"

using namespace netd_sim::detail;

namespace {

// The subscribe and cancel call of each kind of subscription.
struct SubscriptionCalls {
    Kind kind;
    // Must be the exact netd.h function name: it is printed in the journal line and is also the
    // name that injected failures are matched against.
    const char *subscribe;
    const char *cancel;
};

// Each kind that the functions at the end of the file pass needs a row here, since calls_of aborts
// for a kind it cannot find.
const SubscriptionCalls CALLS[] = {
    {Kind::switching_sub, "net_device_switching_subscribe_to_event",
     "net_device_switching_event_unsubscribe"},
    {Kind::device_sub, "net_device_event_subscribe", "net_device_event_unsubscribe"},
    {Kind::ipv4_address_sub, "net_device_ipv4_event_address_subscribe",
     "net_device_ipv4_event_address_unsubscribe"},
    {Kind::ipv6_address_sub, "net_device_ipv6_event_address_subscribe",
     "net_device_ipv6_event_address_unsubscribe"},
    {Kind::ipv4_event_sub, "net_device_ipv4_event_subscribe", "net_device_ipv4_event_unsubscribe"},
    {Kind::ipv6_event_sub, "net_device_ipv6_event_subscribe", "net_device_ipv6_event_unsubscribe"},
};

const SubscriptionCalls &calls_of(Kind kind)
{
    for (const SubscriptionCalls &calls : CALLS) {
        if (calls.kind == kind)
            return calls;
    }
    std::abort();
}

// The checks and the handle common to every subscribe call; the caller
// stores the callback. nullptr with code set when nothing was subscribed.
Item *make_subscription(Kind kind, net_device_t device, int event, bool has_callback, void *user_data,
                        net_subscription_t *out, int &code)
{
    // The order of the steps below matters: journal first, then refusals, then injected failures,
    // and the subscription last, so an early return leaves nothing to undo.
    const char *call = calls_of(kind).subscribe;
    std::string args = std::to_string(event);
    bool on_device = kind != Kind::switching_sub;
    // Journaled before any check, so refused calls show up too. Event 1 on eth0 gives
    // "net_device_ipv4_event_subscribe(eth0, 1)"; the switching kind has no device and gives
    // "net_device_switching_subscribe_to_event(0)".
    std::string label =
        journal_call(std::string(call) + "(" + (on_device ? journal_name(device) + ", " : "") + args + ")");
    // Set by net_deinit and cleared by the next net_init that succeeds. It is tested ahead of the
    // arguments, so a late call gets this code even when its handle is bad.
    if (sim().closed) {
        code = NOT_CONNECTED;
        return nullptr;
    }
    // Stays null for the switching kind, whose notifications are queued without comparing devices.
    ModelDevice *model = nullptr;
    if (on_device) {
        Item *handle = usable_item(device, Kind::device, label);
        if (handle == nullptr) {
            code = REFUSED;
            return nullptr;
        }
        model = handle->device;
    }
    // Both writes through out further down rely on this check.
    if (!check_out_parameter(out, label)) {
        code = REFUSED;
        return nullptr;
    }
    // Has to be refused here, because call_handler calls the stored callback without testing it.
    if (!has_callback) {
        add_violation("null callback: " + label);
        code = REFUSED;
        return nullptr;
    }
    // Comes after the refusals so that they do not use up a count: with nth = 2, a call with a
    // null callback is not counted, and the second well-formed call fails.
    if (const netd_sim::Failure *f = injected_failure(call, model)) {
        // Code 0 looks like success to the caller but stores NULL and creates no item. With any
        // other code, out is not written here.
        if (f->code == 0)
            *out = nullptr;
        code = f->code;
        return nullptr;
    }

    auto item = std::make_unique<Item>();
    item->kind = kind;
    item->device = model;
    // The name at the time of subscribing; the cancel's journal line repeats it even if the device
    // has been renamed since.
    item->device_name = model != nullptr ? model->device.name : "";
    // For the two config event kinds this is also a filter: queue_notification skips the
    // subscription unless the notified id equals it. For the other kinds the value does not affect
    // delivery.
    item->event = event;
    // Address callbacks receive this very handle as their first argument.
    item->via = device;
    item->user_data = user_data;
    auto *token = g_new0(net_subscription, 1);
    token->serial = sim().next_serial++;
    item->blocks = {{token, sizeof *token}};
    // Ownership of the item moves away here, so only the returned pointer may be used afterwards.
    // The callback field is still unset; subscribe fills it in as soon as this function returns,
    // before the main context can deliver anything.
    Item *subscription = hand_out_item(std::move(item), token, label);
    *out = token;
    code = 0;
    return subscription;
}

// The arguments of the subscribe call that made the subscription. Each text
// is returned, not assigned to a string declared empty: GCC 12 at -O3 warns
// falsely (-Wrestrict) inside std::string's assignment from a literal.
std::string subscribed_with(net_subscription_t subscription)
{
    const Item *known = find_item(subscription);
    if (subscription == nullptr)
        return "NULL";
    if (known == nullptr)
        return "?";
    if (known->kind == Kind::switching_sub)
        return std::to_string(known->event);
    // An IPv4 event subscription made on eth0 with event 1 yields "eth0, 1".
    if (is_subscription(known->kind))
        return known->device_name + ", " + std::to_string(known->event);
    // A known pointer that is no subscription, such as a device handle passed to a cancel call by
    // mistake, has no event to show.
    return known->device_name;
}

// Journaled with the arguments of the subscribe call that made it.
void cancel_subscription(Kind kind, net_subscription_t subscription)
{
    std::string label =
        journal_call(std::string(calls_of(kind).cancel) + "(" + subscribed_with(subscription) + ")");
    // Only the one kind is accepted, so a subscription has to be cancelled by the call paired with
    // its subscribe. Once it is released, notifications already queued for it are discarded at
    // delivery.
    if (Item *item = releasable_item(subscription, {kind}, label))
        mark_released(item, label);
}

// A subscribe call: the subscription, and its callback stored in handler.
template <typename Callback>
int subscribe(Kind kind, net_device_t device, int event, Callback Item::*handler, Callback cb,
              void *user_data, net_subscription_t *out)
{
    int code = 0;
    // The member pointer selects the callback field that call_handler reads for this kind; a
    // mismatch would leave that field unset. Without an item nothing is stored, and code tells the
    // caller why.
    if (Item *item = make_subscription(kind, device, event, cb != nullptr, user_data, out, code))
        item->*handler = cb;
    return code;
}

} // namespace

extern "C" {

int net_device_switching_subscribe_to_event(int event, net_switching_event_cb cb, void *user_data,
                                            net_subscription_t *subscription)
{
    return subscribe(Kind::switching_sub, nullptr, event, &Item::switching_cb, cb, user_data, subscription);
}

void net_device_switching_event_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::switching_sub, subscription);
}

// The event argument is recorded and journaled, but device notifications reach the subscription
// whatever its value.
int net_device_event_subscribe(net_device_t device, int event, net_device_event_cb cb, void *user_data,
                               net_subscription_t *subscription)
{
    return subscribe(Kind::device_sub, device, event, &Item::device_cb, cb, user_data, subscription);
}

void net_device_event_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::device_sub, subscription);
}

// Shares the address_cb field with the IPv6 address call; the kind alone keeps the two families'
// notifications apart.
int net_device_ipv4_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription)
{
    return subscribe(Kind::ipv4_address_sub, device, event, &Item::address_cb, cb, user_data, subscription);
}

void net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::ipv4_address_sub, subscription);
}

int net_device_ipv6_event_address_subscribe(net_device_t device, int event, net_address_event_cb cb,
                                            void *user_data, net_subscription_t *subscription)
{
    return subscribe(Kind::ipv6_address_sub, device, event, &Item::address_cb, cb, user_data, subscription);
}

void net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::ipv6_address_sub, subscription);
}

// Subscribing with id 1 delivers only notifications queued with value 1, so a caller needs one
// subscription for each id it wants.
int net_device_ipv4_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription)
{
    return subscribe(Kind::ipv4_event_sub, device, event_id, &Item::config_cb, cb, user_data, subscription);
}

void net_device_ipv4_event_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::ipv4_event_sub, subscription);
}

// Ids are compared within this kind only, so an IPv4 event with the same number does not reach the
// subscription.
int net_device_ipv6_event_subscribe(net_device_t device, int event_id, net_config_event_cb cb,
                                    void *user_data, net_subscription_t *subscription)
{
    return subscribe(Kind::ipv6_event_sub, device, event_id, &Item::config_cb, cb, user_data, subscription);
}

void net_device_ipv6_event_unsubscribe(net_subscription_t subscription)
{
    cancel_subscription(Kind::ipv6_event_sub, subscription);
}

} // extern "C"
