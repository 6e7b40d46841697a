// SPDX-License-Identifier: MIT
// The mirror diff that a resync notifies: two mirrors built from the input
// (two datagrams, the first one's length in the first two bytes, little
// endian), diffed, and the changes compared with a recomputation from what
// the service reads out of either mirror: links added, removed (also one
// that another link replaced under its index, by mirror_same_link), changed
// as mirror_link_changes says; one ADDRESSES change per link
// and family whose usable addresses read differently, or had any when the
// link went. Also: each change comes once, the serials of links kept are
// carried over, and the order is the one message-by-message application
// would give (a link is added before its addresses are told, removed after).
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "address_origin.h"
#include "fuzz_check.h"
#include "mirror_check.h"

namespace {

using What = MirrorChange::What;

Mirror build(const uint8_t *data, size_t size)
{
    Datagram datagram(data, size);
    Mirror mirror;
    apply_datagram(&mirror, datagram, nullptr);
    return mirror;
}

uint64_t serial_in(const Mirror &mirror, int32_t ifindex)
{
    const LinkRecord *link = mirror_link(mirror, ifindex);
    return link != nullptr ? link->serial : 0;
}

std::vector<MirrorChange> recompute(const Mirror &before, const Mirror &untouched)
{
    std::vector<MirrorChange> out;
    std::set<int32_t> ifindexes;
    for (const auto &[ifindex, link] : before.links)
        ifindexes.insert(ifindex);
    for (const auto &[ifindex, link] : untouched.links)
        ifindexes.insert(ifindex);
    for (const auto &[key, record] : before.addresses)
        ifindexes.insert(key.ifindex);
    for (const auto &[key, record] : untouched.addresses)
        ifindexes.insert(key.ifindex);

    for (int32_t ifindex : ifindexes) {
        const LinkRecord *old_link = mirror_link(before, ifindex);
        const LinkRecord *new_link = mirror_link(untouched, ifindex);
        uint64_t old_serial = serial_in(before, ifindex), new_serial = serial_in(untouched, ifindex);
        // The old link is gone when it is missing from the new mirror or another link took its index.
        bool gone =
            old_link != nullptr && (new_link == nullptr || !mirror_same_link(old_link->info, new_link->info));
        bool added = new_link != nullptr && (old_link == nullptr || gone);
        if (added)
            out.push_back({What::LINK_ADDED, ifindex, new_serial});
        if (gone)
            out.push_back({What::LINK_REMOVED, ifindex, old_serial});
        // What changed about a link kept is the one rule the service applies to messages too.
        if (old_link != nullptr && !gone)
            mirror_link_changes(old_link->info, new_link->info, old_serial, &out);
        for (int family : {AF_INET, AF_INET6}) {
            Reported had = reported(before, ifindex, family), has = reported(untouched, ifindex, family);
            if (gone) {
                // The old link's addresses went with it; whatever is there now is the new one's.
                if (!had.empty())
                    out.push_back({What::ADDRESSES, ifindex, old_serial, family});
                if (!has.empty())
                    out.push_back({What::ADDRESSES, ifindex, new_serial, family});
            } else if (had != has) {
                uint64_t serial = old_link != nullptr ? old_serial : new_serial;
                out.push_back({What::ADDRESSES, ifindex, serial, family});
            }
        }
    }
    return out;
}

auto order_key(const MirrorChange &c)
{
    return std::make_tuple(static_cast<int>(c.what), c.ifindex, c.serial, c.family);
}

void check_order(const std::vector<MirrorChange> &changes, const Mirror &before, const Mirror &after)
{
    for (size_t i = 0; i < changes.size(); i++) {
        const MirrorChange &c = changes[i];
        if (c.what != What::ADDRESSES)
            continue;
        auto same_link = [&](What what) {
            return [&, what](const MirrorChange &o) { return o.what == what && o.ifindex == c.ifindex; };
        };
        if (replaced(before, after, c.ifindex))
            continue;
        if (mirror_link(before, c.ifindex) == nullptr && mirror_link(after, c.ifindex) != nullptr)
            FUZZ_CHECK(std::any_of(changes.begin(), changes.begin() + i, same_link(What::LINK_ADDED)),
                       "%s before the link was added", change_text(c).c_str());
        if (mirror_link(before, c.ifindex) != nullptr && mirror_link(after, c.ifindex) == nullptr)
            FUZZ_CHECK(std::any_of(changes.begin() + i, changes.end(), same_link(What::LINK_REMOVED)),
                       "%s after the link was removed", change_text(c).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return -1;
    size_t first = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
    const Mirror before = build(data + 2, first);
    Mirror after = build(data + 2 + first, size - 2 - first);
    const Mirror untouched = after;

    std::vector<MirrorChange> changes;
    mirror_diff(before, &after, &changes);
    check_mirror(after);

    FUZZ_CHECK(after.links.size() == untouched.links.size() &&
                   after.addresses.size() == untouched.addresses.size(),
               "the diff changed what the new mirror holds");
    for (const auto &[ifindex, link] : after.links) {
        const LinkRecord *old = mirror_link(before, ifindex);
        bool same = old != nullptr && mirror_same_link(old->info, link.info);
        uint64_t expected = same ? old->serial : untouched.links.at(ifindex).serial;
        FUZZ_CHECK(link.serial == expected, "link %d has serial %llu after the diff, not %llu", ifindex,
                   static_cast<unsigned long long>(link.serial), static_cast<unsigned long long>(expected));
    }

    std::vector<MirrorChange> expected = recompute(before, untouched);
    auto sorted = [](std::vector<MirrorChange> v) {
        std::sort(v.begin(), v.end(),
                  [](const auto &a, const auto &b) { return order_key(a) < order_key(b); });
        return v;
    };
    std::vector<MirrorChange> got = sorted(changes);
    FUZZ_CHECK(std::adjacent_find(got.begin(), got.end()) == got.end(), "a change told twice");
    std::vector<MirrorChange> want = sorted(expected);
    for (const MirrorChange &c : want)
        FUZZ_CHECK(std::find(got.begin(), got.end(), c) != got.end(), "the diff misses %s",
                   change_text(c).c_str());
    for (const MirrorChange &c : got)
        FUZZ_CHECK(std::find(want.begin(), want.end(), c) != want.end(),
                   "the diff tells %s, which did not happen", change_text(c).c_str());
    check_order(changes, before, after);
    return 0;
}
