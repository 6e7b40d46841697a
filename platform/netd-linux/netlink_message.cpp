// SPDX-License-Identifier: MIT
// Decoding of RTM_NEWLINK/RTM_DELLINK and RTM_NEWADDR/RTM_DELADDR with libmnl.
#include "netlink_message.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

struct AttrTable {
    const nlattr *tb[64] = {};
    int max;
};

// Collects the attributes in [begin, begin + length). Unlike mnl_attr_parse,
// which stops quietly at an attribute that runs past the end, a message whose
// attributes do not fill it exactly is refused. Every attribute taken lies
// inside the bytes given: lengths are compared unsigned.
bool collect(const void *begin, size_t length, AttrTable *table)
{
    auto *at = static_cast<const char *>(begin);
    size_t remaining = length;
    while (remaining >= sizeof(nlattr)) {
        auto *attr = reinterpret_cast<const nlattr *>(at);
        if (attr->nla_len < sizeof(nlattr) || attr->nla_len > remaining)
            return false;
        int type = mnl_attr_get_type(attr);
        if (type <= table->max && type < 64)
            table->tb[type] = attr;
        // The last attribute may go without its padding.
        size_t step = std::min<size_t>(MNL_ALIGN(attr->nla_len), remaining);
        at += step;
        remaining -= step;
    }
    return remaining == 0;
}

bool collect_nest(const nlattr *nest, AttrTable *table)
{
    return collect(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), table);
}

bool collect_message(const nlmsghdr *nlh, size_t header, AttrTable *table)
{
    size_t offset = MNL_NLMSG_HDRLEN + MNL_ALIGN(header);
    if (nlh->nlmsg_len < offset)
        return false;
    return collect(mnl_nlmsg_get_payload_offset(nlh, header), nlh->nlmsg_len - offset, table);
}

bool string_attr(const nlattr *attr, std::string *out)
{
    if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0)
        return false;
    *out = mnl_attr_get_str(attr);
    return true;
}

// disable_ipv6 from the attributes of an IPv6 nest (IFLA_AF_SPEC's AF_INET6,
// or IFLA_PROTINFO of an AF_INET6 link message): IFLA_INET6_CONF is the
// array of the link's IPv6 sysctls, 32 bits each, indexed by DEVCONF_*.
bool ipv6_switch(const nlattr *nest, KernelIpv6 *out)
{
    AttrTable inet6{.max = IFLA_INET6_MAX};
    if (!collect_nest(nest, &inet6))
        return false;
    *out = KernelIpv6::NOT_GIVEN;
    const nlattr *conf = inet6.tb[IFLA_INET6_CONF];
    if (conf == nullptr || mnl_attr_get_payload_len(conf) < (DEVCONF_DISABLE_IPV6 + 1) * sizeof(int32_t))
        return true;
    int32_t disabled;
    memcpy(&disabled,
           static_cast<const char *>(mnl_attr_get_payload(conf)) + DEVCONF_DISABLE_IPV6 * sizeof(int32_t),
           sizeof(disabled));
    *out = disabled != 0 ? KernelIpv6::DISABLED : KernelIpv6::ENABLED;
    return true;
}

} // namespace

MessageKind message_kind(const nlmsghdr *nlh)
{
    switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg)))
            return MessageKind::OTHER;
        auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
        if (ifi->ifi_family == AF_INET6 && nlh->nlmsg_type == RTM_NEWLINK)
            return MessageKind::IPV6_LINK;
        if (ifi->ifi_family != AF_UNSPEC)
            return MessageKind::OTHER;
        return nlh->nlmsg_type == RTM_NEWLINK ? MessageKind::NEW_LINK : MessageKind::DEL_LINK;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg)))
            return MessageKind::OTHER;
        auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
        return rtm->rtm_family == AF_INET6 ? MessageKind::IPV6_ROUTE : MessageKind::OTHER;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg)))
            return MessageKind::OTHER;
        auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6)
            return MessageKind::OTHER;
        return nlh->nlmsg_type == RTM_NEWADDR ? MessageKind::NEW_ADDRESS : MessageKind::DEL_ADDRESS;
    }
    default:
        return MessageKind::OTHER;
    }
}

bool parse_link_message(const nlmsghdr *nlh, LinkInfo *out)
{
    MessageKind kind = message_kind(nlh);
    if (kind != MessageKind::NEW_LINK && kind != MessageKind::DEL_LINK)
        return false;
    auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    AttrTable attrs{.max = IFLA_MAX};
    if (!collect_message(nlh, sizeof(*ifi), &attrs))
        return false;

    LinkInfo link;
    link.ifindex = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    if (attrs.tb[IFLA_IFNAME] == nullptr || !string_attr(attrs.tb[IFLA_IFNAME], &link.name))
        return false;
    if (attrs.tb[IFLA_MASTER] != nullptr) {
        if (mnl_attr_validate(attrs.tb[IFLA_MASTER], MNL_TYPE_U32) < 0)
            return false;
        link.master = static_cast<int32_t>(mnl_attr_get_u32(attrs.tb[IFLA_MASTER]));
    }
    if (attrs.tb[IFLA_LINKINFO] != nullptr) {
        AttrTable info{.max = IFLA_INFO_MAX};
        if (!collect_nest(attrs.tb[IFLA_LINKINFO], &info))
            return false;
        if (info.tb[IFLA_INFO_KIND] != nullptr && !string_attr(info.tb[IFLA_INFO_KIND], &link.kind))
            return false;
        if (info.tb[IFLA_INFO_SLAVE_KIND] != nullptr &&
            !string_attr(info.tb[IFLA_INFO_SLAVE_KIND], &link.slave_kind))
            return false;
    }
    // The permanent address where the device has one: the current one may be
    // changed (NetworkManager randomises it), the permanent one never.
    if (const nlattr *hw =
            attrs.tb[IFLA_PERM_ADDRESS] != nullptr ? attrs.tb[IFLA_PERM_ADDRESS] : attrs.tb[IFLA_ADDRESS];
        hw != nullptr)
        link.hardware.assign(static_cast<const char *>(mnl_attr_get_payload(hw)),
                             mnl_attr_get_payload_len(hw));
    if (const nlattr *current = attrs.tb[IFLA_ADDRESS]; current != nullptr)
        link.address.assign(static_cast<const char *>(mnl_attr_get_payload(current)),
                            mnl_attr_get_payload_len(current));
    if (attrs.tb[IFLA_CARRIER_CHANGES] != nullptr) {
        if (mnl_attr_validate(attrs.tb[IFLA_CARRIER_CHANGES], MNL_TYPE_U32) < 0)
            return false;
        link.carrier_changes = mnl_attr_get_u32(attrs.tb[IFLA_CARRIER_CHANGES]);
    }
    // Every address family with per-link state has its nest in IFLA_AF_SPEC;
    // a link on which IPv6 has no state (no inet6 device: the kernel has no
    // IPv6, or the MTU is below 1280) has no AF_INET6 nest, so no IPv6.
    if (attrs.tb[IFLA_AF_SPEC] != nullptr) {
        AttrTable families{.max = AF_INET6};
        if (!collect_nest(attrs.tb[IFLA_AF_SPEC], &families))
            return false;
        link.ipv6 = KernelIpv6::DISABLED;
        if (families.tb[AF_INET6] != nullptr && !ipv6_switch(families.tb[AF_INET6], &link.ipv6))
            return false;
    }
    *out = std::move(link);
    return true;
}

bool parse_ipv6_link_message(const nlmsghdr *nlh, int32_t *ifindex, KernelIpv6 *ipv6)
{
    if (message_kind(nlh) != MessageKind::IPV6_LINK)
        return false;
    auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    AttrTable attrs{.max = IFLA_MAX};
    if (!collect_message(nlh, sizeof(*ifi), &attrs))
        return false;
    KernelIpv6 state = KernelIpv6::NOT_GIVEN;
    if (attrs.tb[IFLA_PROTINFO] != nullptr && !ipv6_switch(attrs.tb[IFLA_PROTINFO], &state))
        return false;
    *ifindex = ifi->ifi_index;
    *ipv6 = state;
    return true;
}

bool parse_address_message(const nlmsghdr *nlh, AddressInfo *out)
{
    MessageKind kind = message_kind(nlh);
    if (kind != MessageKind::NEW_ADDRESS && kind != MessageKind::DEL_ADDRESS)
        return false;
    auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    AttrTable attrs{.max = IFA_MAX};
    if (!collect_message(nlh, sizeof(*ifa), &attrs))
        return false;

    AddressInfo address;
    address.family = ifa->ifa_family;
    address.ifindex = static_cast<int32_t>(ifa->ifa_index);
    address.prefix_length = ifa->ifa_prefixlen;
    address.flags = ifa->ifa_flags;

    // IFA_LOCAL is the local side of a point-to-point address; elsewhere the
    // kernel sends IFA_ADDRESS alone (IPv6) or both with the same value (IPv4).
    const nlattr *addr = attrs.tb[IFA_LOCAL] != nullptr ? attrs.tb[IFA_LOCAL] : attrs.tb[IFA_ADDRESS];
    size_t width = address.family == AF_INET ? 4 : 16;
    if (addr == nullptr || mnl_attr_get_payload_len(addr) != width)
        return false;
    memcpy(address.bytes.data(), mnl_attr_get_payload(addr), width);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(address.family, address.bytes.data(), text, sizeof(text)) == nullptr)
        return false;
    address.text = text;
    // The kernel tells IPv4 addresses apart by their peer as well.
    if (address.family == AF_INET && attrs.tb[IFA_ADDRESS] != nullptr) {
        if (mnl_attr_get_payload_len(attrs.tb[IFA_ADDRESS]) != width)
            return false;
        memcpy(address.peer.data(), mnl_attr_get_payload(attrs.tb[IFA_ADDRESS]), width);
    }

    // IFA_FLAGS carries the flags that do not fit the 8-bit field.
    if (attrs.tb[IFA_FLAGS] != nullptr) {
        if (mnl_attr_validate(attrs.tb[IFA_FLAGS], MNL_TYPE_U32) < 0)
            return false;
        address.flags = mnl_attr_get_u32(attrs.tb[IFA_FLAGS]);
    }
    if (attrs.tb[IFA_PROTO] != nullptr) {
        if (mnl_attr_validate(attrs.tb[IFA_PROTO], MNL_TYPE_U8) < 0)
            return false;
        address.proto = mnl_attr_get_u8(attrs.tb[IFA_PROTO]);
    }
    if (attrs.tb[IFA_CACHEINFO] != nullptr) {
        if (mnl_attr_validate2(attrs.tb[IFA_CACHEINFO], MNL_TYPE_UNSPEC, sizeof(ifa_cacheinfo)) < 0)
            return false;
        auto *info = static_cast<const ifa_cacheinfo *>(mnl_attr_get_payload(attrs.tb[IFA_CACHEINFO]));
        address.valid_lifetime = info->ifa_valid;
    }
    *out = std::move(address);
    return true;
}

bool parse_route_link(const nlmsghdr *nlh, int32_t *ifindex)
{
    if (message_kind(nlh) != MessageKind::IPV6_ROUTE)
        return false;
    AttrTable attrs{.max = RTA_MAX};
    if (!collect_message(nlh, sizeof(rtmsg), &attrs) || attrs.tb[RTA_OIF] == nullptr ||
        mnl_attr_validate(attrs.tb[RTA_OIF], MNL_TYPE_U32) < 0)
        return false;
    *ifindex = static_cast<int32_t>(mnl_attr_get_u32(attrs.tb[RTA_OIF]));
    return true;
}

bool message_fits(const nlmsghdr *nlh, size_t remaining)
{
    return remaining >= sizeof(nlmsghdr) && nlh->nlmsg_len >= sizeof(nlmsghdr) && nlh->nlmsg_len <= remaining;
}

const nlmsghdr *message_next(const nlmsghdr *nlh, size_t *remaining)
{
    // The last message may go without its padding.
    size_t step = std::min<size_t>(MNL_ALIGN(nlh->nlmsg_len), *remaining);
    *remaining -= step;
    return reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const char *>(nlh) + step);
}
