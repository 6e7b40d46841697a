// SPDX-License-Identifier: MIT
// Layout of the service's address entries: the offsets the device's 32-bit ABI fixes, and on
// every target the offsets the C layout rule gives for the declared fields.
#include "../../src/netd/netd.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

constexpr size_t POINTER = sizeof(void *);

// C places each field at the first offset past the previous one that is a multiple of the
// field's alignment; every field of these entries is aligned to its own width.
size_t align_up(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

size_t natural_offset(const std::vector<size_t> &widths, size_t index)
{
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i)
        offset = align_up(offset, widths[i]) + widths[i];
    return align_up(offset, widths[index]);
}

const std::vector<size_t> IPV4_ADDRESS = {POINTER, 4, 4, 4};
const std::vector<size_t> IPV4_CONFIG = {POINTER, 4};
const std::vector<size_t> IPV6_ADDRESS = {POINTER, 4, 4};

struct Field {
    const char *name;
    size_t actual;
    const std::vector<size_t> *widths;
    size_t index;
};

TEST(AbiTest, FieldsSitWhereTheLayoutRulePutsThem)
{
    const Field fields[] = {
        {"ipv4 address", offsetof(net_ipv4_address_t, address), &IPV4_ADDRESS, 0},
        {"ipv4 prefix_length", offsetof(net_ipv4_address_t, prefix_length), &IPV4_ADDRESS, 1},
        {"ipv4 valid_lifetime", offsetof(net_ipv4_address_t, valid_lifetime), &IPV4_ADDRESS, 2},
        {"ipv4 origin", offsetof(net_ipv4_address_t, origin), &IPV4_ADDRESS, 3},
        {"ipv4 config address", offsetof(net_ipv4_config_t, address), &IPV4_CONFIG, 0},
        {"ipv4 config prefix_length", offsetof(net_ipv4_config_t, prefix_length), &IPV4_CONFIG, 1},
        {"ipv6 address", offsetof(net_ipv6_address_t, address), &IPV6_ADDRESS, 0},
        {"ipv6 prefix_length", offsetof(net_ipv6_address_t, prefix_length), &IPV6_ADDRESS, 1},
        {"ipv6 origin", offsetof(net_ipv6_address_t, origin), &IPV6_ADDRESS, 2},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.actual, natural_offset(*f.widths, f.index)) << f.name << ", pointers of " << POINTER;
}

// The offsets the system reads on the device.
TEST(AbiTest, DeviceOffsetsWithFourBytePointers)
{
    if (POINTER != 4)
        GTEST_SKIP() << "pointers are " << POINTER << " bytes here; the armhf build checks these";

    const struct {
        const char *name;
        size_t actual;
        size_t expected;
    } fields[] = {
        {"ipv4 address", offsetof(net_ipv4_address_t, address), 0},
        {"ipv4 origin", offsetof(net_ipv4_address_t, origin), 12},
        {"ipv4 config address", offsetof(net_ipv4_config_t, address), 0},
        {"ipv6 address", offsetof(net_ipv6_address_t, address), 0},
        {"ipv6 origin", offsetof(net_ipv6_address_t, origin), 8},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.actual, f.expected) << f.name;
}

#if defined(__arm__)
// The armhf build must be the device's ABI, or the offsets above prove nothing for it.
TEST(AbiTest, ArmBuildHasTheDeviceAbi)
{
    EXPECT_EQ(POINTER, 4u);
#if !defined(__ARM_PCS_VFP)
    ADD_FAILURE() << "built for the soft-float calling convention, the device uses hard-float";
#endif
}
#endif

} // namespace
