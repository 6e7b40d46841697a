// SPDX-License-Identifier: MIT
// The device model and its edits; each edit queues the notifications that
// its difference implies.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "device_fields.h"
#include "netd/netd_values.h"
#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

// What a handle of the device reports: a removed device is out of the
// active set, zombified, and has an index that no live device has, so that
// a new device may take its old one.
Device reported(const ModelDevice &m)
{
    Device d = m.device;
    if (m.removed) {
        d.active = false;
        d.zombified = NETD_ZOMBIFIED;
        d.ifindex = 0;
    }
    return d;
}

// Compared as handles report them, so a removal reads as leaving the active
// set and becoming zombified. Each notification is queued once, however many
// of its fields changed; the active set first, so that a device leaving it
// is dropped before its own notifications would reach it.
void queue_differences(const ModelDevice &now, const Device &before)
{
    const Device after = reported(now);
    const bool active = before.active || after.active;
    std::vector<FieldNotification> wanted;
    for (const DeviceField &field : device_fields()) {
        if (!field_differs(field, before, after))
            continue;
        if (field.filters_active_set && active)
            wanted.push_back(ACTIVE_SET);
        if (field.notifies)
            wanted.push_back(*field.notifies);
    }
    std::vector<FieldNotification> queued;
    auto queue = [&](const FieldNotification &n) {
        if (std::find(queued.begin(), queued.end(), n) != queued.end())
            return;
        queued.push_back(n);
        queue_notification(n.kind, n.kind == Kind::switching_sub ? nullptr : &now, n.value);
    };
    // Not std::stable_partition: libstdc++ 12's uses get_temporary_buffer,
    // which Clang reports as deprecated in C++20.
    if (std::find(wanted.begin(), wanted.end(), ACTIVE_SET) != wanted.end())
        queue(ACTIVE_SET);
    for (const FieldNotification &n : wanted)
        queue(n);
}

// Two live devices never share an index.
void require_free_index(int32_t ifindex, const ModelDevice *self)
{
    for (const auto &other : sim().devices) {
        if (other.get() != self && !other->removed && other->device.ifindex == ifindex)
            throw std::invalid_argument("netd-sim: ifindex " + std::to_string(ifindex) + " is " +
                                        other->device.name + "'s");
    }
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
    require_free_index(m->device.ifindex, nullptr);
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
    Device after = m.device;
    edit(after);
    require_free_index(after.ifindex, &m);
    Device before = std::exchange(m.device, std::move(after));
    queue_differences(m, before);
}

void remove_device(const std::string &name)
{
    ModelDevice &m = require_device(name, true);
    m.removed = true;
    queue_differences(m, m.device);
}

} // namespace netd_sim
