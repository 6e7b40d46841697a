// SPDX-License-Identifier: MIT
// rtnetlink link and address messages decoded into plain values.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <string>

constexpr uint32_t LIFETIME_FOREVER = UINT32_MAX;

struct LinkInfo {
    int32_t ifindex = 0;
    std::string name;
    uint32_t flags = 0; // ifi_flags
    int32_t master = 0; // IFLA_MASTER, 0 when the link has none
    std::string kind;   // IFLA_INFO_KIND, empty when the link has none
};

struct AddressInfo {
    int family = 0; // AF_INET or AF_INET6
    int32_t ifindex = 0;
    std::array<uint8_t, 16> bytes{}; // the address, network order; IPv4 uses the first 4
    std::string text;                // inet_ntop form
    std::array<uint8_t, 4> peer{};   // IPv4: IFA_ADDRESS, the peer of a point-to-point address
    uint8_t prefix_length = 0;
    uint32_t flags = 0;                         // IFA_FLAGS when present, else ifa_flags
    uint8_t proto = 0;                          // IFA_PROTO, IFAPROT_UNSPEC when absent
    uint32_t valid_lifetime = LIFETIME_FOREVER; // IFA_CACHEINFO ifa_valid at the time of the message
};

enum class MessageKind { OTHER, NEW_LINK, DEL_LINK, NEW_ADDRESS, DEL_ADDRESS };

// What a message is about; OTHER for anything the mirror does not hold,
// including the AF_BRIDGE link messages that the bridge sends on the link group
// for its ports (their RTM_DELLINK means "left the bridge", not "deleted").
MessageKind message_kind(const nlmsghdr *nlh);

// Both return false when the message is malformed or of another kind.
bool parse_link_message(const nlmsghdr *nlh, LinkInfo *out);
bool parse_address_message(const nlmsghdr *nlh, AddressInfo *out);
