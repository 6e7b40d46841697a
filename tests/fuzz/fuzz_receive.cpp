// SPDX-License-Identifier: MIT
// The Linux service's receive path (receive.cpp) through the main loop,
// against the fake kernel of tests/support: the input is a sequence of
// three-byte ops that change the kernel's links and addresses (each change
// sending what the kernel sends), switch IPv6 on and off, shrink the receive
// buffer so that notifications are lost, withhold dump requests, cut dumps
// into small datagrams, and run the loop a few steps. A client beside it uses the service as the tool does:
// it follows the active set, subscribes to each active device's events and
// reads the device afresh at each notification. The resync's delays are 0,
// so that a retry and a deadline come at the next iteration, in order.
// Then the kernel stops changing and the loop runs until nothing is left.
//
// Oracles, besides the sanitizers: the loop settles; the mirror holds the
// kernel's links (index, name, flags, master; the IPv6 switch of those up
// with carrier) and addresses (with their flags), no more; every active device of the kernel is one of
// the client's, none else; and for each, what the client read at the last
// notification (or when it took the device) is what it reads now, and that
// is the kernel's: carrier, IPv6 switch (with carrier), the usable addresses of both
// families (an IPv6 address counts unless tentative, optimistic ones aside,
// or DAD-failed). So no change went unnotified, overruns and all.
#include <arpa/inet.h>
#include <glib.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fake_kernel.h"
#include "fuzz_check.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "receive.h"
#include "service.h"

namespace {

constexpr size_t MAX_OPS = 120;
constexpr int SETTLE_ITERATIONS = 100000;

enum Op : uint8_t {
    SET_LINK,    // slot, bits: 0 up, 1 carrier, 2 renamed, 3 another hardware address, 4 master
    DELETE_LINK, // slot, bit 0: the link's deletion before its addresses'
    SET_ADDRESS, // slot, bits: 0-2 which address, 3-4 flags, 5 finite lifetime
    DELETE_ADDRESS,
    SET_IPV6, // slot, bit 0: on
    RUN,      // iterations: 1 + the third byte % 16
    BUFFER,   // the receive buffer: 256 << (the third byte % 8) bytes
    WITHHOLD, // the next dump request goes unanswered
    CHUNK,    // a dump's datagram holds 1 + the third byte % 4 messages
    OP_COUNT
};

int32_t ifindex_of(uint8_t slot)
{
    return 2 + slot % 4;
}

FakeAddress address_of(uint8_t slot, uint8_t bits)
{
    static const char *const IPV4[] = {"198.51.100.1", "198.51.100.2", "203.0.113.7", "169.254.3.4"};
    static const char *const IPV6[] = {"fe80::1", "2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::9"};
    static const uint32_t IPV6_FLAGS[] = {IFA_F_PERMANENT, IFA_F_TENTATIVE,
                                          IFA_F_TENTATIVE | IFA_F_OPTIMISTIC, IFA_F_DADFAILED};
    unsigned which = bits & 7;
    bool ipv6 = which >= 4;
    uint32_t flags = ipv6 ? IPV6_FLAGS[(bits >> 3) & 3] : IFA_F_PERMANENT;
    uint32_t lifetime = (bits & 0x20) ? 600 : UINT32_MAX;
    return fake_address(ifindex_of(slot), ipv6 ? IPV6[which - 4] : IPV4[which], ipv6 ? 64 : 24, flags,
                        lifetime);
}

FakeLink link_of(uint8_t slot, uint8_t bits)
{
    FakeLink link;
    link.ifindex = ifindex_of(slot);
    link.name = (bits & 4) ? "renamed" + std::to_string(link.ifindex) : "eth" + std::to_string(link.ifindex);
    link.flags = ((bits & 1) ? IFF_UP : 0) | ((bits & 2) ? IFF_LOWER_UP | IFF_RUNNING : 0);
    link.kind = "veth";
    link.hardware = {
        2, 0, 0, 0, static_cast<uint8_t>((bits & 8) ? 1 : 0), static_cast<uint8_t>(link.ifindex)};
    link.master = (bits & 0x10) && link.ifindex != 2 ? 2 : 0;
    auto it = fake_kernel_links().find(link.ifindex);
    if (it != fake_kernel_links().end()) {
        link.ipv6 = it->second.ipv6;
        link.carrier_changes =
            it->second.carrier_changes + ((it->second.flags ^ link.flags) & IFF_LOWER_UP ? 1 : 0);
    }
    return link;
}

// What a reader of the service sees of a device.
struct View {
    int32_t lower_state = -1;
    int32_t ipv6_enabled = -1;
    std::vector<std::tuple<std::string, uint32_t, int32_t>> ipv4, ipv6; // address, prefix, origin
    bool operator==(const View &) const = default;
};

View read_view(net_device_t device)
{
    View view;
    FUZZ_CHECK(net_device_get_lowerstate(device, &view.lower_state) == 0, "lower state read failed");
    FUZZ_CHECK(net_device_ipv6_is_enabled(device, &view.ipv6_enabled) == 0, "IPv6 switch read failed");
    net_ipv4_address_t **v4 = nullptr;
    FUZZ_CHECK(net_device_ipv4_get_addresses(device, &v4) == 0, "IPv4 read failed");
    for (auto **a = v4; *a != nullptr; a++)
        view.ipv4.emplace_back((*a)->address, (*a)->prefix_length, (*a)->origin);
    net_device_ipv4_address_array_free(v4);
    net_ipv6_address_t **v6 = nullptr;
    FUZZ_CHECK(net_device_ipv6_get_addresses(device, &v6) == 0, "IPv6 read failed");
    for (auto **a = v6; *a != nullptr; a++)
        view.ipv6.emplace_back((*a)->address, (*a)->prefix_length, (*a)->origin);
    net_device_ipv6_address_array_free(v6);
    std::sort(view.ipv4.begin(), view.ipv4.end());
    std::sort(view.ipv6.begin(), view.ipv6.end());
    return view;
}

// One active device as the client holds it.
struct Client {
    net_device_t device = nullptr;
    std::vector<std::pair<net_subscription_t, void (*)(net_subscription_t)>> subs;
    View seen;
};

std::vector<std::unique_ptr<Client>> clients;
net_subscription_t active_sub = nullptr;

void on_change(Client *client)
{
    client->seen = read_view(client->device);
}

int32_t ifindex(net_device_t device)
{
    int32_t index = 0;
    FUZZ_CHECK(net_device_get_ifindex(device, &index) == 0, "index read failed");
    return index;
}

void release(Client *client)
{
    for (auto &[sub, cancel] : client->subs)
        cancel(sub);
    net_device_free(client->device);
}

void on_active(int, void *)
{
    net_device_t *devices = nullptr;
    FUZZ_CHECK(net_device_switching_get_active_devices(&devices) == 0, "active devices read failed");
    std::vector<std::unique_ptr<Client>> kept;
    for (auto &client : clients) {
        int32_t index = ifindex(client->device);
        bool active = false;
        for (net_device_t *d = devices; index != 0 && *d != nullptr; d++)
            active = active || ifindex(*d) == index;
        if (active)
            kept.push_back(std::move(client));
        else
            release(client.get());
    }
    clients = std::move(kept);
    for (net_device_t *d = devices; *d != nullptr; d++) {
        int32_t index = ifindex(*d);
        bool known = std::any_of(clients.begin(), clients.end(),
                                 [&](const auto &c) { return ifindex(c->device) == index; });
        if (known) {
            net_device_free(*d);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->device = *d;
        Client *c = client.get();
        net_subscription_t sub = nullptr;
        auto address_event = [](net_device_t, int, void *data) { on_change(static_cast<Client *>(data)); };
        FUZZ_CHECK(net_device_event_subscribe(
                       *d, NETD_EVENT_NONE, [](int, void *data) { on_change(static_cast<Client *>(data)); },
                       c, &sub) == 0,
                   "device subscription failed");
        c->subs.emplace_back(sub, net_device_event_unsubscribe);
        FUZZ_CHECK(net_device_ipv4_event_address_subscribe(*d, NETD_EVENT_NONE, address_event, c, &sub) == 0,
                   "IPv4 subscription failed");
        c->subs.emplace_back(sub, net_device_ipv4_event_address_unsubscribe);
        FUZZ_CHECK(net_device_ipv6_event_address_subscribe(*d, NETD_EVENT_NONE, address_event, c, &sub) == 0,
                   "IPv6 subscription failed");
        c->subs.emplace_back(sub, net_device_ipv6_event_address_unsubscribe);
        FUZZ_CHECK(net_device_ipv6_event_subscribe(
                       *d, NETD_IPV6_EVENT_ENABLED,
                       [](int, void *data) { on_change(static_cast<Client *>(data)); }, c, &sub) == 0,
                   "IPv6 switch subscription failed");
        c->subs.emplace_back(sub, net_device_ipv6_event_unsubscribe);
        c->seen = read_view(*d);
        clients.push_back(std::move(client));
    }
    g_free(devices);
}

bool with_carrier(const FakeLink &link)
{
    return (link.flags & IFF_UP) && (link.flags & IFF_LOWER_UP);
}

bool usable(const FakeAddress &a)
{
    if (a.family == AF_INET)
        return true;
    return !(a.flags & IFA_F_DADFAILED) && (!(a.flags & IFA_F_TENTATIVE) || (a.flags & IFA_F_OPTIMISTIC));
}

std::string text_of(const FakeAddress &a)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(a.family, a.bytes.data(), text, sizeof(text));
    return text;
}

void check_mirror(void)
{
    const Mirror &mirror = service_mirror();
    const auto &links = fake_kernel_links();
    FUZZ_CHECK(mirror.links.size() == links.size(), "the mirror holds %zu links, the kernel %zu",
               mirror.links.size(), links.size());
    for (const auto &[index, link] : links) {
        const LinkRecord *record = mirror_link(mirror, index);
        FUZZ_CHECK(record != nullptr, "link %d missing from the mirror", index);
        const LinkInfo &info = record->info;
        FUZZ_CHECK(info.name == link.name && info.flags == link.flags && info.master == link.master,
                   "link %d differs from the kernel's", index);
        // IPv6 switched off on a link with no IPv6 address, while it was down
        // or without carrier, sends nothing until its next link message: it
        // is not waited for then.
        FUZZ_CHECK(!with_carrier(link) || (info.ipv6 == KernelIpv6::ENABLED) == link.ipv6,
                   "link %d: IPv6 switch differs from the kernel's", index);
    }
    std::vector<FakeAddress> addresses = fake_kernel_addresses();
    FUZZ_CHECK(mirror.addresses.size() == addresses.size(), "the mirror holds %zu addresses, the kernel %zu",
               mirror.addresses.size(), addresses.size());
    for (const FakeAddress &a : addresses) {
        // An IPv4 address's peer is the address itself, as the fake kernel sends it.
        std::array<uint8_t, 4> peer{};
        if (a.family == AF_INET)
            std::copy_n(a.bytes.begin(), 4, peer.begin());
        auto it = mirror.addresses.find(AddressKey{a.ifindex, a.family, a.bytes, a.prefix_length, peer});
        FUZZ_CHECK(it != mirror.addresses.end(), "address %s of link %d missing from the mirror",
                   text_of(a).c_str(), a.ifindex);
        FUZZ_CHECK(it->second.info.flags == a.flags, "address %s of link %d has other flags",
                   text_of(a).c_str(), a.ifindex);
    }
}

void check_clients(void)
{
    std::set<int32_t> active;
    for (const auto &[index, link] : fake_kernel_links()) {
        if (link.flags & IFF_UP)
            active.insert(index);
    }
    std::set<int32_t> held;
    for (const auto &client : clients) {
        int32_t index = ifindex(client->device);
        FUZZ_CHECK(held.insert(index).second, "link %d held twice", index);
        View now = read_view(client->device);
        FUZZ_CHECK(client->seen == now,
                   "link %d: what was read at the last notification is not what is there", index);
        const FakeLink &link = fake_kernel_links().at(index);
        FUZZ_CHECK(now.lower_state ==
                       ((link.flags & IFF_LOWER_UP) ? NETD_LOWER_STATE_UP : NETD_LOWER_STATE_DOWN),
                   "link %d: carrier differs from the kernel's", index);
        FUZZ_CHECK(!with_carrier(link) || now.ipv6_enabled == (link.ipv6 ? NETD_ENABLED : NETD_DISABLED),
                   "link %d: IPv6 switch reads otherwise than the kernel's", index);
        std::vector<std::pair<std::string, uint32_t>> want4, want6, got4, got6;
        for (const FakeAddress &a : fake_kernel_addresses()) {
            if (a.ifindex == index && usable(a))
                (a.family == AF_INET ? want4 : want6).emplace_back(text_of(a), a.prefix_length);
        }
        for (const auto &[text, prefix, origin] : now.ipv4)
            got4.emplace_back(text, prefix);
        for (const auto &[text, prefix, origin] : now.ipv6)
            got6.emplace_back(text, prefix);
        std::sort(want4.begin(), want4.end());
        std::sort(want6.begin(), want6.end());
        FUZZ_CHECK(got4 == want4 && got6 == want6, "link %d: addresses differ from the kernel's", index);
    }
    FUZZ_CHECK(held == active, "the client holds %zu devices, the kernel has %zu active", held.size(),
               active.size());
}

void run(int iterations)
{
    for (int i = 0; i < iterations; i++)
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("NETD_INTERFACES_CONF", "/nonexistent/interfaces.conf", 1);
    // The service's overrun line is no finding; a warning or a critical is.
    g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
            FUZZ_CHECK(!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)),
                       "logged: %s", message);
        },
        nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_kernel_install(1 << 20);
    const ReceiveDelays now{0, 0, 0};
    receive_set_delays(&now);
    // A start with a link or two already there.
    fake_kernel_set_link(link_of(0, 3));
    fake_kernel_set_address(address_of(0, 4));
    FUZZ_CHECK(net_init() == 0, "net_init failed");
    FUZZ_CHECK(net_device_switching_subscribe_to_event(NETD_EVENT_NONE, on_active, nullptr, &active_sub) == 0,
               "active set subscription failed");
    on_active(0, nullptr);

    // FUZZ_RECEIVE_TRACE=1 when replaying an input: the ops on standard error.
    static const bool trace = getenv("FUZZ_RECEIVE_TRACE") != nullptr;
    for (size_t at = 0; at + 3 <= size && at / 3 < MAX_OPS; at += 3) {
        uint8_t slot = data[at + 1];
        uint8_t bits = data[at + 2];
        if (trace)
            fprintf(stderr, "op %d slot %d bits 0x%02x\n", data[at] % OP_COUNT, slot % 4, bits);
        switch (data[at] % OP_COUNT) {
        case SET_LINK:
            fake_kernel_set_link(link_of(slot, bits));
            break;
        case DELETE_LINK:
            fake_kernel_delete_link(ifindex_of(slot), !(bits & 1));
            break;
        case SET_ADDRESS:
            fake_kernel_set_address(address_of(slot, bits));
            break;
        case DELETE_ADDRESS:
            fake_kernel_delete_address(address_of(slot, bits));
            break;
        case SET_IPV6:
            fake_kernel_set_ipv6(ifindex_of(slot), bits & 1);
            break;
        case RUN:
            run(1 + bits % 16);
            break;
        case BUFFER:
            fake_kernel_set_receive_buffer(size_t{256} << (bits % 8));
            break;
        case WITHHOLD:
            fake_kernel_withhold_dumps(1);
            break;
        case CHUNK:
            fake_kernel_set_dump_messages(1 + bits % 4);
            break;
        }
    }

    fake_kernel_set_receive_buffer(1 << 20);
    fake_kernel_withhold_dumps(0);
    int iterations = 0;
    while ((g_main_context_pending(nullptr) || !fake_kernel_idle()) && iterations++ < SETTLE_ITERATIONS)
        g_main_context_iteration(nullptr, FALSE);
    FUZZ_CHECK(iterations < SETTLE_ITERATIONS, "the loop never settles");
    check_mirror();
    check_clients();

    for (auto &client : clients)
        release(client.get());
    clients.clear();
    net_device_switching_event_unsubscribe(active_sub);
    net_deinit();
    run(4);
    receive_set_delays(nullptr);
    fake_kernel_uninstall();
    return 0;
}
