// SPDX-License-Identifier: MIT
// rtnetlink link and address messages decoded into plain values.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t LIFETIME_FOREVER = UINT32_MAX;

// The kernel's IPv6 switch of a link (disable_ipv6), as its link messages give it.
enum class KernelIpv6 {
    NOT_GIVEN, // the message says nothing of IPv6: ask /proc
    ENABLED,
    DISABLED, // disable_ipv6 1, or no IPv6 on the link at all
};

struct LinkInfo {
    int32_t ifindex = 0;
    std::string name;
    uint32_t flags = 0;           // ifi_flags
    int32_t master = 0;           // IFLA_MASTER, 0 when the link has none
    std::string kind;             // IFLA_INFO_KIND, empty when the link has none
    std::string slave_kind;       // IFLA_INFO_SLAVE_KIND: the master's kind, empty without a master
    std::string hardware;         // IFLA_PERM_ADDRESS when given, else IFLA_ADDRESS; raw bytes
    std::string address;          // IFLA_ADDRESS, the current hardware address; raw bytes
    uint32_t carrier_changes = 0; // IFLA_CARRIER_CHANGES, which only grows over a link's life
    KernelIpv6 ipv6 = KernelIpv6::NOT_GIVEN; // IFLA_AF_SPEC, AF_INET6, IFLA_INET6_CONF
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

enum class MessageKind { OTHER, NEW_LINK, DEL_LINK, IPV6_LINK, NEW_ADDRESS, DEL_ADDRESS, IPV6_ROUTE };

// What a message is about; OTHER for anything the mirror does not hold,
// including the AF_BRIDGE link messages that the bridge sends on the link group
// for its ports (their RTM_DELLINK means "left the bridge", not "deleted").
// IPV6_LINK: an AF_INET6 RTM_NEWLINK of the IPv6 link-info group, which the
// kernel sends when disable_ipv6 goes to 0 (and on router advertisements).
// IPV6_ROUTE: an IPv6 RTM_NEWROUTE or RTM_DELROUTE, of a group joined only
// for a while (receive.cpp).
MessageKind message_kind(const nlmsghdr *nlh);

// All return false when the message is malformed or of another kind.
bool parse_link_message(const nlmsghdr *nlh, LinkInfo *out);
bool parse_ipv6_link_message(const nlmsghdr *nlh, int32_t *ifindex, KernelIpv6 *ipv6);
bool parse_address_message(const nlmsghdr *nlh, AddressInfo *out);
// The link of an IPv6 route (RTA_OIF); false also for a route without one.
bool parse_route_link(const nlmsghdr *nlh, int32_t *ifindex);

// The walk over the messages of one datagram of `remaining` bytes:
//   for (nlh = buffer; message_fits(nlh, remaining); nlh = message_next(nlh, &remaining))
// Every message visited lies wholly inside the bytes received. (libmnl 1.0.4's
// mnl_nlmsg_ok compares nlmsg_len as a signed int, so 2^31 and more passes.)
bool message_fits(const nlmsghdr *nlh, size_t remaining);
const nlmsghdr *message_next(const nlmsghdr *nlh, size_t *remaining);
