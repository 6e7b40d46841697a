// SPDX-License-Identifier: MIT
// Invariants of one mirror, checked against its own maps.
#include "mirror_check.h"

#include <sys/socket.h>

#include <set>
#include <utility>

#include "address_origin.h"
#include "fuzz_check.h"

// Helpers that drive a mirror with raw datagrams and then read it back. Applying a datagram
// changes the mirror and passes the caller's change list along to it, while the other functions
// only read: they render a change as text, list what a link reports, compare two mirrors, or check
// one mirror's maps against its lookup functions.
void apply_datagram(Mirror *mirror, const Datagram &datagram, std::vector<MirrorChange> *changes)
{
    size_t remaining = datagram.length;
    // message_next moves on and updates remaining together, so the two stay in step; the walk ends
    // at the first message that does not fit.
    for (auto *nlh = reinterpret_cast<const nlmsghdr *>(datagram.bytes.get()); message_fits(nlh, remaining);
         nlh = message_next(nlh, &remaining))
        mirror_apply(mirror, nlh, changes);
}

std::string change_text(const MirrorChange &change)
{
    // Indexed by the value of change.what, so the order must follow that enum and a new kind needs
    // its name here.
    static const char *const NAMES[] = {"LINK_ADDED",   "LINK_REMOVED", "LINK_STATE",
                                        "LINK_RENAMED", "IPV6_SWITCH",  "ADDRESSES"};
    return std::string(NAMES[static_cast<int>(change.what)]) + "(ifindex " + std::to_string(change.ifindex) +
           ", serial " + std::to_string(change.serial) + ", family " + std::to_string(change.family) + ")";
}

Reported reported(const Mirror &mirror, int32_t ifindex, int family)
{
    Reported out;
    const LinkRecord *link = mirror_link(mirror, ifindex);
    // Addresses can be held for an index without a link; the origin is then worked out with a null
    // link.
    for (const AddressRecord *r : mirror_addresses(mirror, ifindex, family))
        out.emplace_back(r->info.bytes, r->info.prefix_length, r->info.peer, r->info.flags,
                         address_origin(r->info, link != nullptr ? &link->info : nullptr));
    return out;
}

bool replaced(const Mirror &before, const Mirror &after, int32_t ifindex)
{
    const LinkRecord *old_link = mirror_link(before, ifindex);
    const LinkRecord *new_link = mirror_link(after, ifindex);
    // An index held by only one of the mirrors gives false: that is a plain addition or removal.
    return old_link != nullptr && new_link != nullptr && !mirror_same_link(old_link->info, new_link->info);
}

void check_mirror(const Mirror &mirror)
{
    std::set<uint64_t> serials;
    for (const auto &[ifindex, link] : mirror.links) {
        FUZZ_CHECK(link.info.ifindex == ifindex, "link %d filed under %d", link.info.ifindex, ifindex);
        FUZZ_CHECK(link.serial != 0, "link %d has no serial", ifindex);
        FUZZ_CHECK(serials.insert(link.serial).second, "serial %llu on two links",
                   static_cast<unsigned long long>(link.serial));
        // Compares pointers: an equal copy would not pass.
        FUZZ_CHECK(mirror_link(mirror, ifindex) == &link, "mirror_link(%d) finds another record", ifindex);
    }
    std::set<std::pair<int32_t, int>> groups;
    for (const auto &[key, record] : mirror.addresses) {
        const AddressInfo &a = record.info;
        FUZZ_CHECK(key.ifindex == a.ifindex && key.family == a.family && key.bytes == a.bytes &&
                       key.prefix_length == a.prefix_length && key.peer == a.peer,
                   "address %s of link %d filed under another key", a.text.c_str(), a.ifindex);
        FUZZ_CHECK(a.family == AF_INET || a.family == AF_INET6, "address of family %d", a.family);
        // Unusable addresses count too, so a group may expect an empty list.
        groups.emplace(key.ifindex, key.family);
    }
    for (const auto &[ifindex, family] : groups) {
        std::vector<const AddressRecord *> expected;
        for (const auto &[key, record] : mirror.addresses) {
            if (key.ifindex == ifindex && key.family == family && address_is_usable(record.info))
                expected.push_back(&record);
        }
        // Compares pointers in sequence, so a missing, extra, repeated or misplaced record fails.
        FUZZ_CHECK(mirror_addresses(mirror, ifindex, family) == expected,
                   "mirror_addresses(%d, %d) is not the usable addresses in key order", ifindex, family);
    }
}
