// SPDX-License-Identifier: MIT
// The tracker (src/) against the simulator, driven by the input as a
// sequence of three-byte ops: devices added, changed, removed; notifications
// queued with and without a status; failures injected into any call; the
// main loop run a few steps or until idle; the tracker restarted. Then the
// events settle: failures are cleared, the active set and every device's
// addresses are notified once more, and the loop runs until idle.
//
// Oracles, besides the sanitizers:
// - the simulator's accounting: no leak, no double release, no use after
//   release, no unknown or wrong handle, once the tracker has stopped;
// - the tracked set: after the settling reconciliation every record is of a
//   live active device, none twice (unless an index read failed, which makes
//   the already-tracked filter take a device for a new one, as prescribed),
//   and every active device that is neither a bridge member nor a switch port
//   is tracked (one that became such while tracked may stay: prescribed too);
// - a readiness model written from the description of the checks, not from
//   src/: each record's stored verdicts equal the model's for its device, and
//   the settling evaluation finds the network online (calls done) exactly
//   when the model does.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "log/log.h"
#include "netd/netd_values.h"
#include "netd_sim.h"
#include "sim_internal.h"
#include "tracker/device_record.h"
#include "tracker/tracker.h"

namespace {

using netd_sim::Device;

constexpr size_t SLOTS = 6;
constexpr size_t MAX_OPS = 200;

enum Op : uint8_t {
    ADD,
    SET,
    REMOVE,
    NOTIFY_ACTIVE,
    NOTIFY,
    FAIL,
    DISPATCH,
    FLUSH,
    RESTART,
    CLEAR,
    OP_COUNT
};

// Every call that can fail but net_init, which the harness makes itself.
const std::vector<std::string> &calls()
{
    static const std::vector<std::string> all(netd_sim::failable_calls().begin() + 1,
                                              netd_sim::failable_calls().end());
    return all;
}

bool done_called = false;

void on_done(void)
{
    done_called = true;
}

// Log lines are formatted (their arguments are read) and dropped; a GLib
// critical or warning of its own is a finding.
void on_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    // The system logs errors at level 256, which GLogLevelFlags does not
    // name: read as plain bits, not as the enum.
    unsigned bits = 0;
    memcpy(&bits, &level, sizeof bits);
    if (bits & (G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL))
        fuzz_fail("GLib: %s", message);
}

std::string slot_name(unsigned slot)
{
    return "eth" + std::to_string(slot % SLOTS);
}

// ---- The readiness model, from the description of the two checks. ----

template <typename Address> bool any_origin(const std::vector<Address> &addresses, int32_t origin)
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const Address &a) { return a.origin == origin; });
}

template <typename Address>
bool statics_present(const std::vector<std::string> &configured, const std::vector<Address> &addresses)
{
    return std::all_of(configured.begin(), configured.end(), [&](const std::string &text) {
        return std::any_of(addresses.begin(), addresses.end(),
                           [&](const Address &a) { return a.address == text; });
    });
}

bool model_ipv4(const Device &d)
{
    if (d.ipv4_enabled == NETD_DISABLED)
        return true;
    if (d.ipv4_link_local_mode == NETD_IPV4_LINK_LOCAL_NEEDED &&
        !any_origin(d.ipv4_addresses, NETD_ORIGIN_LINK_LOCAL))
        return false;
    if (d.ipv4_config_mode == NETD_IPV4_CONFIG_DHCP)
        return any_origin(d.ipv4_addresses, NETD_ORIGIN_DHCP);
    if (d.ipv4_config_mode != NETD_IPV4_CONFIG_STATIC)
        return false;
    return statics_present(d.ipv4_static, d.ipv4_addresses);
}

bool model_ipv6(const Device &d)
{
    if (d.ipv6_enabled == NETD_DISABLED)
        return true;
    if (!any_origin(d.ipv6_addresses, NETD_ORIGIN_LINK_LOCAL))
        return false;
    switch (d.ipv6_config_mode) {
    case NETD_IPV6_CONFIG_STATIC:
        return statics_present(d.ipv6_static, d.ipv6_addresses);
    case NETD_IPV6_CONFIG_LINK_LOCAL:
        return true;
    case NETD_IPV6_CONFIG_STATELESS:
        return d.ipv6_ra_mode != NETD_IPV6_RA_STATELESS || any_origin(d.ipv6_addresses, NETD_ORIGIN_SLAAC);
    case NETD_IPV6_CONFIG_STATEFUL:
        return any_origin(d.ipv6_addresses, NETD_ORIGIN_DHCP);
    default:
        return false;
    }
}

// ---- Building devices and edits from input bytes. ----

Device new_device(unsigned slot, uint8_t bits)
{
    Device d;
    d.name = slot_name(slot);
    d.ipv4_config_mode = bits & 1 ? NETD_IPV4_CONFIG_DHCP : NETD_IPV4_CONFIG_STATIC;
    if (bits & 2)
        d.ipv6_addresses.push_back({"fe80::1", 64, NETD_ORIGIN_LINK_LOCAL});
    d.lowerstate = (bits >> 2) & 1 ? NETD_LOWER_STATE_DOWN : NETD_LOWER_STATE_UP;
    if (bits & 8)
        d.bridge = "br0";
    if (bits & 16)
        d.type = NETD_DEVICE_TYPE_SWITCH_PORT;
    d.active = !(bits & 32);
    d.ipv6_config_mode = NETD_IPV6_CONFIG_LINK_LOCAL + (bits >> 6); // link-local only, stateless, stateful, 4
    return d;
}

void edit(Device &d, uint8_t b)
{
    unsigned v = b >> 4;
    switch (b & 15) {
    case 0:
        d.lowerstate = v % 3; // 2: neither up nor down, which counts as not down
        break;
    case 1:
        d.zombified = v % 3;
        break;
    case 2:
        d.type = v & 1 ? NETD_DEVICE_TYPE_SWITCH_PORT : NETD_DEVICE_TYPE_ETHERNET + v / 2;
        break;
    case 3:
        d.bridge = v & 1 ? "br0" : "";
        break;
    case 4:
        d.ipv4_enabled = v % 3;
        break;
    case 5:
        d.ipv4_link_local_mode = v % 3;
        break;
    case 6:
        d.ipv4_config_mode = v % 3;
        break;
    case 7:
        d.ipv4_addresses.clear();
        if (v & 1)
            d.ipv4_addresses.push_back({"198.51.100.10", 24, 600, NETD_ORIGIN_DHCP});
        if (v & 2)
            d.ipv4_addresses.push_back({"169.254.7.7", 16, UINT32_MAX, NETD_ORIGIN_LINK_LOCAL});
        if (v & 4)
            d.ipv4_addresses.push_back({"198.51.100.20", 24, UINT32_MAX, NETD_ORIGIN_STATIC});
        if (v & 8)
            d.ipv4_addresses.push_back({"198.51.100.21", 24, UINT32_MAX, NETD_ORIGIN_STATIC});
        break;
    case 8: {
        static const std::vector<std::string> CHOICES[] = {
            {}, {"198.51.100.20"}, {"198.51.100.20", "198.51.100.21"}, {"198.51.100.10", "198.51.100.10"}};
        d.ipv4_static = CHOICES[v % 4];
        break;
    }
    case 9:
        d.ipv6_enabled = v % 3;
        break;
    case 10:
        d.ipv6_config_mode = static_cast<int32_t>(v % 6) - 1; // -1 .. 4
        break;
    case 11:
        d.ipv6_ra_mode = v % 3;
        break;
    case 12:
        d.ipv6_addresses.clear();
        if (v & 1)
            d.ipv6_addresses.push_back({"fe80::1", 64, NETD_ORIGIN_LINK_LOCAL});
        if (v & 2)
            d.ipv6_addresses.push_back({"2001:db8::5", 64, NETD_ORIGIN_SLAAC});
        if (v & 4)
            d.ipv6_addresses.push_back({"2001:db8::6", 128, NETD_ORIGIN_DHCP});
        if (v & 8)
            d.ipv6_addresses.push_back({"2001:db8::7", 64, NETD_ORIGIN_STATIC});
        break;
    case 13: {
        // The last one differs from an address only by letter case: never a match.
        static const std::vector<std::string> CHOICES[] = {
            {}, {"2001:db8::7"}, {"2001:db8::7", "2001:db8::6"}, {"2001:DB8::7"}};
        d.ipv6_static = CHOICES[v % 4];
        break;
    }
    case 14:
        d.active = v & 1;
        break;
    case 15:
        d.name_null = v & 1;
        break;
    }
}

netd_sim::Failure failure(uint8_t a, uint8_t b)
{
    netd_sim::Failure f;
    f.call = calls()[a % calls().size()];
    static const int CODES[] = {-5, -22, 0, -1};
    f.code = CODES[b & 3];
    // A subscribe call that succeeds without a handle breaks the service's
    // promise; the tracker cannot tell it and is not asked to.
    if (f.code == 0 && f.call.find("subscribe") != std::string::npos)
        f.code = -95;
    f.nth = (b >> 2) & 3;
    if ((b & 16) && netd_sim::detail::call_takes_device(f.call))
        f.device = slot_name((b >> 5) & 7);
    f.leave_output = b & 128;
    return f;
}

// ---- One run. ----

struct Run {
    bool tracking = false;
    std::set<std::string> known; // every name a device was ever added with
    // A failed index read makes the already-tracked filter take a tracked
    // device for a new one, as prescribed: its second record then stays.
    bool ifindex_failed = false;

    void start() { tracking = online_tracker_start(on_done) == 1; }

    void op(uint8_t code, uint8_t a, uint8_t b)
    {
        std::string name = slot_name(a);
        switch (code % OP_COUNT) {
        case ADD:
            if (netd_sim::find(name) == nullptr) {
                netd_sim::add_device(new_device(a, b));
                known.insert(name);
            }
            break;
        case SET:
            if (netd_sim::find(name) != nullptr)
                netd_sim::change(name, [b](Device &d) { edit(d, b); });
            break;
        case REMOVE:
            if (netd_sim::find(name) != nullptr)
                netd_sim::remove_device(name);
            break;
        case NOTIFY_ACTIVE:
            netd_sim::notify_active_devices(b & 1 ? b >> 1 : 0);
            break;
        case NOTIFY: {
            if (known.count(name) == 0)
                break;
            int status = b & 8 ? (b >> 4) + 1 : 0;
            switch (b & 7) {
            case 0:
                netd_sim::notify_device_event(name, status);
                break;
            case 1:
                netd_sim::notify_ipv4_address(name, status);
                break;
            case 2:
                netd_sim::notify_ipv6_address(name, status);
                break;
            case 3:
                netd_sim::notify_ipv4_event(name, (b >> 3) % 6);
                break;
            default:
                netd_sim::notify_ipv6_event(name, (b >> 3) % 6);
                break;
            }
            break;
        }
        case FAIL: {
            netd_sim::Failure f = failure(a, b);
            // Code 0 answers without storing: the index read as 0 differs too.
            ifindex_failed = ifindex_failed || f.call == "net_device_get_ifindex";
            netd_sim::fail(f);
            break;
        }
        case DISPATCH:
            for (unsigned i = 0; i < a % 8u; i++)
                g_main_context_iteration(nullptr, FALSE);
            break;
        case FLUSH:
            netd_sim::flush();
            break;
        case RESTART:
            online_tracker_stop();
            start();
            break;
        case CLEAR:
            netd_sim::clear_failures();
            break;
        }
    }

    void settle()
    {
        netd_sim::clear_failures();
        netd_sim::flush();
        if (!tracking)
            start();
        FUZZ_CHECK(tracking, "the tracker does not start without failures");
        netd_sim::flush();
        done_called = false;
        netd_sim::notify_active_devices(0);
        for (const std::string &name : known) {
            netd_sim::notify_ipv4_address(name, 0);
            netd_sim::notify_ipv6_address(name, 0);
        }
        netd_sim::flush();
    }

    void check_tracked()
    {
        using namespace netd_sim::detail;
        std::set<const ModelDevice *> tracked;
        bool online = false;
        bool waiting = false;
        for (GList *l = tracked_devices; l != nullptr; l = l->next) {
            auto *record = static_cast<DeviceRecord *>(l->data);
            const Item *item = find_item(record->device);
            FUZZ_CHECK(item != nullptr && item->kind == Kind::device && !item->released(),
                       "a record holds a handle that is not a held device handle");
            const ModelDevice *m = item->device;
            const Device &d = m->device;
            FUZZ_CHECK(!m->removed && d.active, "%s is tracked but no longer active", d.name.c_str());
            FUZZ_CHECK(tracked.insert(m).second || ifindex_failed, "%s is tracked twice", d.name.c_str());
            FUZZ_CHECK(record->ipv4_online == model_ipv4(d), "%s: stored IPv4 verdict %d, the model says %d",
                       d.name.c_str(), record->ipv4_online, model_ipv4(d));
            FUZZ_CHECK(record->ipv6_online == model_ipv6(d), "%s: stored IPv6 verdict %d, the model says %d",
                       d.name.c_str(), record->ipv6_online, model_ipv6(d));
            if (d.lowerstate == NETD_LOWER_STATE_DOWN || d.zombified == NETD_ZOMBIFIED)
                continue;
            if (model_ipv4(d) && model_ipv6(d))
                online = true;
            else
                waiting = true;
        }
        for (const auto &m : sim().devices) {
            const Device &d = m->device;
            bool eligible =
                !m->removed && d.active && d.bridge.empty() && d.type != NETD_DEVICE_TYPE_SWITCH_PORT;
            FUZZ_CHECK(!eligible || tracked.count(m.get()) == 1, "%s is active but not tracked",
                       d.name.c_str());
        }
        bool model_online = online && !waiting;
        FUZZ_CHECK(done_called == model_online, "the tracker %s online, the model says %s",
                   done_called ? "found the network" : "did not find the network",
                   model_online ? "online" : "not");
    }

    void finish()
    {
        online_tracker_stop();
        std::vector<std::string> problems = netd_sim::problems();
        if (!problems.empty())
            fuzz_fail("simulator accounting: %s (and %zu more)", problems.front().c_str(),
                      problems.size() - 1);
        net_deinit();
        netd_sim::flush();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(on_log, nullptr);
    // Debug lines on: their formatting and name look-ups are part of the paths.
    log_enable_debug();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size / 3 > MAX_OPS)
        return -1;
    netd_sim::reset();
    FUZZ_CHECK(net_init() == 0, "net_init failed without failures");
    Run run;
    run.start();
    FUZZ_CHECK(run.tracking, "the tracker does not start");
    for (size_t i = 0; i + 3 <= size; i += 3)
        run.op(data[i], data[i + 1], data[i + 2]);
    run.settle();
    run.check_tracked();
    run.finish();
    return 0;
}
