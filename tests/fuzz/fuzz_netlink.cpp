// SPDX-License-Identifier: MIT
// The netlink message path into the mirror: the input is one datagram of
// rtnetlink messages as the socket hands it to the service. It goes through
// the service's walk twice, into an empty mirror and then again into the
// result, so that updates and deletions of what the mirror holds are reached.
// Oracles: the sanitizers; the mirror's own invariants; and, message by
// message on the second pass, every difference the resync diff finds
// between the mirror before and after the message was also told by the
// changes the message produced, since those are the only notifications the
// service sends; the walk reaches the state of those single steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mirror_check.h"

namespace {

bool told(const std::vector<MirrorChange> &changes, MirrorChange::What what, int32_t ifindex, int family = 0)
{
    return std::any_of(changes.begin(), changes.end(), [&](const MirrorChange &c) {
        return c.what == what && c.ifindex == ifindex && c.family == family;
    });
}

// A link the diff takes for a new one in the old one's place (by its
// hardware address, kind, carrier count) is judged by the diff alone: a
// message that changes those is an update to the live path, and needs only
// to tell a difference in the addresses a reader sees.
void check_told(const std::vector<MirrorChange> &difference, const std::vector<MirrorChange> &changes,
                const Mirror &before, const Mirror &after)
{
    using What = MirrorChange::What;
    for (const MirrorChange &d : difference) {
        bool recreated =
            told(changes, What::LINK_REMOVED, d.ifindex) && told(changes, What::LINK_ADDED, d.ifindex);
        bool ok = false;
        switch (d.what) {
        case What::LINK_ADDED:
        case What::LINK_REMOVED:
            ok = told(changes, d.what, d.ifindex) || replaced(before, after, d.ifindex);
            break;
        case What::LINK_STATE:
        case What::LINK_RENAMED:
        case What::IPV6_SWITCH:
            ok = told(changes, d.what, d.ifindex) || recreated;
            break;
        case What::ADDRESSES:
            ok = told(changes, d.what, d.ifindex, d.family) ||
                 (replaced(before, after, d.ifindex) &&
                  reported(before, d.ifindex, d.family) == reported(after, d.ifindex, d.family));
            break;
        }
        FUZZ_CHECK(ok, "the mirror changed by %s but the messages never told it", change_text(d).c_str());
    }
}

// The messages of the datagram one by one, each applied on its own; the
// framing here only has to be safe, the service's walk is what pass one and
// two drive.
Mirror step_by_step(Mirror mirror, const Datagram &datagram)
{
    size_t offset = 0;
    while (datagram.length - offset >= sizeof(nlmsghdr)) {
        auto *nlh = reinterpret_cast<const nlmsghdr *>(datagram.bytes.get() + offset);
        if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > datagram.length - offset)
            break;
        Mirror before = mirror;
        std::vector<MirrorChange> changes;
        mirror_apply(&mirror, nlh, &changes);
        Mirror after = mirror;
        std::vector<MirrorChange> difference;
        mirror_diff(before, &after, &difference);
        check_told(difference, changes, before, mirror);
        offset += std::min<size_t>(NLMSG_ALIGN(nlh->nlmsg_len), datagram.length - offset);
    }
    return mirror;
}

// The same links and addresses; serials and receive times are the mirror's own.
bool same_content(const Mirror &a, const Mirror &b)
{
    auto same_link = [](const auto &x, const auto &y) {
        const LinkInfo &l = x.second.info, &m = y.second.info;
        return x.first == y.first && l.ifindex == m.ifindex && l.name == m.name && l.flags == m.flags &&
               l.master == m.master && l.kind == m.kind;
    };
    auto same_address = [](const auto &x, const auto &y) {
        const AddressInfo &p = x.second.info, &q = y.second.info;
        return x.first == y.first && p.text == q.text && p.flags == q.flags && p.proto == q.proto &&
               p.valid_lifetime == q.valid_lifetime;
    };
    return std::equal(a.links.begin(), a.links.end(), b.links.begin(), b.links.end(), same_link) &&
           std::equal(a.addresses.begin(), a.addresses.end(), b.addresses.begin(), b.addresses.end(),
                      same_address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Datagram datagram(data, size);

    Mirror mirror;
    std::vector<MirrorChange> first;
    apply_datagram(&mirror, datagram, &first);
    check_mirror(mirror);
    FUZZ_CHECK(same_content(mirror, step_by_step(Mirror{}, datagram)),
               "the walk over the datagram and its messages one by one differ");

    const Mirror stepped = step_by_step(mirror, datagram);
    std::vector<MirrorChange> second;
    apply_datagram(&mirror, datagram, &second);
    check_mirror(mirror);
    FUZZ_CHECK(same_content(mirror, stepped),
               "the walk over the datagram and its messages one by one differ");
    return 0;
}
