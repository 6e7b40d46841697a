// SPDX-License-Identifier: MIT
// Applying rtnetlink messages to the mirror, and diffing two mirrors.
#include "mirror.h"

#include <glib.h>
#include <sys/socket.h>

#include <set>
#include <utility>

#include "address_origin.h"

namespace {

uint64_t next_serial = 1;
uint64_t next_epoch = 1; // 0 is no epoch: a handle that has found nothing yet

AddressKey key_of(const AddressInfo &address)
{
    return AddressKey{address.ifindex, address.family, address.bytes, address.prefix_length, address.peer};
}

const LinkInfo *link_info(const Mirror &mirror, int32_t ifindex)
{
    const LinkRecord *link = mirror_link(mirror, ifindex);
    return link != nullptr ? &link->info : nullptr;
}

// Whether two records of one address read the same through the service, a
// on link_a as one mirror holds it, b on link_b. Unusable addresses are not
// reported at all, so they are all alike; the remaining lifetime counts down
// by itself and is no change.
bool reported_same(const AddressInfo &a, const LinkInfo *link_a, const AddressInfo &b, const LinkInfo *link_b)
{
    bool usable = address_is_usable(a);
    if (usable != address_is_usable(b))
        return false;
    if (!usable)
        return true;
    return a.flags == b.flags && address_origin(a, link_a) == address_origin(b, link_b);
}

void note(std::vector<MirrorChange> *changes, MirrorChange change)
{
    if (changes != nullptr)
        changes->push_back(change);
}

uint64_t serial_of(const Mirror &mirror, int32_t ifindex)
{
    const LinkRecord *link = mirror_link(mirror, ifindex);
    return link != nullptr ? link->serial : 0;
}

// Whether a link's usable IPv4 addresses read otherwise on its new record:
// connman's records name a link by its hardware address.
bool ipv4_origins_differ(const Mirror &mirror, const LinkInfo &before, const LinkInfo &after)
{
    for (const AddressRecord *address : mirror_addresses(mirror, before.ifindex, AF_INET)) {
        if (address_origin(address->info, &before) != address_origin(address->info, &after))
            return true;
    }
    return false;
}

void apply_new_link(Mirror *mirror, LinkInfo info, std::vector<MirrorChange> *changes)
{
    auto it = mirror->links.find(info.ifindex);
    if (it == mirror->links.end()) {
        LinkRecord record{std::move(info), next_serial++};
        note(changes, {MirrorChange::What::LINK_ADDED, record.info.ifindex, record.serial});
        mirror->links.emplace(record.info.ifindex, std::move(record));
        return;
    }
    LinkRecord &record = it->second;
    mirror_link_changes(record.info, info, record.serial, changes);
    // The addresses read otherwise only through connman's records, which
    // name a link by its hardware address (the diff sees this in the
    // addresses themselves).
    if (record.info.address != info.address && ipv4_origins_differ(*mirror, record.info, info))
        note(changes, {MirrorChange::What::ADDRESSES, record.info.ifindex, record.serial, AF_INET});
    record.info = std::move(info);
}

void apply_ipv6_link(Mirror *mirror, int32_t ifindex, KernelIpv6 ipv6, std::vector<MirrorChange> *changes)
{
    auto it = mirror->links.find(ifindex);
    if (it == mirror->links.end() || ipv6 == KernelIpv6::NOT_GIVEN)
        return;
    LinkInfo updated = it->second.info;
    updated.ipv6 = ipv6;
    mirror_link_changes(it->second.info, updated, it->second.serial, changes);
    it->second.info = std::move(updated);
}

void apply_del_link(Mirror *mirror, int32_t ifindex, std::vector<MirrorChange> *changes)
{
    auto it = mirror->links.find(ifindex);
    uint64_t serial = it != mirror->links.end() ? it->second.serial : 0;
    // The kernel's own address deletions may come before or after; the link's
    // addresses go with it either way, even those of a link this mirror never
    // held (a fresh mirror takes notifications before its dump's replies).
    bool usable[2] = {false, false};
    for (auto a = mirror->addresses.lower_bound(AddressKey{ifindex, 0, {}, 0, {}});
         a != mirror->addresses.end() && a->first.ifindex == ifindex;) {
        if (address_is_usable(a->second.info))
            usable[a->first.family == AF_INET6] = true;
        a = mirror->addresses.erase(a);
    }
    if (it == mirror->links.end())
        return;
    if (usable[0])
        note(changes, {MirrorChange::What::ADDRESSES, ifindex, serial, AF_INET});
    if (usable[1])
        note(changes, {MirrorChange::What::ADDRESSES, ifindex, serial, AF_INET6});
    mirror->links.erase(it);
    mirror->epoch.advance();
    note(changes, {MirrorChange::What::LINK_REMOVED, ifindex, serial});
}

void apply_new_address(Mirror *mirror, AddressInfo info, std::vector<MirrorChange> *changes)
{
    // The kernel announces a link before any of its addresses. An address of
    // a link the mirror does not hold is one a fresh mirror read before its
    // dump's link replies: the address dump, which follows, has it if it
    // still exists; kept, it could outlive its link (a deletion read before
    // the link reply) and pass to the next link given that index.
    if (mirror->links.find(info.ifindex) == mirror->links.end())
        return;
    AddressKey key = key_of(info);
    MirrorChange change{MirrorChange::What::ADDRESSES, info.ifindex, serial_of(*mirror, info.ifindex),
                        info.family};
    auto it = mirror->addresses.find(key);
    if (it == mirror->addresses.end()) {
        if (address_is_usable(info))
            note(changes, change);
    } else if (const LinkInfo *link = link_info(*mirror, info.ifindex);
               !reported_same(it->second.info, link, info, link)) {
        note(changes, change);
    }
    mirror->addresses[key] = AddressRecord{std::move(info), g_get_monotonic_time()};
}

void apply_del_address(Mirror *mirror, const AddressInfo &info, std::vector<MirrorChange> *changes)
{
    auto it = mirror->addresses.find(key_of(info));
    if (it == mirror->addresses.end())
        return;
    if (address_is_usable(it->second.info))
        note(changes,
             {MirrorChange::What::ADDRESSES, info.ifindex, serial_of(*mirror, info.ifindex), info.family});
    mirror->addresses.erase(it);
}

// The usable addresses of every link and family, for the diff.
std::map<std::pair<int32_t, int>, std::vector<std::pair<AddressKey, const AddressInfo *>>>
usable_by_link(const Mirror &mirror)
{
    std::map<std::pair<int32_t, int>, std::vector<std::pair<AddressKey, const AddressInfo *>>> out;
    for (const auto &[key, record] : mirror.addresses) {
        if (address_is_usable(record.info))
            out[{key.ifindex, key.family}].emplace_back(key, &record.info);
    }
    return out;
}

bool same_addresses(const std::vector<std::pair<AddressKey, const AddressInfo *>> &a, const LinkInfo *link_a,
                    const std::vector<std::pair<AddressKey, const AddressInfo *>> &b, const LinkInfo *link_b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].first != b[i].first || !reported_same(*a[i].second, link_a, *b[i].second, link_b))
            return false;
    }
    return true;
}

} // namespace

void mirror_apply(Mirror *mirror, const nlmsghdr *nlh, std::vector<MirrorChange> *changes)
{
    LinkInfo link;
    AddressInfo address;
    int32_t ifindex = 0;
    KernelIpv6 ipv6 = KernelIpv6::NOT_GIVEN;
    switch (message_kind(nlh)) {
    case MessageKind::NEW_LINK:
        if (parse_link_message(nlh, &link))
            apply_new_link(mirror, std::move(link), changes);
        break;
    case MessageKind::DEL_LINK:
        if (parse_link_message(nlh, &link))
            apply_del_link(mirror, link.ifindex, changes);
        break;
    case MessageKind::IPV6_LINK:
        if (parse_ipv6_link_message(nlh, &ifindex, &ipv6))
            apply_ipv6_link(mirror, ifindex, ipv6, changes);
        break;
    case MessageKind::NEW_ADDRESS:
        if (parse_address_message(nlh, &address))
            apply_new_address(mirror, std::move(address), changes);
        break;
    case MessageKind::DEL_ADDRESS:
        if (parse_address_message(nlh, &address))
            apply_del_address(mirror, address, changes);
        break;
    case MessageKind::IPV6_ROUTE:
    case MessageKind::OTHER:
        break;
    }
}

void mirror_diff(const Mirror &before, Mirror *after, std::vector<MirrorChange> *changes)
{
    after->epoch.advance(); // its serials are rewritten
    // The links of before that went, whether or not another took their index.
    std::set<int32_t> gone;
    for (auto &[ifindex, record] : after->links) {
        const LinkRecord *old = mirror_link(before, ifindex);
        if (old != nullptr && !mirror_same_link(old->info, record.info)) {
            gone.insert(ifindex);
            old = nullptr;
        }
        if (old == nullptr) {
            note(changes, {MirrorChange::What::LINK_ADDED, ifindex, record.serial});
            continue;
        }
        record.serial = old->serial;
        mirror_link_changes(old->info, record.info, record.serial, changes);
    }
    for (const auto &[ifindex, record] : before.links) {
        if (mirror_link(*after, ifindex) == nullptr)
            gone.insert(ifindex);
    }

    auto old_usable = usable_by_link(before);
    auto new_usable = usable_by_link(*after);
    static const std::vector<std::pair<AddressKey, const AddressInfo *>> none;
    std::set<std::pair<int32_t, int>> groups;
    for (const auto &[group, list] : old_usable)
        groups.insert(group);
    for (const auto &[group, list] : new_usable)
        groups.insert(group);
    for (const auto &group : groups) {
        auto o = old_usable.find(group);
        auto n = new_usable.find(group);
        bool had = o != old_usable.end(), has = n != new_usable.end();
        if (gone.contains(group.first)) {
            // The old link lost its addresses; a new one in its place has its own.
            if (had)
                note(changes, {MirrorChange::What::ADDRESSES, group.first, serial_of(before, group.first),
                               group.second});
            if (has)
                note(changes, {MirrorChange::What::ADDRESSES, group.first, serial_of(*after, group.first),
                               group.second});
            continue;
        }
        if (same_addresses(had ? o->second : none, link_info(before, group.first), has ? n->second : none,
                           link_info(*after, group.first)))
            continue;
        uint64_t serial = serial_of(*after, group.first);
        if (serial == 0)
            serial = serial_of(before, group.first);
        note(changes, {MirrorChange::What::ADDRESSES, group.first, serial, group.second});
    }

    for (int32_t ifindex : gone)
        note(changes, {MirrorChange::What::LINK_REMOVED, ifindex, serial_of(before, ifindex)});
}

void mirror_link_changes(const LinkInfo &before, const LinkInfo &after, uint64_t serial,
                         std::vector<MirrorChange> *changes)
{
    int32_t ifindex = after.ifindex;
    if (before.flags != after.flags || before.master != after.master)
        note(changes, {MirrorChange::What::LINK_STATE, ifindex, serial});
    if (before.name != after.name)
        note(changes, {MirrorChange::What::LINK_RENAMED, ifindex, serial, 0, before.name});
    if (before.ipv6 != after.ipv6)
        note(changes, {MirrorChange::What::IPV6_SWITCH, ifindex, serial});
}

bool mirror_same_link(const LinkInfo &before, const LinkInfo &after)
{
    return before.kind == after.kind && before.hardware == after.hardware &&
           after.carrier_changes >= before.carrier_changes;
}

bool mirror_has_addresses(const Mirror &mirror, int32_t ifindex, int family)
{
    auto it = mirror.addresses.lower_bound(AddressKey{ifindex, family, {}, 0, {}});
    return it != mirror.addresses.end() && it->first.ifindex == ifindex && it->first.family == family;
}

std::vector<const AddressRecord *> mirror_addresses(const Mirror &mirror, int32_t ifindex, int family)
{
    // Keys order by link and family first: the link's addresses of one family are adjacent.
    std::vector<const AddressRecord *> out;
    for (auto it = mirror.addresses.lower_bound(AddressKey{ifindex, family, {}, 0, {}});
         it != mirror.addresses.end() && it->first.ifindex == ifindex && it->first.family == family; ++it) {
        if (address_is_usable(it->second.info))
            out.push_back(&it->second);
    }
    return out;
}

uint64_t mirror_next_epoch(void)
{
    return next_epoch++;
}

const LinkRecord *mirror_link(const Mirror &mirror, int32_t ifindex)
{
    auto it = mirror.links.find(ifindex);
    return it != mirror.links.end() ? &it->second : nullptr;
}
