// SPDX-License-Identifier: MIT
// The service's state, and the notifications that a change of its mirror
// implies.
#include "service.h"

#include <linux/if.h>

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "link_roles.h"
#include "notifications.h"

namespace {

bool running = false;
Mirror mirror;
std::vector<ConfigGroup> config;
ConfigMatcher matcher;
// Each name's group, decided once: every read of a setting asks, and a link
// is asked for again under a new name only. Forgotten when it grows past
// DECIDED_MAX names (links made and deleted under new names, without end).
std::unordered_map<std::string, const InterfaceConfig *> decided;
constexpr size_t DECIDED_MAX = 4096;
// What the tracker filters active links by: a change of a link's master or
// type is a change of the set, so that a port taken out of its bridge is
// looked at again.
struct ActiveLink {
    int32_t ifindex;
    uint64_t serial;
    int32_t master;
    int32_t type;
    auto operator<=>(const ActiveLink &) const = default;
};
std::set<ActiveLink> active;

std::set<ActiveLink> active_links(void)
{
    std::set<ActiveLink> out;
    for (const auto &[ifindex, link] : mirror.links) {
        if (service_link_is_active(link))
            out.insert({ifindex, link.serial, link.info.master, link_type(link.info)});
    }
    return out;
}

} // namespace

bool service_running(void)
{
    return running;
}

const Mirror &service_mirror(void)
{
    return mirror;
}

const InterfaceConfig &service_config_for(const char *name)
{
    if (auto it = decided.find(name); it != decided.end())
        return *it->second;
    if (decided.size() >= DECIDED_MAX)
        decided.clear();
    int index = matcher.first_match(name);
    const InterfaceConfig *found =
        index >= 0 ? &config[static_cast<size_t>(index)].config : &config_defaults();
    decided.emplace(name, found);
    return *found;
}

bool service_link_is_active(const LinkRecord &link)
{
    if (!(link.info.flags & IFF_UP) || (link.info.flags & IFF_LOOPBACK) || link_is_aggregate_port(link.info))
        return false;
    return !service_config_for(link.info.name.c_str()).ignore;
}

void service_start(std::vector<ConfigGroup> groups, Mirror first)
{
    config = std::move(groups);
    matcher = ConfigMatcher(config);
    decided.clear();
    mirror = std::move(first);
    active = active_links();
    running = true;
}

void service_stop(void)
{
    mirror = Mirror{};
    config.clear();
    matcher = ConfigMatcher();
    decided.clear();
    active.clear();
    running = false;
}

Mirror &service_mirror_to_change(void)
{
    return mirror;
}

void service_notify(const std::vector<MirrorChange> &changes)
{
    bool links_changed = false;
    for (const MirrorChange &change : changes) {
        switch (change.what) {
        case MirrorChange::What::LINK_STATE:
        case MirrorChange::What::LINK_REMOVED:
            // A deleted link is now zombified: that too is a change of the device.
            notify_device_changed(change.ifindex, change.serial);
            links_changed = true;
            break;
        case MirrorChange::What::ADDRESSES:
            notify_addresses_changed(change.family, change.ifindex, change.serial);
            break;
        case MirrorChange::What::IPV6_SWITCH:
            notify_ipv6_enabled_changed(change.ifindex, change.serial);
            break;
        case MirrorChange::What::LINK_ADDED:
        case MirrorChange::What::LINK_RENAMED:
            links_changed = true;
            break;
        }
    }
    // Addresses never change the active set; only link changes are worth
    // matching every link against the configuration again.
    if (!links_changed)
        return;
    auto now = active_links();
    if (now != active) {
        active = std::move(now);
        notify_active_devices_changed();
    }
}
