// SPDX-License-Identifier: MIT
// Control interface of the simulated network device service, for tests.
//
// The simulator implements netd.h over an in-memory device model. A test
// sets the model up, injects failures, changes the model while the system
// runs (each change queues the notifications it implies), reads the journal
// of calls and checks the accounting of every handle and array handed out.
// Notifications are delivered only from the default GLib main context, one
// per dispatch, never from inside a call into the service, and never to a
// subscription cancelled since they were queued.
//
// Without NETD_SIM_SCENARIO, net_init uses the model set up here; with it,
// the first net_init since reset() forgets everything and loads that JSON
// scenario (README.md), whose timeline starts at the first net_init that
// succeeds; later ones keep the model, the failure counts and the accounting
// (a second net_init without net_deinit is reported as such). With
// NETD_SIM_JOURNAL naming a file, every journal line is also appended there
// as it happens. net_deinit, and process exit when a net_init was made,
// write every problem not written yet to stderr, one line each, prefixed
// "netd-sim: ". net_deinit also drops the queued notifications and stops the
// scenario's timeline; the model and the accounting stay for problems().
//
// Handles and arrays stay allocated after release until reset(), so a
// pointer never names two things; under ASan their memory is poisoned, so
// the caller's own reads after release are caught as well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netd/netd.h"
#include "netd/netd_values.h"

namespace netd_sim {

struct Ipv4Address {
    std::string address{};
    uint32_t prefix_length = 24;
    uint32_t valid_lifetime = UINT32_MAX;
    int32_t origin = NETD_ORIGIN_STATIC;
};

struct Ipv6Address {
    std::string address{};
    uint32_t prefix_length = 64;
    int32_t origin = NETD_ORIGIN_STATIC;
};

// Every value the interface reports for one device.
struct Device {
    std::string name{};
    bool name_null = false;    // net_device_get_name succeeds and stores NULL
    int32_t ifindex = 0;       // 0: the next free index is assigned by add_device
    bool active = true;        // member of the active-device set
    bool listed_twice = false; // each active array holds two handles of it (a faulty service)
    int32_t lowerstate = NETD_LOWER_STATE_UP;
    int32_t zombified = NETD_NOT_ZOMBIFIED;
    int32_t type = NETD_DEVICE_TYPE_ETHERNET;
    std::string bridge{}; // empty: not a bridge member

    int32_t ipv4_enabled = NETD_ENABLED;
    int32_t ipv4_link_local_mode = NETD_IPV4_LINK_LOCAL_NOT_NEEDED;
    int32_t ipv4_config_mode = NETD_IPV4_CONFIG_STATIC;
    std::vector<Ipv4Address> ipv4_addresses{};
    std::vector<std::string> ipv4_static{};

    int32_t ipv6_enabled = NETD_ENABLED;
    int32_t ipv6_config_mode = NETD_IPV6_CONFIG_LINK_LOCAL;
    int32_t ipv6_ra_mode = NETD_IPV6_RA_NO_ADDRESS;
    std::vector<Ipv6Address> ipv6_addresses{};
    std::vector<std::string> ipv6_static{};
};

// Makes a call return code instead of its normal answer. Any call that
// returns a code can fail, net_init included; fail() throws
// std::invalid_argument for any other name, and for a device given with a
// call that takes none (net_init and the two active-set calls). A call given an unusable handle
// or a NULL out-parameter is refused with -22 before failures are counted.
// code 0 makes array and text reads (and net_device_get_name) succeed with
// NULL, subscribe calls succeed with a NULL handle and integer reads succeed
// without storing. leave_output, with a code other than 0, makes a read store
// its normal answer as well; the active-device read then stores an array
// holding only the terminator.
struct Failure {
    std::string call{};        // the netd.h function name, e.g. "net_device_ipv4_get_addresses"
    int code = -1;             // 0: the call succeeds but stores NULL (array and text reads)
    std::string device{};      // empty: any device (and calls without a device)
    unsigned nth = 0;          // 0: every matching call; n: only the n-th matching call, from 1
    bool leave_output = false; // a failing read still stores its array or text
};

// Forgets the model, failures, journal, queue and accounting.
void reset();

// Adds a device to the model; when it is active, queues an active-set
// change for the subscriptions there are. Returns its ifindex (ifindex 0:
// the next one above every index in the model, from 2; a removed device's
// may be taken again). Throws std::invalid_argument when a live device of
// that name or that index exists.
//
// The edits below throw std::invalid_argument for an unknown device; the
// notify_ calls also accept the name of a removed device, whose handles may
// still hold subscriptions.
int32_t add_device(const Device &device);

// The device's current model, or nullptr.
Device *find(const std::string &name);

// Applies edit to the named device and queues every notification the
// difference implies, in this order, each with status 0: active set (also
// for a change of the bridge or type of a device that is or was active);
// device event (lower state, zombified, type, bridge); IPv4 address event;
// the IPv4 events enabled, link-local mode, config mode, static configs;
// IPv6 address event; the IPv6 events enabled, config mode, static
// configs, RA mode (the NETD_IPV4_EVENT_ and NETD_IPV6_EVENT_ ids of
// netd_values.h). A change of name or ifindex notifies nothing; a renamed
// device's handles report the new name from their next read on (the texts
// they handed out before stay valid until released). Only subscriptions of
// that device (for config events, of that event id) receive them; address
// callbacks get the handle the subscription was made with. Throws
// std::invalid_argument, the model unchanged, for an index that another
// live device has.
void change(const std::string &name, const std::function<void(Device &)> &edit);

// Deletes the device: it leaves the active set, and every handle still held
// for it reports NETD_ZOMBIFIED and ifindex 0, which no device has (queues
// the active-set change and the device event). Its handles keep answering
// its other last values.
void remove_device(const std::string &name);

// Queues a notification with an explicit status or event id, whatever the model.
void notify_active_devices(int status);
void notify_device_event(const std::string &name, int status);
void notify_ipv4_address(const std::string &name, int status);
void notify_ipv6_address(const std::string &name, int status);
void notify_ipv4_event(const std::string &name, int event_id);
void notify_ipv6_event(const std::string &name, int event_id);

// Every call that returns a code, and so can be made to fail, in the order
// of netd.h: net_init first.
const std::vector<std::string> &failable_calls();

void fail(const Failure &failure);
// Forgets every failure given so far: every call answers normally again.
void clear_failures();

// Dispatches the default main context until nothing is pending: queued
// notifications and the idle callbacks they lead to.
void flush();

// Every call into the service in order, as "call(device, args)", whatever
// its outcome (failed and refused calls too):
//   net_init()  net_deinit()  net_device_switching_get_active_devices()
//   net_device_get_ifindex(eth0)   every read: the handle's device alone
//   net_device_free(eth0)
//   net_device_switching_subscribe_to_event(0)   the event argument
//   net_device_ipv4_event_subscribe(eth0, 1)      device, event argument
//   net_device_ipv4_event_unsubscribe(eth0, 1)    a cancel repeats the
//   net_device_switching_event_unsubscribe(0)     arguments of its subscribe
//   net_device_ipv4_address_array_free(eth0)      the array's device
//   net_device_ipv6_address_array_free(eth0, configs)   an IPv6 static
//                                                  configuration array
// The device is the name the handle, subscription or array was handed out
// with; "NULL" stands for a NULL pointer and "?" for one the service never
// handed out. Deliveries of notifications are not calls and not journaled.
const std::vector<std::string> &journal();
void clear_journal();

// Double releases, uses after release, wrong release functions, unknown
// handles (as they happened), then everything still held, one line each,
// naming the call that caused or handed it out. Empty when clean. Calls are
// named by their journal line and number since reset, e.g.
//   double release: net_device_free(eth0) (call 9) of the device handle of
//     eth0 from net_device_switching_get_active_devices() (call 3), already
//     released by net_device_free(eth0) (call 8)
//   leak: IPv4 event subscription of eth0 from
//     net_device_ipv4_event_subscribe(eth0, 1) (call 6), never cancelled
// Line kinds: "double release", "use after release", "wrong release
// function", "wrong handle" (a handle of another kind given to a call),
// "unknown pointer", "null handle", "null out-parameter", "null callback",
// "second net_init", "net_deinit without net_init", "leak".
std::vector<std::string> problems();

} // namespace netd_sim
