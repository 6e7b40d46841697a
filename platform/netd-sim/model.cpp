// SPDX-License-Identifier: MIT
// The device model and its edits; each edit queues the notifications that
// its difference implies.
#include <algorithm>
#include <stdexcept>

#include "netd/netd_values.h"
#include "sim_internal.h"

namespace netd_sim::detail {

// The status of every notification that a change of the model queues.
constexpr int CHANGE_STATUS = 0;

namespace {

bool same_address(const Ipv4Address &a, const Ipv4Address &b)
{
    return a.address == b.address && a.prefix_length == b.prefix_length &&
           a.valid_lifetime == b.valid_lifetime && a.origin == b.origin;
}

bool same_address(const Ipv6Address &a, const Ipv6Address &b)
{
    return a.address == b.address && a.prefix_length == b.prefix_length && a.origin == b.origin;
}

template <typename Address> bool same_addresses(const std::vector<Address> &a, const std::vector<Address> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Address &x, const Address &y) { return same_address(x, y); });
}

// The edited device is never a removed one. Active set first, so that a device leaving it is dropped before
// its own notifications would reach it.
void queue_differences(const ModelDevice &now, const Device &before)
{
    const Device &d = now.device;
    bool was_active = before.active;
    bool is_active = d.active && !now.removed;
    if (was_active != is_active)
        queue_notification(Kind::switching_sub, nullptr, CHANGE_STATUS);

    bool was_zombie = before.zombified == NETD_ZOMBIFIED;
    bool is_zombie = d.zombified == NETD_ZOMBIFIED || now.removed;
    if (d.lowerstate != before.lowerstate || d.zombified != before.zombified || was_zombie != is_zombie ||
        d.type != before.type || d.bridge != before.bridge)
        queue_notification(Kind::device_sub, &now, CHANGE_STATUS);

    if (!same_addresses(d.ipv4_addresses, before.ipv4_addresses))
        queue_notification(Kind::ipv4_address_sub, &now, CHANGE_STATUS);
    if (d.ipv4_enabled != before.ipv4_enabled)
        queue_notification(Kind::ipv4_event_sub, &now, NETD_IPV4_EVENT_ENABLED);
    if (d.ipv4_link_local_mode != before.ipv4_link_local_mode)
        queue_notification(Kind::ipv4_event_sub, &now, NETD_IPV4_EVENT_LINK_LOCAL_MODE);
    if (d.ipv4_config_mode != before.ipv4_config_mode)
        queue_notification(Kind::ipv4_event_sub, &now, NETD_IPV4_EVENT_CONFIG_MODE);
    if (d.ipv4_static != before.ipv4_static)
        queue_notification(Kind::ipv4_event_sub, &now, NETD_IPV4_EVENT_STATIC_CONFIGS);

    if (!same_addresses(d.ipv6_addresses, before.ipv6_addresses))
        queue_notification(Kind::ipv6_address_sub, &now, CHANGE_STATUS);
    if (d.ipv6_enabled != before.ipv6_enabled)
        queue_notification(Kind::ipv6_event_sub, &now, NETD_IPV6_EVENT_ENABLED);
    if (d.ipv6_config_mode != before.ipv6_config_mode)
        queue_notification(Kind::ipv6_event_sub, &now, NETD_IPV6_EVENT_CONFIG_MODE);
    if (d.ipv6_static != before.ipv6_static)
        queue_notification(Kind::ipv6_event_sub, &now, NETD_IPV6_EVENT_STATIC_CONFIGS);
    if (d.ipv6_ra_mode != before.ipv6_ra_mode)
        queue_notification(Kind::ipv6_event_sub, &now, NETD_IPV6_EVENT_RA_MODE);
}

} // namespace

Sim &sim()
{
    static Sim *const instance = new Sim;
    return *instance;
}

ModelDevice *live_device(const std::string &name)
{
    for (auto &m : sim().devices) {
        if (!m->removed && m->device.name == name)
            return m.get();
    }
    return nullptr;
}

ModelDevice *known_device(const std::string &name)
{
    if (ModelDevice *m = live_device(name))
        return m;
    auto &devices = sim().devices;
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if ((*it)->device.name == name)
            return it->get();
    }
    return nullptr;
}

ModelDevice &require_device(const std::string &name, bool live)
{
    ModelDevice *m = live ? live_device(name) : known_device(name);
    if (m == nullptr)
        throw std::invalid_argument("netd-sim: no device " + name);
    return *m;
}

} // namespace netd_sim::detail

namespace netd_sim {

using namespace detail;

void reset()
{
    Sim &s = sim();
    stop_timeline();
    drop_notifications();
    forget_accounting();
    s.devices.clear();
    s.failures.clear();
    s.timeline.clear();
    s.next_step = 0;
    s.journal.clear();
    s.calls = 0;
    s.initialized = false;
    s.closed = false;
    s.scenario_loaded = false;
    s.timeline_started = false;
}

int32_t add_device(const Device &device)
{
    if (live_device(device.name) != nullptr)
        throw std::invalid_argument("netd-sim: device " + device.name + " exists already");
    auto m = std::make_unique<ModelDevice>();
    m->device = device;
    if (m->device.ifindex == 0) {
        // Like the kernel, whose loopback device holds index 1.
        int32_t highest = 1;
        for (const auto &other : sim().devices)
            highest = std::max(highest, other->device.ifindex);
        m->device.ifindex = highest + 1;
    }
    int32_t ifindex = m->device.ifindex;
    bool active = m->device.active;
    sim().devices.push_back(std::move(m));
    if (active)
        queue_notification(Kind::switching_sub, nullptr, CHANGE_STATUS);
    return ifindex;
}

Device *find(const std::string &name)
{
    ModelDevice *m = live_device(name);
    return m != nullptr ? &m->device : nullptr;
}

void change(const std::string &name, const std::function<void(Device &)> &edit)
{
    ModelDevice &m = require_device(name, true);
    Device before = m.device;
    edit(m.device);
    queue_differences(m, before);
}

void remove_device(const std::string &name)
{
    ModelDevice &m = require_device(name, true);
    m.removed = true;
    queue_differences(m, m.device);
}

} // namespace netd_sim
