// SPDX-License-Identifier: MIT
// The one table of the fields of netd_sim::Device: the name a scenario file
// gives each (the member's own), and the notification that a change of it
// queues. The scenario reader sets fields by it, the model's diff walks it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim_internal.h"

namespace netd_sim::detail {

// The status of every notification that a change of the model queues.
constexpr int CHANGE_STATUS = 0;

using DeviceMember =
    std::variant<int32_t Device::*, bool Device::*, std::string Device::*, std::vector<std::string> Device::*,
                 std::vector<Ipv4Address> Device::*, std::vector<Ipv6Address> Device::*>;

// The notification a change of a field queues: for the configuration event
// subscriptions value is the event id, for the others the status.
struct FieldNotification {
    Kind kind;
    int value;

    bool operator==(const FieldNotification &) const = default;
};

constexpr FieldNotification ACTIVE_SET{Kind::switching_sub, CHANGE_STATUS};

struct DeviceField {
    const char *name;
    DeviceMember member;
    std::optional<FieldNotification> notifies; // none: a change notifies nothing
    // A change of an active device's value is an active-set change too: the
    // tracker filters the set by it (bridge membership, type).
    bool filters_active_set = false;
};

// In the order in which the notifications of one change are queued, but
// that an active-set change always comes first.
std::span<const DeviceField> device_fields();
// The field of that name, or nullptr.
const DeviceField *find_device_field(const std::string &name);
bool field_differs(const DeviceField &field, const Device &a, const Device &b);

} // namespace netd_sim::detail
