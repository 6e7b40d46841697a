// SPDX-License-Identifier: MIT
// Origins by prefix, IFA_PROTO and lifetime; usability by the DAD flags.
#include "address_origin.h"

#include <linux/if_addr.h>
#include <sys/socket.h>

namespace {

bool is_link_local(const AddressInfo &address)
{
    if (address.family == AF_INET)
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

} // namespace

int32_t address_origin(const AddressInfo &address)
{
    // The kernel marks its link-local addresses permanent: the prefix decides.
    if (is_link_local(address))
        return ORIGIN_LINK_LOCAL;
    // Kernels before 5.18 send no IFA_PROTO; their SLAAC addresses then fall
    // through to the lifetime rule below.
    if (address.family == AF_INET6 && address.proto == IFAPROT_KERNEL_RA)
        return ORIGIN_SLAAC;
    // Privacy addresses come with no IFA_PROTO, but only the kernel's SLAAC
    // makes them: userspace cannot set IFA_F_TEMPORARY.
    if (address.family == AF_INET6 && (address.flags & IFA_F_TEMPORARY))
        return ORIGIN_SLAAC;
    if (address.valid_lifetime != LIFETIME_FOREVER)
        return ORIGIN_LEASE;
    return ORIGIN_STATIC;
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
