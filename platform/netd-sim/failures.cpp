// SPDX-License-Identifier: MIT
// Failure injection: which call answers with which code.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

// Every call that returns a code. Releases, cancels and net_deinit return
// nothing and so cannot fail.
constexpr std::array<std::string_view, 24> FAILABLE_CALLS = {
    "net_init",
    "net_device_get_name",
    "net_device_get_ifindex",
    "net_device_get_lowerstate",
    "net_device_is_zombified",
    "net_device_get_type",
    "net_device_get_part_of_bridge",
    "net_device_switching_get_active_devices",
    "net_device_switching_subscribe_to_event",
    "net_device_event_subscribe",
    "net_device_ipv4_event_address_subscribe",
    "net_device_ipv6_event_address_subscribe",
    "net_device_ipv4_event_subscribe",
    "net_device_ipv6_event_subscribe",
    "net_device_ipv4_is_enabled",
    "net_device_ipv4_get_link_local_mode",
    "net_device_ipv4_get_address_configuration_mode",
    "net_device_ipv4_get_addresses",
    "net_device_ipv4_get_static_address_configs",
    "net_device_ipv6_is_enabled",
    "net_device_ipv6_get_address_configuration_mode",
    "net_device_ipv6_get_ra_auto_configuration_mode",
    "net_device_ipv6_get_addresses",
    "net_device_ipv6_get_static_address_configs",
};

// The failable calls that take no device handle: a failure for one of
// them that names a device could never hit.
constexpr std::array<std::string_view, 3> DEVICELESS_CALLS = {
    "net_init",
    "net_device_switching_get_active_devices",
    "net_device_switching_subscribe_to_event",
};

} // namespace

// Looks for the name among the exceptions alone, so an unknown call also yields true. That is why
// fail() checks is_failable_call first.
bool call_takes_device(const std::string &call)
{
    return std::find(DEVICELESS_CALLS.begin(), DEVICELESS_CALLS.end(), call) == DEVICELESS_CALLS.end();
}

bool is_failable_call(const std::string &call)
{
    return std::find(FAILABLE_CALLS.begin(), FAILABLE_CALLS.end(), call) != FAILABLE_CALLS.end();
}

} // namespace netd_sim::detail

namespace netd_sim {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<std::string> &failable_calls()
{
    static const std::vector<std::string> calls(detail::FAILABLE_CALLS.begin(), detail::FAILABLE_CALLS.end());
    return calls;
}

} // namespace netd_sim

namespace netd_sim::detail {

// Returns the first registered failure that hits this call, or nullptr, and advances the counters
// as it goes, so it must run once per call. The result points into sim().failures and is gone
// after clear_failures().
const Failure *injected_failure(const char *call, const ModelDevice *device)
{
    const Failure *hit = nullptr;
    for (FailureState &state : sim().failures) {
        const Failure &f = state.failure;
        if (f.call != call)
            continue;
        // Compared with the model's present name, so a rename decides which failures match from
        // then on. A call skipped here does not count towards nth.
        if (!f.device.empty() && (device == nullptr || device->device.name != f.device))
            continue;
        // Every matching failure counts the call, even after a hit is found. With nth 1 and nth 2
        // set for one call, the first call takes both counts to 1 and hits the first; the second
        // takes both to 2 and hits the second. Leaving the loop at the first hit would delay the
        // second failure by a call.
        state.seen++;
        if (hit == nullptr && (f.nth == 0 || state.seen == f.nth))
            hit = &f;
    }
    return hit;
}

} // namespace netd_sim::detail

namespace netd_sim {

// Both checks come before the push, so a rejected failure leaves the list as it was. Failures set
// earlier keep precedence when several hit the same call.
void fail(const Failure &failure)
{
    if (!detail::is_failable_call(failure.call))
        throw std::invalid_argument("netd-sim: no call " + failure.call + " that can fail");
    if (!failure.device.empty() && !detail::call_takes_device(failure.call))
        throw std::invalid_argument("netd-sim: " + failure.call + " takes no device");
    detail::sim().failures.push_back({failure});
}

// The counts of calls seen live in the same entries and go with them.
void clear_failures()
{
    detail::sim().failures.clear();
}

} // namespace netd_sim
