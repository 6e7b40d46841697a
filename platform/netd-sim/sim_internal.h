// SPDX-License-Identifier: MIT
// The simulator's state and the helpers its files share. Not for tests:
// they use netd_sim.h.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "netd/netd_values.h"
#include "netd_sim.h"

// The handle types are the simulator's own; a handle is only ever compared
// and looked up by address, its memory is a token that the sanitizers can
// watch once it has been released.
struct net_device {
    const char *name; // the latest name text handed out
};

struct net_subscription {
    unsigned serial;
};

namespace netd_sim::detail {

struct ModelDevice {
    Device device;
    bool removed = false; // gone from the model; its handles report NETD_ZOMBIFIED
};

// What a pointer handed out by the service is.
enum class Kind {
    device,
    switching_sub,
    device_sub,
    ipv4_address_sub,
    ipv6_address_sub,
    ipv4_event_sub,
    ipv6_event_sub,
    ipv4_addresses,
    ipv4_configs,
    ipv6_addresses,
    ipv6_configs,
};

const char *kind_text(Kind kind);
bool is_subscription(Kind kind);

struct Block {
    void *memory;
    size_t size;
};

// One thing handed out: a device handle, a subscription or an array, with
// the memory that belongs to it. Its memory stays allocated (quarantined)
// after release until reset(), so a pointer never names two things.
struct Item {
    Kind kind;
    ModelDevice *device = nullptr; // nullptr for the switching subscription
    std::string device_name;       // as the journal names it
    std::string handed_out_by;     // journal entry and call number
    std::string released_by;       // empty while held
    std::vector<Block> blocks;

    // Subscriptions.
    int event = NETD_EVENT_NONE;
    net_device_t via = nullptr; // the handle the subscription was made with
    net_switching_event_cb switching_cb = nullptr;
    net_device_event_cb device_cb = nullptr;
    net_address_event_cb address_cb = nullptr;
    net_config_event_cb config_cb = nullptr;
    void *user_data = nullptr;

    bool released() const { return !released_by.empty(); }
};

// A notification queued for one subscription.
struct Pending {
    Item *subscription;
    int value; // status, or the event id of a configuration event
};

// One entry of a scenario's timeline.
struct Step {
    int64_t at_ms;
    unsigned repeat;
    std::function<void()> action;
    const char *verb; // "set", "add", ...: the action's key in the file
};

struct FailureState {
    Failure failure;
    unsigned seen = 0; // matching calls so far
};

struct Sim {
    std::vector<std::unique_ptr<ModelDevice>> devices;
    std::vector<FailureState> failures;

    std::vector<std::string> journal;
    unsigned long calls = 0;
    FILE *journal_file = nullptr;

    std::unordered_map<const void *, std::unique_ptr<Item>> items;
    std::vector<Item *> handed_out; // in hand-out order
    std::vector<Item *> subscriptions;
    std::vector<std::string> violations;
    unsigned next_serial = 1;

    std::deque<Pending> queue;
    guint delivery_source = 0;

    std::vector<Step> timeline;
    size_t next_step = 0;
    gint64 timeline_start = 0;
    guint timeline_source = 0;

    bool initialized = false; // a net_init succeeded and no net_deinit followed
    // A net_deinit since reset() and no successful net_init after it: the
    // service is closed. Before the first net_init the model set up through
    // the control API answers, for tests that drive the service without it.
    bool closed = false;
    // Since reset(): NETD_SIM_SCENARIO was loaded, and its timeline started
    // by the first net_init that succeeded.
    bool scenario_loaded = false;
    bool timeline_started = false;
    bool exit_report_installed = false;
    size_t violations_reported = 0;
    std::vector<const Item *> leaks_reported;
};

// The one simulator of the process. Never destroyed, so that the report at
// exit still finds it.
Sim &sim();

// journal.cpp
// Appends entry to the journal and returns it with its call number, as the
// accounting names calls.
std::string journal_call(const std::string &entry);
void open_journal_file();

// accounting.cpp
// Registers item under key, the pointer the caller receives.
Item *hand_out_item(std::unique_ptr<Item> item, const void *key, const std::string &label);
Item *find_item(const void *pointer);
std::string journal_name(const void *pointer); // "eth0", "NULL" or "?"
void add_violation(const std::string &text);
// The item behind a pointer given to a call that uses it, or nullptr after
// recording why it cannot be used.
Item *usable_item(const void *pointer, Kind kind, const std::string &label);
// The item behind a pointer given to a release or cancel call, or nullptr
// after recording why it cannot be released (NULL records nothing).
Item *releasable_item(const void *pointer, std::initializer_list<Kind> kinds, const std::string &label);
void mark_released(Item *item, const std::string &label);
std::vector<std::string> leak_lines(std::vector<const Item *> *held = nullptr);
void forget_accounting();
// Writes to stderr every problem not written yet, "netd-sim: " in front.
void report_problems();

// device_calls.cpp
// A call on a device handle, journaled as "call(name)": the item of a
// usable handle, or nullptr with the problem recorded.
struct DeviceCall {
    std::string label;
    Item *item;
};
DeviceCall begin_device_call(const char *call, net_device_t device);
// Whether an out-parameter was given; records the problem when not.
bool check_out_parameter(const void *out, const std::string &label);
// The code of a call refused for a bad handle or argument.
constexpr int REFUSED = -22;        // -EINVAL
constexpr int NOT_CONNECTED = -107; // -ENOTCONN: after net_deinit
net_device_t hand_out_device(ModelDevice *device, const std::string &label);
// The text of the device's current name that the handle hands out; a new
// one after a rename.
const char *current_name(net_device_t device, const std::string &name);

// model.cpp
ModelDevice *live_device(const std::string &name);
// The live device of that name, else the last removed one.
ModelDevice *known_device(const std::string &name);
ModelDevice &require_device(const std::string &name, bool live);

// failures.cpp
// The failure that the call with this device hits, counting the call for
// every failure that matches it; nullptr when it answers normally.
const Failure *injected_failure(const char *call, const ModelDevice *device);
bool is_failable_call(const std::string &call);
bool call_takes_device(const std::string &call);

// notifications.cpp
// Queues value for every live subscription of this kind and device (and,
// for configuration events, this event id).
void queue_notification(Kind kind, const ModelDevice *device, int value);
void drop_notifications();

// scenario_parse.cpp
bool load_scenario(const char *path, std::string &error);

// scenario_play.cpp
void start_timeline();
void stop_timeline();

// device_calls.cpp, after the declarations they use: the reads of a
// device's values that the netd_*.cpp calls share.

// An integer read. An injected code 0 succeeds without storing anything.
int read_device_int(const char *call, net_device_t device, int32_t *out,
                    int32_t (*value)(const ModelDevice &));

// The value of a member of the device's model, for read_device_int.
template <int32_t Device::*field> int32_t model_field(const ModelDevice &m)
{
    return m.device.*field;
}

// A read that hands out a text or an array, which make(model, label)
// builds. An injected code 0 succeeds and stores NULL; leave_output stores
// a real one beside the failure, which the caller must release.
template <typename Output, typename Make>
int read_device_output(const char *call, net_device_t device, Output *out, Make make)
{
    DeviceCall c = begin_device_call(call, device);
    if (c.item == nullptr || !check_out_parameter(out, c.label))
        return REFUSED;
    ModelDevice *model = c.item->device;
    if (const Failure *f = injected_failure(call, model)) {
        if (f->code == 0)
            *out = nullptr;
        else if (f->leave_output)
            *out = make(model, c.label);
        return f->code;
    }
    *out = make(model, c.label);
    return 0;
}

} // namespace netd_sim::detail
