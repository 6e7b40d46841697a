// SPDX-License-Identifier: MIT
// A kernel's rtnetlink side for the Linux service, in this process: links and
// addresses that a test changes, the notifications each change sends as the
// kernel sends them, dumps answered from the state as the reader reads them
// (flagged interrupted when the state changed meanwhile), a receive buffer
// whose overflow loses notifications and reports ENOBUFS, the IPv6 route group
// joined or not, and dump requests that go unanswered.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FakeLink {
    int32_t ifindex = 0;
    std::string name;
    uint32_t flags = 0; // IFF_*
    int32_t master = 0;
    std::string kind;
    std::array<uint8_t, 6> hardware{};
    uint32_t carrier_changes = 0;
    bool ipv6 = true; // disable_ipv6 0
};

struct FakeAddress {
    int32_t ifindex = 0;
    int family = AF_INET;
    std::array<uint8_t, 16> bytes{};
    uint8_t prefix_length = 0;
    uint32_t flags = 0; // IFA_F_*
    uint8_t proto = 0;  // IFA_PROTO, 0 for none
    uint32_t valid_lifetime = UINT32_MAX;
};

// An address from its text (inet_pton's forms).
FakeAddress fake_address(int32_t ifindex, const char *text, uint8_t prefix_length, uint32_t flags = 0,
                         uint32_t valid_lifetime = UINT32_MAX);

// The service's socket talks to this kernel from its next net_init on; the
// state starts empty, the receive buffer of this many bytes.
void fake_kernel_install(size_t receive_buffer);
void fake_kernel_uninstall(void);
void fake_kernel_set_receive_buffer(size_t bytes);
// A dump's datagram holds at most this many messages (SIZE_MAX: as many as fit).
void fake_kernel_set_dump_messages(size_t count);

// Each change sends what the kernel sends for it.
void fake_kernel_set_link(const FakeLink &link);
// The addresses' deletions come before the link's, as Linux sends them, or after.
void fake_kernel_delete_link(int32_t ifindex, bool addresses_first = true);
// Refused (false) for a link that does not exist, and an IPv6 address for
// one with IPv6 switched off.
bool fake_kernel_set_address(const FakeAddress &address);
void fake_kernel_delete_address(const FakeAddress &address);
// disable_ipv6: switched off, every IPv6 address of the link is deleted and
// only its routes tell the rest; switched on, an AF_INET6 link message.
void fake_kernel_set_ipv6(int32_t ifindex, bool enabled);

// The next `count` dump requests are never answered.
void fake_kernel_withhold_dumps(unsigned count);

const std::map<int32_t, FakeLink> &fake_kernel_links(void);
std::vector<FakeAddress> fake_kernel_addresses(void);
bool fake_kernel_route_group_joined(void);
// Nothing waits to be read and no dump is under way.
bool fake_kernel_idle(void);
unsigned fake_kernel_dumps_answered(void);
unsigned fake_kernel_overruns(void);
