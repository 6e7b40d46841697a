// SPDX-License-Identifier: MIT
// Reads a JSON scenario (README.md): the initial devices, the failures and
// the timeline. The whole file is checked before anything is applied; the
// first fault ends the load with one message naming where it is.
#include <json-glib/json-glib.h>

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "device_fields.h"
#include "scenario_json.h"
#include "scenario_signals.h"
#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

// An address entry, of which only "address" is required; an IPv4 entry has
// a valid lifetime too.
template <typename Address> Address read_address(JsonNode *node, const std::string &path)
{
    // The one difference between the two address types is settled at compile time here. It decides
    // both the keys that are accepted and whether a lifetime is read.
    constexpr bool with_lifetime = std::is_same_v<Address, Ipv4Address>;
    JsonObject *obj = read_object(node, path);
    if constexpr (with_lifetime)
        require_only_members(obj, path, {"address", "prefix_length", "valid_lifetime", "origin"});
    else
        require_only_members(obj, path, {"address", "prefix_length", "origin"});
    Address a;
    a.address = read_text(required_member(obj, path, "address"), child_path(path, "address"));
    // json_object_get_member gives nullptr for an absent key, so the field then keeps the value a
    // default Address has. The same pattern serves the other optional keys.
    if (JsonNode *n = json_object_get_member(obj, "prefix_length"))
        a.prefix_length = read_uint32(n, child_path(path, "prefix_length"));
    // For Ipv6Address this block is discarded before it is compiled, so the template asks for a
    // valid_lifetime member in Ipv4Address only.
    if constexpr (with_lifetime) {
        if (JsonNode *n = json_object_get_member(obj, "valid_lifetime"))
            a.valid_lifetime = read_uint32(n, child_path(path, "valid_lifetime"));
    }
    if (JsonNode *n = json_object_get_member(obj, "origin"))
        a.origin = read_int32(n, child_path(path, "origin"));
    return a;
}

// An empty array gives an empty list. Each element is read under its own indexed path, so that a
// fault in one entry points at that entry.
template <typename Address> std::vector<Address> read_address_list(JsonNode *node, const std::string &path)
{
    std::vector<Address> list;
    JsonArray *items = read_array(node, path);
    for (guint i = 0; i < json_array_get_length(items); i++)
        list.push_back(read_address<Address>(json_array_get_element(items, i), element_path(path, i)));
    return list;
}

using Setter = std::function<void(Device &)>;

// The value of a device field, by the field's type.
void read_field(JsonNode *node, const std::string &path, int32_t &value)
{
    value = read_int32(node, path);
}

void read_field(JsonNode *node, const std::string &path, bool &value)
{
    value = read_boolean(node, path);
}

void read_field(JsonNode *node, const std::string &path, std::string &value)
{
    value = read_text(node, path);
}

void read_field(JsonNode *node, const std::string &path, std::vector<std::string> &value)
{
    value = read_text_list(node, path);
}

void read_field(JsonNode *node, const std::string &path, std::vector<Ipv4Address> &value)
{
    value = read_address_list<Ipv4Address>(node, path);
}

void read_field(JsonNode *node, const std::string &path, std::vector<Ipv6Address> &value)
{
    value = read_address_list<Ipv6Address>(node, path);
}

// A setter of the field named key, from the node at path; empty when no
// field has that name.
Setter field_setter(const std::string &key, JsonNode *node, const std::string &path)
{
    const DeviceField *field = find_device_field(key);
    // The empty Setter is not a fault yet: read_device_fields tests for it and reports the unknown
    // key, since it knows the path of the enclosing object.
    if (field == nullptr)
        return nullptr;
    // The field table holds pointers to members of different types in a variant. The visit
    // instantiates the lambda for the type at hand, and that type picks the read_field overload,
    // so a field of a new type needs an overload of its own.
    return std::visit(
        [&](auto member) -> Setter {
            // This is the field's own type with the reference stripped, for example bool for a
            // bool member. It may start uninitialized because read_field either assigns it or
            // throws.
            std::remove_reference_t<decltype(std::declval<Device &>().*member)> value;
            read_field(node, path, value);
            // The member pointer and the value are captured by copy: a setter of a timeline step
            // runs long after the JSON tree it was read from is gone.
            return [member, value](Device &d) { d.*member = value; };
        },
        field->member);
}

// Turns each member of obj into a setter, in the file's order, without touching a device. That
// lets an initial device apply them at once and a "set" step keep them until it plays.
std::vector<Setter> read_device_fields(JsonObject *obj, const std::string &path, bool with_name)
{
    std::vector<Setter> setters;
    for (const std::string &key : member_names(obj)) {
        // Names follows devices by name and has no notion of a rename, so a step that changed a
        // name would make the checks of later steps wrong.
        if (key == "name" && !with_name)
            scenario_fault(path, "the name of a device cannot be set");
        Setter setter = field_setter(key, json_object_get_member(obj, key.c_str()), child_path(path, key));
        if (!setter)
            scenario_fault(path, "unknown key " + quoted(key));
        setters.push_back(std::move(setter));
    }
    return setters;
}

Device read_device(JsonNode *node, const std::string &path)
{
    JsonObject *obj = read_object(node, path);
    Device d;
    // Applied to a default Device, so fields the file leaves out keep their defaults.
    for (const Setter &set : read_device_fields(obj, path, true))
        set(d);
    // Called only for its fault when "name" is absent; the value itself was stored by the setters
    // above. The test below then catches a name that is there but empty.
    required_member(obj, path, "name");
    if (d.name.empty())
        scenario_fault(child_path(path, "name"), "a device needs a name");
    return d;
}

Failure read_failure(JsonNode *node, const std::string &path)
{
    JsonObject *obj = read_object(node, path);
    require_only_members(obj, path, {"call", "code", "device", "nth", "leave_output"});
    Failure f;
    f.call = read_text(required_member(obj, path, "call"), child_path(path, "call"));
    // The call is checked before the other keys, because whether "device" is allowed depends on
    // which call it is.
    if (!is_failable_call(f.call))
        scenario_fault(child_path(path, "call"), "no call " + quoted(f.call) + " that can fail");
    if (JsonNode *n = json_object_get_member(obj, "code"))
        f.code = read_int32(n, child_path(path, "code"));
    if (JsonNode *n = json_object_get_member(obj, "device")) {
        f.device = read_text(n, child_path(path, "device"));
        if (!call_takes_device(f.call))
            scenario_fault(child_path(path, "device"), quoted(f.call) + " takes no device");
    }
    if (JsonNode *n = json_object_get_member(obj, "nth"))
        f.nth = read_uint32(n, child_path(path, "nth"));
    if (JsonNode *n = json_object_get_member(obj, "leave_output"))
        f.leave_output = read_boolean(n, child_path(path, "leave_output"));
    return f;
}

// The device names that exist at each point of the timeline, to reject a
// step that names a device which is not there, and the indexes the model
// will give them, to reject one that a live device holds.
struct Names {
    // A removed device leaves live but stays in ever. Steps that change a device need it in live,
    // while notifications and failures are content with ever.
    std::set<std::string> live;
    std::set<std::string> ever;
    std::map<std::string, int32_t> indexes; // of the live devices
    int32_t highest_index = 1;              // as add_device counts them

    void require_live(const std::string &name, const std::string &path) const
    {
        if (live.count(name) == 0)
            scenario_fault(path, "unknown device " + quoted(name));
    }
    void require_known(const std::string &name, const std::string &path) const
    {
        if (ever.count(name) == 0)
            scenario_fault(path, "unknown device " + quoted(name));
    }
    // A failure may name a device that exists only later in the timeline.
    std::vector<std::pair<std::string, std::string>> failure_devices; // name, path

    void add(const Device &d, const std::string &path)
    {
        if (live.count(d.name) != 0)
            scenario_fault(path, "device " + quoted(d.name) + " exists already");
        // An ifindex of 0 asks for the next free number. Starting from highest_index 1, devices
        // given 0, 10 and 0 get 2, 10 and 11.
        int32_t index = d.ifindex != 0 ? d.ifindex : highest_index + 1;
        // Only live devices are compared, so a device may be given the explicit index of one that
        // was removed before it.
        for (const auto &[other, taken] : indexes) {
            if (taken == index)
                scenario_fault(path, "ifindex " + std::to_string(index) + " is " + quoted(other) + "'s");
        }
        highest_index = std::max(highest_index, index);
        indexes[d.name] = index;
        live.insert(d.name);
        ever.insert(d.name);
    }
    void remove(const std::string &name)
    {
        // highest_index stays as it is, so automatic numbering does not go back: after 2 and 3 are
        // given out and 3 is removed, the next device without an ifindex gets 4.
        live.erase(name);
        indexes.erase(name);
    }
};

// Picks the notification by its kind, and each branch checks the allowed keys itself, since they
// differ: "status" is optional and defaults to 0, "event_id" must be given, and "active_devices"
// takes no device.
std::function<void()> notify_action(JsonObject *obj, const std::string &path, Names &names)
{
    // The member is there without a check, because step_action comes here only for an entry in
    // which read_timeline found "notify".
    std::string kind = read_text(json_object_get_member(obj, "notify"), child_path(path, "notify"));
    if (kind == "active_devices") {
        require_only_members(obj, path, {"at", "repeat", "notify", "status"});
        int status = 0;
        if (JsonNode *n = json_object_get_member(obj, "status"))
            status = read_int32(n, child_path(path, "status"));
        return [status] { notify_active_devices(status); };
    }

    using Notify = void (*)(const std::string &, int);
    static const std::pair<const char *, Notify> BY_STATUS[] = {
        {"device", notify_device_event},
        {"ipv4_address", notify_ipv4_address},
        {"ipv6_address", notify_ipv6_address},
    };
    static const std::pair<const char *, Notify> BY_EVENT_ID[] = {
        {"ipv4_event", notify_ipv4_event},
        {"ipv6_event", notify_ipv6_event},
    };
    for (const auto &[name, notify] : BY_STATUS) {
        if (kind != name)
            continue;
        require_only_members(obj, path, {"at", "repeat", "notify", "device", "status"});
        std::string dev = read_text(required_member(obj, path, "device"), child_path(path, "device"));
        // A removed device passes, so a late notification for it can be played. A device that is
        // added only by a later step does not.
        names.require_known(dev, child_path(path, "device"));
        int status = 0;
        if (JsonNode *n = json_object_get_member(obj, "status"))
            status = read_int32(n, child_path(path, "status"));
        // The init-capture copies the function pointer out of the structured binding, so the
        // action does not refer to the loop's variables.
        return [to = notify, dev, status] { to(dev, status); };
    }
    for (const auto &[name, notify] : BY_EVENT_ID) {
        if (kind != name)
            continue;
        require_only_members(obj, path, {"at", "repeat", "notify", "device", "event_id"});
        std::string dev = read_text(required_member(obj, path, "device"), child_path(path, "device"));
        names.require_known(dev, child_path(path, "device"));
        int event_id = read_int32(required_member(obj, path, "event_id"), child_path(path, "event_id"));
        return [to = notify, dev, event_id] { to(dev, event_id); };
    }
    scenario_fault(child_path(path, "notify"), "unknown notification " + quoted(kind));
}

// Checks one entry and returns what it will do when played. It must be called in time order,
// because it also moves names forward: "add" and "remove" change the devices that the next entries
// may use.
std::function<void()> step_action(JsonObject *obj, const std::string &path, const std::string &verb,
                                  Names &names)
{
    JsonNode *arg = json_object_get_member(obj, verb.c_str());
    std::string arg_path = child_path(path, verb);
    if (verb == "notify")
        return notify_action(obj, path, names);
    if (verb == "set") {
        require_only_members(obj, path, {"at", "repeat", "set", "fields"});
        std::string name = read_text(arg, arg_path);
        // This asks whether the device exists at this step's time, not at load time: a "set" at 50
        // of a device added at 100 is a fault.
        names.require_live(name, arg_path);
        std::vector<Setter> setters =
            read_device_fields(read_object(required_member(obj, path, "fields"), child_path(path, "fields")),
                               child_path(path, "fields"), false);
        // All fields are set inside a single change call, so the model sees the step as one change
        // instead of one per field.
        return [name, setters] {
            change(name, [&setters](Device &d) {
                for (const Setter &set : setters)
                    set(d);
            });
        };
    }

    // "notify" and "set" have returned by now; the verbs left carry their whole argument under
    // their own key, so nothing else is allowed beside it.
    require_only_members(obj, path, {"at", "repeat", verb.c_str()});
    if (verb == "add") {
        Device d = read_device(arg, arg_path);
        // Recorded now, while add_device runs only when the step plays. Without this, later steps
        // that use the device would be refused.
        names.add(d, arg_path);
        return [d] { add_device(d); };
    }
    if (verb == "remove" || verb == "activate" || verb == "deactivate") {
        std::string name = read_text(arg, arg_path);
        names.require_live(name, arg_path);
        if (verb == "remove") {
            names.remove(name);
            return [name] { remove_device(name); };
        }
        bool active = verb == "activate";
        return [name, active] { change(name, [active](Device &d) { d.active = active; }); };
    }
    if (verb == "raise")
        return raise_action(arg, arg_path);
    // Only "fail" is left of VERBS. A verb added to that list without a branch above would be read
    // as a failure here.
    Failure f = read_failure(arg, arg_path);
    // The device cannot be checked yet, as a later entry may still add it; load_top_level does so
    // once the whole timeline is read.
    if (!f.device.empty())
        names.failure_devices.emplace_back(f.device, child_path(arg_path, "device"));
    return [f] { fail(f); };
}

const char *const VERBS[] = {"set", "add", "remove", "activate", "deactivate", "notify", "raise", "fail"};

struct Entry {
    JsonObject *obj;
    std::string path;
    int64_t at;
    guint index; // place in the file
};

// Works in two passes: the first reads only the times, the second checks the actions in sorted
// order, since Names has to follow the devices as they will exist while playing. A bad "at" is
// therefore reported before a bad action, wherever they stand in the file.
std::vector<Step> read_timeline(JsonNode *node, Names &names)
{
    JsonArray *list = read_array(node, "timeline");
    std::vector<Entry> entries;
    for (guint i = 0; i < json_array_get_length(list); i++) {
        std::string path = element_path("timeline", i);
        JsonObject *obj = read_object(json_array_get_element(list, i), path);
        // The upper limit keeps the time within what schedule_next_step can pass to g_timeout_add
        // as a guint.
        int64_t at = read_integer(required_member(obj, path, "at"), child_path(path, "at"), 0, INT32_MAX);
        entries.push_back({obj, path, at, i});
    }
    // In time order; entries of the same time keep the order of the file.
    // Not std::stable_sort: libstdc++ 12's uses get_temporary_buffer, which
    // Clang reports as deprecated in C++20.
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.at != b.at ? a.at < b.at : a.index < b.index; });

    std::vector<Step> steps;
    for (const Entry &e : entries) {
        std::string verb;
        for (const char *v : VERBS) {
            // All verbs are tried even after a match, so that an entry with two actions is refused
            // instead of one of them being silently ignored.
            if (json_object_has_member(e.obj, v)) {
                if (!verb.empty())
                    scenario_fault(e.path, "holds both " + quoted(verb) + " and " + quoted(v));
                verb = v;
            }
        }
        if (verb.empty())
            scenario_fault(e.path, "holds no action (set, add, remove, activate, deactivate, notify, "
                                   "raise or fail)");
        unsigned repeat = 1;
        if (JsonNode *n = json_object_get_member(e.obj, "repeat")) {
            repeat = static_cast<unsigned>(read_integer(n, child_path(e.path, "repeat"), 1, 1000000));
            // A second add or remove of the same device could only fail while playing.
            if (repeat > 1 && (verb == "add" || verb == "remove"))
                scenario_fault(child_path(e.path, "repeat"),
                               quoted(verb) + " can run only once, not " + std::to_string(repeat) + " times");
        }
        // Step keeps a bare pointer, so it must point at the literal in VERBS and not into the
        // local string. The search succeeds because verb was copied from that list.
        const char *verb_text = *std::find(std::begin(VERBS), std::end(VERBS), verb);
        steps.push_back({e.at, repeat, step_action(e.obj, e.path, verb, names), verb_text});
    }
    return steps;
}

// The order of reading matters: the initial devices fill names first, the timeline then starts
// from them, and failures are matched against both. All three keys are optional, and an absent one
// counts as empty.
void load_top_level(JsonNode *root)
{
    if (root == nullptr)
        throw ScenarioFault{"holds no JSON value"};
    if (!JSON_NODE_HOLDS_OBJECT(root))
        throw ScenarioFault{std::string("expected an object at the top, found ") + json_type_name(root)};
    JsonObject *top = json_node_get_object(root);
    require_only_members(top, "top level", {"devices", "failures", "timeline"});

    Names names;
    std::vector<Device> devices;
    if (JsonNode *n = json_object_get_member(top, "devices")) {
        JsonArray *list = read_array(n, "devices");
        for (guint i = 0; i < json_array_get_length(list); i++) {
            std::string path = element_path("devices", i);
            devices.push_back(read_device(json_array_get_element(list, i), path));
            names.add(devices.back(), path);
        }
    }

    std::vector<Step> steps;
    if (JsonNode *n = json_object_get_member(top, "timeline"))
        steps = read_timeline(n, names);

    std::vector<Failure> failures;
    if (JsonNode *n = json_object_get_member(top, "failures")) {
        JsonArray *list = read_array(n, "failures");
        for (guint i = 0; i < json_array_get_length(list); i++) {
            std::string path = element_path("failures", i);
            failures.push_back(read_failure(json_array_get_element(list, i), path));
            if (!failures.back().device.empty())
                names.failure_devices.emplace_back(failures.back().device, child_path(path, "device"));
        }
    }
    // By now ever holds the initial devices and those any step adds, so a failure may name a
    // device before it exists or after it is gone.
    for (const auto &[name, path] : names.failure_devices)
        names.require_known(name, path);

    // The checks that throw a ScenarioFault all lie above, so a faulty file leaves the model as it
    // was. Keep new checks above this point.
    for (const Device &d : devices)
        add_device(d);
    for (const Failure &f : failures)
        fail(f);
    // The steps are only stored; start_timeline sets them going.
    sim().timeline = std::move(steps);
}

// The message is one line: a newline or other control character that the
// file put into a name or that the JSON parser quotes is written escaped.
std::string one_line(const std::string &text)
{
    std::string out;
    // Taken as unsigned char, because with a signed char the bytes of UTF-8 text would be
    // negative, count as less than 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            // Holds a backslash, an x, two hex digits and the terminating null: a tab becomes
            // \x09.
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

// Returns false with a one-line message in error, or true with error left untouched.
bool load_scenario(const char *path, std::string &error)
{
    // The parser owns the tree and is released on return, so nothing stored in the simulator may
    // point into it.
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) gerror = nullptr;
    std::string prefix = std::string("scenario ") + path;
    if (!json_parser_load_from_file(parser, path, &gerror)) {
        // A parse error names the file, line and column itself.
        std::string message = gerror->message;
        // Avoids naming the file twice: "a.json:3:5: text" becomes "scenario a.json:3:5: text",
        // while a message without that start gets the path from prefix.
        if (message.rfind(std::string(path) + ":", 0) == 0)
            error = one_line("scenario " + message);
        else
            error = one_line(prefix + ": " + message);
        return false;
    }
    try {
        load_top_level(json_parser_get_root(parser));
    } catch (const ScenarioFault &e) {
        error = one_line(prefix + ": " + e.text);
        return false;
    }
    return true;
}

} // namespace netd_sim::detail
