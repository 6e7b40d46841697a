// SPDX-License-Identifier: MIT
// The in-memory mirror of the kernel's links and addresses, and what changes.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "netlink_message.h"

struct LinkRecord {
    LinkInfo info;
    uint64_t serial = 0; // tells a link from a later one that reuses its ifindex
};

struct AddressKey {
    int32_t ifindex;
    int family;
    std::array<uint8_t, 16> bytes;
    uint8_t prefix_length;
    std::array<uint8_t, 4> peer; // IPv4 only; zero for IPv6
    auto operator<=>(const AddressKey &) const = default;
};

struct AddressRecord {
    AddressInfo info;
    int64_t received_us = 0; // g_get_monotonic_time() when the lifetime was read
};

// A value no link epoch has had yet.
uint64_t mirror_next_epoch(void);

// Changes whenever a link record of the mirror may have been freed or its
// serial rewritten, so that a record found under one value is still the same
// record while the value holds (records otherwise change in place). A copy or
// an assignment takes a new value: its records are other ones.
struct LinkEpoch {
    uint64_t value = mirror_next_epoch();
    LinkEpoch() = default;
    LinkEpoch(const LinkEpoch &) {}
    LinkEpoch &operator=(const LinkEpoch &)
    {
        advance();
        return *this;
    }
    void advance() { value = mirror_next_epoch(); }
};

struct Mirror {
    std::map<int32_t, LinkRecord> links;
    std::map<AddressKey, AddressRecord> addresses;
    LinkEpoch epoch;
};

struct MirrorChange {
    enum class What {
        LINK_ADDED,
        LINK_REMOVED,
        LINK_STATE, // flags (carrier among them) or master
        LINK_RENAMED,
        IPV6_SWITCH, // the kernel's disable_ipv6 of the link
        ADDRESSES,   // the usable addresses of one family
    };
    What what;
    int32_t ifindex;
    uint64_t serial;
    int family = 0;             // ADDRESSES only
    std::string renamed_from{}; // LINK_RENAMED only: the name before
    bool operator==(const MirrorChange &) const = default;
};

// Applies one kernel message; every change it makes is appended to changes
// when that is not null. Messages the mirror does not hold are ignored, and so
// is an address of a link that it does not hold: a link's addresses never
// outlive it, whichever order its deletion and theirs come in.
void mirror_apply(Mirror *mirror, const nlmsghdr *nlh, std::vector<MirrorChange> *changes);

// The changes that turn before into after, as if after had been reached
// message by message: links added, removed, changed; one ADDRESSES change per
// link and family whose usable addresses differ. Serials of links present in
// both are carried over into after. A link of after that has the index of one
// of before but is not the same link (mirror_same_link) is another link: the
// old one removed, the new one added with its own serial.
void mirror_diff(const Mirror &before, Mirror *after, std::vector<MirrorChange> *changes);

// What a reader of the service sees change between two records of one link,
// appended to changes (when not null) in this order: its state (flags, carrier
// among them, or master), its name, the kernel's IPv6 switch. The one rule for
// a message that updates a link and for the diff after a resync.
void mirror_link_changes(const LinkInfo &before, const LinkInfo &after, uint64_t serial,
                         std::vector<MirrorChange> *changes);

// Whether two records of one index, read before and after messages were lost,
// can be the same link. The kernel numbers no generation of a link, so a link
// deleted and made again with the same index is told by what a link keeps for
// its whole life: its kind and its hardware address (the permanent one when
// the device has one), and by its carrier-change count, which only grows.
bool mirror_same_link(const LinkInfo &before, const LinkInfo &after);

// Whether the link has any address of the family, usable or not.
bool mirror_has_addresses(const Mirror &mirror, int32_t ifindex, int family);

// The usable addresses of a link and family, in key order.
std::vector<const AddressRecord *> mirror_addresses(const Mirror &mirror, int32_t ifindex, int family);

const LinkRecord *mirror_link(const Mirror &mirror, int32_t ifindex);
