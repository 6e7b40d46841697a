// SPDX-License-Identifier: MIT
// The netlink message path into the mirror: the input is one datagram of
// rtnetlink messages as the socket hands it to the service. It is applied
// twice, to an empty mirror and then again to the result, so that updates
// and deletions of links and addresses the mirror already holds are reached.
// Oracles: the sanitizers; the mirror's own invariants; and every difference
// between the mirror before and after the second pass (as the resync diff
// finds it) was also told by the changes the messages produced on the way,
// since those are the only notifications the service sends.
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

void check_told(const std::vector<MirrorChange> &difference, const std::vector<MirrorChange> &changes)
{
    using What = MirrorChange::What;
    for (const MirrorChange &d : difference) {
        bool recreated = told(changes, What::LINK_REMOVED, d.ifindex) && told(changes, What::LINK_ADDED, d.ifindex);
        bool ok = false;
        switch (d.what) {
        case What::LINK_ADDED:
        case What::LINK_REMOVED:
            ok = told(changes, d.what, d.ifindex);
            break;
        case What::LINK_STATE:
        case What::LINK_RENAMED:
            ok = told(changes, d.what, d.ifindex) || recreated;
            break;
        case What::ADDRESSES:
            ok = told(changes, d.what, d.ifindex, d.family);
            break;
        }
        FUZZ_CHECK(ok, "the mirror changed by %s but the messages never told it", change_text(d).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Datagram datagram(data, size);

    Mirror mirror;
    std::vector<MirrorChange> first;
    mirror_apply_datagram(&mirror, datagram.bytes.get(), datagram.length, &first);
    check_mirror(mirror);
    {
        Mirror built = mirror;
        std::vector<MirrorChange> difference;
        mirror_diff(Mirror{}, &built, &difference);
        check_told(difference, first);
    }

    const Mirror before = mirror;
    std::vector<MirrorChange> second;
    mirror_apply_datagram(&mirror, datagram.bytes.get(), datagram.length, &second);
    check_mirror(mirror);

    Mirror after = mirror;
    std::vector<MirrorChange> difference;
    mirror_diff(before, &after, &difference);
    check_told(difference, second);
    return 0;
}
