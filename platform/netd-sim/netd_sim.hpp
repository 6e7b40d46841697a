// Control interface of the simulated network device service, for tests.
//
// The simulator implements netd.h over an in-memory device model. A test
// sets the model up, injects failures, changes the model while the system
// runs (each change queues the notifications it implies), reads the journal
// of calls and checks the accounting of every handle and array handed out.
// Notifications are delivered only from the default GLib main context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"

namespace netd_sim {

struct Ipv4Address {
    std::string address;
    uint32_t prefix_length = 24;
    uint32_t valid_lifetime = UINT32_MAX;
    int32_t origin = 1;
};

struct Ipv6Address {
    std::string address;
    uint32_t prefix_length = 64;
    int32_t origin = 1;
};

// Every value the interface reports for one device.
struct Device {
    std::string name;
    bool name_null = false; // net_device_get_name succeeds and stores NULL
    int32_t ifindex = 0;    // 0: the next free index is assigned by add_device
    bool active = true;     // member of the active-device set
    int32_t lowerstate = 0;
    int32_t zombified = 0;
    int32_t type = 1;
    std::string bridge; // empty: not a bridge member

    int32_t ipv4_enabled = 1;
    int32_t ipv4_link_local_mode = 0;
    int32_t ipv4_config_mode = 0;
    std::vector<Ipv4Address> ipv4_addresses;
    std::vector<std::string> ipv4_static;

    int32_t ipv6_enabled = 1;
    int32_t ipv6_config_mode = 1;
    int32_t ipv6_ra_mode = 0;
    std::vector<Ipv6Address> ipv6_addresses;
    std::vector<std::string> ipv6_static;
};

// Makes a call return code instead of its normal answer.
struct Failure {
    std::string call;   // the netd.h function name, e.g. "net_device_ipv4_get_addresses"
    int code = -1;      // 0: the call succeeds but stores NULL (array and text reads)
    std::string device; // empty: any device (and calls without a device)
    unsigned nth = 0;   // 0: every matching call; n: only the n-th matching call, from 1
    bool leave_output = false; // a failing read still stores its array or text
};

// Forgets the model, failures, journal, queue and accounting.
void reset();

// Adds a device to the model (after net_init: queues an active-set change
// when it is active). Returns its ifindex.
int32_t add_device(const Device &device);

// The device's current model, or nullptr.
Device *find(const std::string &name);

// Applies edit to the named device and queues every notification the
// difference implies: active set, device event (lower state, zombified,
// type, bridge), address events, configuration events by event id.
void change(const std::string &name, const std::function<void(Device &)> &edit);

// Deletes the device: it leaves the active set, and every handle still held
// for it reports zombified 1.
void remove_device(const std::string &name);

// Queues a notification with an explicit status or event id, whatever the model.
void notify_active_devices(int status);
void notify_device_event(const std::string &name, int status);
void notify_ipv4_address(const std::string &name, int status);
void notify_ipv6_address(const std::string &name, int status);
void notify_ipv4_event(const std::string &name, int event_id);
void notify_ipv6_event(const std::string &name, int event_id);

void fail(const Failure &failure);

// Dispatches the default main context until nothing is pending: queued
// notifications and the idle callbacks they lead to.
void flush();

// Every call in order, as "call(device, args)": for example
// "net_device_ipv4_event_subscribe(eth0, 1)" or
// "net_device_ipv4_address_array_free(eth0)"; releases and cancels name the
// device the array or subscription belongs to.
const std::vector<std::string> &journal();
void clear_journal();

// Double releases, uses after release, wrong release functions, unknown
// handles (as they happened), then everything still held, one line each,
// naming the call that caused or handed it out. Empty when clean.
std::vector<std::string> problems();

} // namespace netd_sim
