// SPDX-License-Identifier: MIT
// Origins by prefix, IFA_PROTO, flags and lifetime, and connman's record of
// its lease; usability by the DAD flags.
#include "address_origin.h"

#include <linux/if_addr.h>
#include <sys/socket.h>

#include "connman_records.h"
#include "netd/netd_values.h"

namespace {

bool is_link_local(const AddressInfo &address)
{
    if (address.family == AF_INET)
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

} // namespace

int32_t address_origin(const AddressInfo &address, const LinkInfo *link)
{
    // The kernel marks its link-local addresses permanent: the prefix decides.
    if (is_link_local(address))
        return NETD_ORIGIN_LINK_LOCAL;
    if (address.family == AF_INET6) {
        // The kernel's SLAAC marks its addresses with IFA_PROTO (5.18 on).
        if (address.proto == IFAPROT_KERNEL_RA)
            return NETD_ORIGIN_SLAAC;
        // Privacy addresses come with no IFA_PROTO; IFA_F_MANAGETEMPADDR asks
        // the kernel to derive them from a SLAAC address. Both mark SLAAC,
        // whoever added the address: systemd-networkd and NetworkManager do
        // SLAAC in user space and set no IFA_PROTO.
        if (address.flags & (IFA_F_TEMPORARY | IFA_F_MANAGETEMPADDR))
            return NETD_ORIGIN_SLAAC;
        // Of the addresses that expire, a DHCPv6 lease is one address, /128,
        // from dhclient, systemd-networkd and NetworkManager alike; SLAAC
        // forms its addresses in an on-link prefix, shorter than /128. This
        // also covers the kernel's SLAAC before 5.18, which sent no IFA_PROTO.
        if (address.valid_lifetime != LIFETIME_FOREVER)
            return address.prefix_length == 128 ? NETD_ORIGIN_DHCP : NETD_ORIGIN_SLAAC;
        return NETD_ORIGIN_STATIC;
    }
    if (address.valid_lifetime != LIFETIME_FOREVER)
        return NETD_ORIGIN_DHCP;
    // connman keeps its lease's timers itself and installs the address
    // without a lifetime, as an administrator adds one by hand: only its
    // record of the service on the link tells the two apart.
    if (link != nullptr && connman_lease_recorded(*link, address))
        return NETD_ORIGIN_DHCP;
    return NETD_ORIGIN_STATIC;
}

bool address_is_usable(const AddressInfo &address)
{
    if (address.family != AF_INET6)
        return true;
    if (address.flags & IFA_F_DADFAILED)
        return false;
    // An optimistic address (RFC 4429) carries IFA_F_TENTATIVE while DAD runs,
    // yet the kernel already uses it and announces it as usable.
    return !(address.flags & IFA_F_TENTATIVE) || (address.flags & IFA_F_OPTIMISTIC);
}
