// SPDX-License-Identifier: MIT
// The service's state, and the notifications that a change of its mirror
// implies.
#include "service.h"

#include <linux/if.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "config_file.h"
#include "config_values.h"
#include "link_roles.h"
#include "netd/netd_values.h"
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
// For the line that tells a link matches no group: the file, whether it
// configures links at all (a group that does more than ignore), and the
// names already told of this run.
std::string config_path_used;
bool configures_links = false;
std::set<std::string> told_unmatched;
// Many links may become active at once, all unmatched: the groups that match
// no link are worked out once for the links there are.
std::vector<std::string> names_then;
std::string text_then;
// The groups named in that line at most; the others are counted.
constexpr size_t UNMATCHED_NAMED = 3;

std::set<ActiveLink> active_links(void)
{
    std::set<ActiveLink> out;
    for (const auto &[ifindex, link] : mirror.links) {
        if (service_link_is_active(link))
            out.insert({ifindex, link.serial, link.info.master, link_type(link.info)});
    }
    return out;
}

// The groups that match no link now and that configure something, as the
// line names them: "[a]", "[a] or [b]", "[a], [b], [c] or 4 more groups".
std::string groups_matching_no_link(void)
{
    std::vector<std::string> names;
    for (const auto &[ifindex, link] : mirror.links)
        names.push_back(link.info.name);
    if (names == names_then && !names.empty())
        return text_then;
    std::vector<std::string> shown;
    size_t more = 0;
    for (int index : matcher.matching_none(names)) {
        const ConfigGroup &group = config[static_cast<size_t>(index)];
        if (group.config.ignore)
            continue;
        if (shown.size() < UNMATCHED_NAMED)
            shown.push_back(config_printable(group.pattern));
        else
            more++;
    }
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a
    // literal added to a temporary string when optimising.
    std::string text;
    for (size_t i = 0; i < shown.size(); i++)
        text.append(i == 0                               ? ""
                    : i + 1 == shown.size() && more == 0 ? " or "
                                                         : ", ")
            .append("[")
            .append(shown[i])
            .append("]");
    if (more > 0)
        text.append(" or ").append(std::to_string(more)).append(more == 1 ? " more group" : " more groups");
    names_then = std::move(names);
    text_then = text;
    return text;
}

// A link that becomes active and that no group of a file configuring links
// names gets the defaults, most often because the file names it otherwise
// (a group [wlan0] for the uplink that udev named wlp1s0): said once a run,
// at a level every boot's journal shows, with the groups that match no link,
// among which the one meant for it likely is. A file that names every link
// (or ends with a catch-all [*]) never has it said.
void tell_if_unmatched(const LinkRecord &link)
{
    const std::string &name = link.info.name;
    if (!configures_links || &service_config_for(name.c_str()) != &config_defaults() ||
        !told_unmatched.insert(name).second)
        return;
    std::string groups = groups_matching_no_link();
    g_message("netd: %s matches no group of %s and gets the defaults%s%s", config_printable(name).c_str(),
              config_path_used.c_str(), groups.empty() ? "" : "; no link matches ", groups.c_str());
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

void service_start(const std::string &path, std::vector<ConfigGroup> groups, Mirror first)
{
    config = std::move(groups);
    matcher = ConfigMatcher(config);
    decided.clear();
    config_path_used = path;
    configures_links =
        std::any_of(config.begin(), config.end(), [](const ConfigGroup &g) { return !g.config.ignore; });
    told_unmatched.clear();
    names_then.clear();
    mirror = std::move(first);
    active = active_links();
    running = true;
    for (const ActiveLink &link : active)
        tell_if_unmatched(*mirror_link(mirror, link.ifindex));
}

void service_stop(void)
{
    mirror = Mirror{};
    config.clear();
    matcher = ConfigMatcher();
    decided.clear();
    told_unmatched.clear();
    names_then.clear();
    active.clear();
    running = false;
}

namespace {

// A rename can put a link under another group: each value that reads
// otherwise under its new name is a change of the link's configuration.
void notify_regrouped(const MirrorChange &change)
{
    const LinkRecord *link = mirror_link(mirror, change.ifindex);
    if (link == nullptr)
        return;
    const InterfaceConfig &was = service_config_for(change.renamed_from.c_str());
    const InterfaceConfig &now = service_config_for(link->info.name.c_str());
    ConfigEvents events = config_events_between(was, now);
    for (int event : events.ipv4)
        notify_config_changed(SubscriptionKind::IPV4_CONFIG, event, change.ifindex, change.serial);
    for (int event : events.ipv6)
        notify_config_changed(SubscriptionKind::IPV6_CONFIG, event, change.ifindex, change.serial);
}

} // namespace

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
            notify_config_changed(SubscriptionKind::IPV6_CONFIG, NETD_IPV6_EVENT_ENABLED, change.ifindex,
                                  change.serial);
            break;
        case MirrorChange::What::LINK_RENAMED:
            notify_regrouped(change);
            links_changed = true;
            break;
        case MirrorChange::What::LINK_ADDED:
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
        for (const ActiveLink &link : now) {
            if (!active.contains(link))
                tell_if_unmatched(*mirror_link(mirror, link.ifindex));
        }
        active = std::move(now);
        notify_active_devices_changed();
    }
}
