// SPDX-License-Identifier: MIT
// connman's records as the Linux service reads them: which names and texts
// say "lease", which link a record belongs to, files that are no record, and
// the record that connman writes after it has installed the address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/if_addr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "address_origin.h"
#include "connman_records.h"
#include "device.h"
#include "netd/netd.h"
#include "netd/netd_values.h"
#include "notifications.h"
#include "service.h"

namespace {

// The middle part is the hex of MAC_ETH, so a record saved under this name belongs to a link made
// by link_info() with that address.
const char *const ETHERNET = "ethernet_525400123456_cable";

// The group header comes from the argument and not from the folder the text is saved in, so a case
// can put the keys under a different group. A null method or last leaves that key out.
std::string record_text(const char *service, const char *method, const char *last)
{
    std::string text = std::string("[") + service + "]\nName=Wired\nAutoConnect=true\n";
    if (method != nullptr)
        text += std::string("IPv4.method=") + method + "\n";
    if (last != nullptr)
        text += std::string("IPv4.DHCP.LastAddress=") + last + "\n";
    return text + "IPv6.method=auto\nIPv6.privacy=disabled\n";
}

// The ident is compared for refused texts too: a failed parse has to leave it empty.
struct ParseCase {
    const char *name;
    const char *service;
    std::string text;
    bool parsed;
    const char *ident;
    const char *lease; // null: none
};

TEST(ConnmanRecordParse, LeaseOnlyWithDhcpAndAnAddress)
{
    // Parsing and having a lease are separate results: a manual record, or one whose last octet is
    // 300, still parses and yields its ident, but no lease. The last four rows are refused
    // outright, with texts that carry dhcp and an address in three of them, so there the service
    // name alone decides.
    const ParseCase cases[] = {
        {"as connman writes it", ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.15"), true,
         "525400123456", "198.51.100.15"},
        {"wifi service", "wifi_0200000000aa_776f_managed_psk",
         record_text("wifi_0200000000aa_776f_managed_psk", "dhcp", "203.0.113.7"), true, "0200000000aa",
         "203.0.113.7"},
        // Before its first lease connman records the method alone.
        {"no lease yet", ETHERNET, record_text(ETHERNET, "dhcp", nullptr), true, "525400123456", nullptr},
        {"manual method", ETHERNET, record_text(ETHERNET, "manual", "198.51.100.15"), true, "525400123456",
         nullptr},
        {"fixed method", ETHERNET, record_text(ETHERNET, "fixed", "198.51.100.15"), true, "525400123456",
         nullptr},
        {"not an address", ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.300"), true, "525400123456",
         nullptr},
        {"an IPv6 address", ETHERNET, record_text(ETHERNET, "dhcp", "2001:db8::15"), true, "525400123456",
         nullptr},
        // connman reads a service's keys from the group named for it.
        {"keys in another group", ETHERNET,
         record_text("ethernet_020000000001_cable", "dhcp", "198.51.100.15"), true, "525400123456", nullptr},
        {"not a key file", ETHERNET, "IPv4.method=dhcp\n\x01\x02", false, "", nullptr},
        {"global settings", "settings", "[global]\nOfflineMode=false\n", false, "", nullptr},
        {"name without a rest", "ethernet_525400123456",
         record_text("ethernet_525400123456", "dhcp", "1.2.3.4"), false, "", nullptr},
        {"upper-case ident", "ethernet_525400ABCDEF_cable",
         record_text("ethernet_525400ABCDEF_cable", "dhcp", "198.51.100.15"), false, "", nullptr},
        {"empty ident", "ethernet__cable", record_text("ethernet__cable", "dhcp", "198.51.100.15"), false, "",
         nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so a value left from the row before cannot satisfy the checks.
        ConnmanRecord record;
        ASSERT_EQ(connman_record_parse(c.service, c.text, &record), c.parsed);
        EXPECT_EQ(record.ident, c.ident);
        EXPECT_EQ(record.dhcp_lease, c.lease != nullptr);
        if (c.lease != nullptr) {
            std::array<uint8_t, 4> bytes{};
            ASSERT_EQ(inet_pton(AF_INET, c.lease, bytes.data()), 1);
            EXPECT_EQ(record.last_address, bytes);
        }
    }
}

LinkInfo link_info(int32_t ifindex, std::vector<uint8_t> current, std::vector<uint8_t> permanent = {})
{
    LinkInfo info;
    info.ifindex = ifindex;
    info.name = "eth" + std::to_string(ifindex);
    // The string holds raw bytes, not text. MAC_ETH has a zero as its third byte, so the range is
    // copied by iterators; reading it as a C string would stop there.
    info.address.assign(current.begin(), current.end());
    // Without a permanent address the link counts as never changed: both fields then hold the same
    // bytes.
    info.hardware = permanent.empty() ? info.address : std::string(permanent.begin(), permanent.end());
    return info;
}

AddressInfo ipv4(int32_t ifindex, const char *text, uint32_t lifetime = LIFETIME_FOREVER)
{
    AddressInfo a;
    a.family = AF_INET;
    a.ifindex = ifindex;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_EQ(inet_pton(AF_INET, text, a.bytes.data()), 1);
    a.text = text;
    a.prefix_length = 24;
    // A finite lifetime such as 600 drops the permanent flag, which keeps flags and lifetime
    // consistent, as the kernel reports them.
    a.flags = lifetime == LIFETIME_FOREVER ? IFA_F_PERMANENT : 0;
    a.valid_lifetime = lifetime;
    return a;
}

// A storage folder of the test's own, named by NETD_CONNMAN_STORAGE.
class ConnmanRecords : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = g_dir_make_tmp("netd-connman-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        // Has to be set before a test calls connman_records_start(), which each test does itself
        // once its files are ready.
        setenv("NETD_CONNMAN_STORAGE", dir, 1);
    }
    void TearDown() override
    {
        // The reader stops before its folder is deleted, so the deletion is not one more change
        // for it to handle. These calls also run after tests that never started the service.
        connman_records_stop();
        notifications_clear();
        service_stop();
        std::string cmd = std::string("rm -rf '") + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // setenv copied the path, so the environment entry does not depend on this buffer.
        g_free(dir);
        unsetenv("NETD_CONNMAN_STORAGE");
    }
    std::string service_dir(const std::string &service) const { return std::string(dir) + "/" + service; }
    // As connman saves a record: written beside it, then renamed into place.
    void save(const std::string &service, const std::string &text) const
    {
        // The result is ignored because the folder already exists when a service is saved a second
        // time.
        g_mkdir(service_dir(service).c_str(), 0700);
        // Kept in the same folder so that the rename stays within one file system and replaces the
        // record in one step: a reader finds the old text or the new one, not half of it.
        std::string temp = service_dir(service) + "/settings.XYZ123";
        ASSERT_TRUE(
            g_file_set_contents(temp.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
        ASSERT_EQ(rename(temp.c_str(), (service_dir(service) + "/settings").c_str()), 0);
    }
    char *dir = nullptr;
};

const std::vector<uint8_t> MAC_ETH = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// Differs from MAC_ETH in the last byte alone, so a match on less than the whole address would
// show.
const std::vector<uint8_t> MAC_OTHER = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
// Its hex is the ident of the manual service ethernet_020000000001_cable.
const std::vector<uint8_t> MAC_RANDOM = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Its hex is the ident of the Wi-Fi service, the one with the lease of 203.0.113.7.
const std::vector<uint8_t> MAC_WIFI = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};

// With known_link false the link is still filled in, but the test passes null in its place.
struct OriginCase {
    const char *name;
    LinkInfo link;
    AddressInfo address;
    bool known_link;
    int32_t origin;
};

TEST_F(ConnmanRecords, OriginByTheRecordOfTheLinksService)
{
    save(ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.15"));
    save("wifi_0200000000aa_776f_managed_psk",
         record_text("wifi_0200000000aa_776f_managed_psk", "dhcp", "203.0.113.7"));
    save("ethernet_020000000001_cable", record_text("ethernet_020000000001_cable", "manual", "203.0.113.30"));
    // This test does not run the main loop, so the records are saved first and the origins have to
    // be right once this call returns.
    connman_records_start();

    // Link 4 fits two records: its current address ends in 01 and names the manual service, its
    // permanent one ends in aa and names the leased one. DHCP is expected, so the first must not
    // hide the second. The row with lifetime 600 uses .16, which no record holds, so its lifetime
    // alone makes it DHCP.
    const OriginCase cases[] = {
        {"the lease as connman installs it", link_info(2, MAC_ETH), ipv4(2, "198.51.100.15"), true,
         NETD_ORIGIN_DHCP},
        {"another permanent address of that link", link_info(2, MAC_ETH), ipv4(2, "198.51.100.16"), true,
         NETD_ORIGIN_STATIC},
        {"the same address by hand on another link", link_info(3, MAC_OTHER), ipv4(3, "198.51.100.15"), true,
         NETD_ORIGIN_STATIC},
        // The address changed after connman named the service (Wi-Fi MAC randomisation).
        {"the service named for the permanent address", link_info(4, MAC_RANDOM, MAC_WIFI),
         ipv4(4, "203.0.113.7"), true, NETD_ORIGIN_DHCP},
        {"a manual service", link_info(5, MAC_RANDOM), ipv4(5, "203.0.113.30"), true, NETD_ORIGIN_STATIC},
        {"a lease with a lifetime still counts by it", link_info(2, MAC_ETH), ipv4(2, "198.51.100.16", 600),
         true, NETD_ORIGIN_DHCP},
        {"link-local stays link-local", link_info(2, MAC_ETH), ipv4(2, "169.254.7.1"), true,
         NETD_ORIGIN_LINK_LOCAL},
        {"no link known", link_info(2, MAC_ETH), ipv4(2, "198.51.100.15"), false, NETD_ORIGIN_STATIC},
    };
    for (const OriginCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(address_origin(c.address, c.known_link ? &c.link : nullptr), c.origin);
    }
}

// A plain function pointer is enough because the lambdas capture nothing; the folder is handed in
// and already exists when make runs.
struct HostileCase {
    const char *name;
    void (*make)(const std::string &service_dir);
};

void write_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
}

// What the service's records reader must refuse, each holding what would
// otherwise be the lease of 198.51.100.15 on 52:54:00:12:34:56.
const HostileCase HOSTILE[] = {
    // Opening a FIFO with no writer would block net_init.
    {"a FIFO", [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/settings").c_str(), 0600), 0); }},
    {"a device", [](const std::string &d) { ASSERT_EQ(symlink("/dev/zero", (d + "/settings").c_str()), 0); }},
    {"a directory", [](const std::string &d) { ASSERT_EQ(g_mkdir((d + "/settings").c_str(), 0700), 0); }},
    {"larger than 64 KiB",
     [](const std::string &d) {
         // The record comes first and is complete, and the # turns the 65536 dots into a key file
         // comment. The text stays well formed, so size is the one reason left to refuse it.
         write_file(d + "/settings", record_text(ETHERNET, "dhcp", "198.51.100.15") + "#" +
                                         std::string(64 * 1024, '.') + "\n");
     }},
};

TEST_F(ConnmanRecords, FilesThatAreNoRecordAreNotRead)
{
    for (const HostileCase &c : HOSTILE) {
        SCOPED_TRACE(c.name);
        g_mkdir(service_dir(ETHERNET).c_str(), 0700);
        c.make(service_dir(ETHERNET));
        // Started and stopped once per case, so each file is met by a fresh start and nothing read
        // for one case carries into the next.
        connman_records_start();
        LinkInfo link = link_info(2, MAC_ETH);
        // The address is permanent, so without a record it falls back to static; DHCP here would
        // mean the file had been read.
        EXPECT_EQ(address_origin(ipv4(2, "198.51.100.15"), &link), NETD_ORIGIN_STATIC);
        connman_records_stop();
        std::string cmd = "rm -rf '" + service_dir(ETHERNET) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A record of the right size in the same place is read.
    save(ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.15"));
    // The counterpart to the loop: same folder, link and address, which shows that the static
    // results came from the files and not from a setup that finds no record at all.
    connman_records_start();
    LinkInfo link = link_info(2, MAC_ETH);
    EXPECT_EQ(address_origin(ipv4(2, "198.51.100.15"), &link), NETD_ORIGIN_DHCP);
}

struct Calls {
    std::vector<int32_t> ifindexes;
};

// Notes which link the handle stands for, so one shared list shows both how many calls came and
// for whom.
void on_address(net_device_t device, int, void *data)
{
    static_cast<Calls *>(data)->ifindexes.push_back(device->ifindex);
}

// Runs the default context until a call has come or the time is up.
void run_for(Calls *calls, size_t want, int ms)
{
    // The monotonic clock counts microseconds: 300 ms becomes 300000.
    gint64 end = g_get_monotonic_time() + ms * 1000;
    while (calls->ifindexes.size() < want && g_get_monotonic_time() < end) {
        // The iteration does not block, since a blocking one could sleep past the deadline. With
        // nothing to dispatch it pauses 1 ms instead of spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
}

int32_t origin_read(net_device_t device)
{
    net_ipv4_address_t **addresses = nullptr;
    EXPECT_EQ(net_device_ipv4_get_addresses(device, &addresses), 0);
    // Reads the first entry, which suffices because the test gives each link one address. An empty
    // list yields -1, which the expected origins would not match. The value is copied out before
    // the array is freed.
    int32_t origin = addresses != nullptr && addresses[0] != nullptr ? addresses[0]->origin : -1;
    net_device_ipv4_address_array_free(addresses);
    return origin;
}

// connman saves the record just after it has installed the address: the
// address is re-classed then, and its link alone notified, once; a record
// saved again unchanged changes nothing, one removed takes the lease away.
TEST_F(ConnmanRecords, RecordSavedAfterTheAddressReclassesItsLink)
{
    Mirror mirror;
    uint64_t serial = 7;
    // Both links get the same address, and link 2 takes serial 7, link 3 serial 8. Only the MAC
    // ties the record to link 2, so link 3 shows whether the address alone was matched.
    for (auto [ifindex, mac] : {std::pair{2, MAC_ETH}, std::pair{3, MAC_OTHER}}) {
        LinkRecord link{link_info(ifindex, mac), serial++};
        AddressInfo address = ipv4(ifindex, "198.51.100.15");
        // The 24 in the key repeats the prefix length that ipv4() sets.
        mirror.addresses[AddressKey{ifindex, AF_INET, address.bytes, 24, {}}] = AddressRecord{address, 0};
        mirror.links.emplace(ifindex, std::move(link));
    }
    service_start("", {}, std::move(mirror));
    // The storage folder is still empty here, so the reader has to notice a service folder that
    // appears later.
    connman_records_start();
    net_device_t eth = device_new(service_mirror().links.at(2));
    net_device_t other = device_new(service_mirror().links.at(3));
    Calls calls;
    // The cast drops the signature, so the kind passed with it must be one whose handlers take a
    // device, a status and the data pointer.
    auto *callback = reinterpret_cast<void (*)()>(on_address);
    net_subscription_t s1 =
        subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, eth, callback, &calls);
    net_subscription_t s2 =
        subscription_add(SubscriptionKind::IPV4_ADDRESS, NETD_EVENT_NONE, other, callback, &calls);
    EXPECT_EQ(origin_read(eth), NETD_ORIGIN_STATIC);

    // First boot: the service's folder, then its record.
    save(ETHERNET, record_text(ETHERNET, "dhcp", nullptr));
    // No call may come, so a correct run waits out the full 300 ms.
    run_for(&calls, 1, 300);
    EXPECT_TRUE(calls.ifindexes.empty()) << "no lease recorded yet";
    save(ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.15"));
    // Returns as soon as the call arrives; the 2000 ms are just the limit for a slow machine.
    run_for(&calls, 1, 2000);
    EXPECT_EQ(calls.ifindexes, std::vector<int32_t>{2});
    EXPECT_EQ(origin_read(eth), NETD_ORIGIN_DHCP);
    EXPECT_EQ(origin_read(other), NETD_ORIGIN_STATIC);

    save(ETHERNET, record_text(ETHERNET, "dhcp", "198.51.100.15"));
    // One call is already in the list, so wanting 1 would return at once without giving a wrong
    // second call time to show.
    run_for(&calls, 2, 300);
    EXPECT_EQ(calls.ifindexes, std::vector<int32_t>{2}) << "saved again unchanged";

    ASSERT_EQ(g_unlink((service_dir(ETHERNET) + "/settings").c_str()), 0);
    run_for(&calls, 2, 2000);
    // The second 2 is the removal; link 3 still has not been notified.
    EXPECT_EQ(calls.ifindexes, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(origin_read(eth), NETD_ORIGIN_STATIC);

    // The subscriptions point at the local calls, which is gone by the time TearDown runs, so they
    // are cancelled here.
    subscription_cancel(s1);
    subscription_cancel(s2);
    device_unref(eth);
    device_unref(other);
}

} // namespace
