// SPDX-License-Identifier: MIT
// netd-linux-probe --capture: runs the commands it reads, and prints what the
// kernel sends to the service's groups as the captured messages of the
// netlink tests are written:
//     // link_up: RTM_NEWLINK vethd (2)
//     const char CAPTURED_2[] =
//         "e0050000100000000000...";
// through the service's own socket and reader, so that only what the service
// would apply is shown.
#include "probe_capture.h"

#include <arpa/inet.h>
#include <glib.h>
#include <linux/rtnetlink.h>
#include <poll.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "netlink_message.h"
#include "netlink_socket.h"

namespace {

// A command's messages are read until none came for this long.
constexpr int QUIET_MS = 300;
// Hex digits per line of a constant, as the test file writes them.
constexpr size_t DIGITS_PER_LINE = 100;

struct Capture {
    std::string label;
    unsigned count = 0;
};

const char *type_name(uint16_t type)
{
    switch (type) {
    case RTM_NEWLINK:
        return "RTM_NEWLINK";
    case RTM_DELLINK:
        return "RTM_DELLINK";
    case RTM_NEWADDR:
        return "RTM_NEWADDR";
    case RTM_DELADDR:
        return "RTM_DELADDR";
    default:
        return "message";
    }
}

// What the message is about, as the service decodes it.
std::string subject(const nlmsghdr *nlh)
{
    LinkInfo link;
    if (parse_link_message(nlh, &link))
        return link.name + " (" + std::to_string(link.ifindex) + ")";
    AddressInfo address;
    if (parse_address_message(nlh, &address)) {
        g_autofree char *flags = g_strdup_printf("0x%x", address.flags);
        return address.text + "/" + std::to_string(address.prefix_length) + " on " +
               std::to_string(address.ifindex) + ", flags " + flags;
    }
    int32_t ifindex = 0;
    KernelIpv6 ipv6 = KernelIpv6::NOT_GIVEN;
    if (parse_ipv6_link_message(nlh, &ifindex, &ipv6))
        return "IPv6 link information of " + std::to_string(ifindex);
    return "type " + std::to_string(nlh->nlmsg_type);
}

bool print_message(const nlmsghdr *nlh, void *data)
{
    auto *capture = static_cast<Capture *>(data);
    capture->count++;
    printf("// %s: %s %s\nconst char CAPTURED_%u[] =\n", capture->label.c_str(), type_name(nlh->nlmsg_type),
           subject(nlh).c_str(), capture->count);
    const auto *bytes = reinterpret_cast<const unsigned char *>(nlh);
    std::string hex;
    for (uint32_t i = 0; i < nlh->nlmsg_len; i++) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    for (size_t at = 0; at < hex.size(); at += DIGITS_PER_LINE) {
        bool last = at + DIGITS_PER_LINE >= hex.size();
        printf("    \"%s\"%s\n", hex.substr(at, DIGITS_PER_LINE).c_str(), last ? ";" : "");
    }
    fflush(stdout);
    return true;
}

void on_overrun(void *)
{
    fprintf(stderr, "netd-linux-probe: the receive buffer overran: messages were lost\n");
}

// Prints what the kernel sent until the socket has been quiet for QUIET_MS.
void drain(Capture *capture)
{
    const ReadHandler handler{print_message, on_overrun, capture};
    pollfd socket{.fd = netlink_fd(), .events = POLLIN, .revents = 0};
    while (poll(&socket, 1, QUIET_MS) == 1)
        netlink_read(SIZE_MAX, 0, handler);
}

} // namespace

int capture_messages(void)
{
    if (int err = netlink_open(); err != 0) {
        fprintf(stderr, "netd-linux-probe: cannot open the netlink socket (%d)\n", err);
        return 1;
    }
    Capture capture;
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        size_t space = line.find(' ');
        if (line.empty() || space == 0)
            continue;
        capture.label = line.substr(0, space);
        std::string command = space != std::string::npos ? line.substr(space + 1) : "true";
        const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        g_autoptr(GError) error = nullptr;
        int wait_status = 0;
        if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                          nullptr, nullptr, &wait_status, &error) ||
            !g_spawn_check_wait_status(wait_status, &error)) {
            fprintf(stderr, "netd-linux-probe: %s: %s\n", command.c_str(), error->message);
            status = 1;
        }
        drain(&capture);
    }
    netlink_close();
    return status;
}
