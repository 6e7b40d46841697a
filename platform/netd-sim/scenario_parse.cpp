// SPDX-License-Identifier: MIT
// Reads a JSON scenario (README.md): the initial devices, the failures and
// the timeline. The whole file is checked before anything is applied; the
// first fault ends the load with one message naming where it is.
#include <json-glib/json-glib.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <stdexcept>
#include <variant>

#include "sim_internal.h"

namespace netd_sim::detail {

namespace {

struct ScenarioError {
    std::string text;
};

[[noreturn]] void fault(const std::string &path, const std::string &what)
{
    throw ScenarioError{path + ": " + what};
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

const char *type_name(JsonNode *node)
{
    switch (json_node_get_node_type(node)) {
    case JSON_NODE_OBJECT:
        return "an object";
    case JSON_NODE_ARRAY:
        return "an array";
    case JSON_NODE_NULL:
        return "null";
    case JSON_NODE_VALUE:
        break;
    }
    GType type = json_node_get_value_type(node);
    if (type == G_TYPE_INT64)
        return "an integer";
    if (type == G_TYPE_DOUBLE)
        return "a number";
    if (type == G_TYPE_BOOLEAN)
        return "a boolean";
    return "a string";
}

bool is_value(JsonNode *node, GType type)
{
    return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == type;
}

[[noreturn]] void wrong_type(JsonNode *node, const std::string &path, const char *expected)
{
    fault(path, std::string("expected ") + expected + ", found " + type_name(node));
}

int64_t integer(JsonNode *node, const std::string &path, int64_t min, int64_t max)
{
    if (!is_value(node, G_TYPE_INT64))
        wrong_type(node, path, "an integer");
    int64_t value = json_node_get_int(node);
    if (value < min || value > max)
        fault(path,
              std::to_string(value) + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
    return value;
}

int32_t int32(JsonNode *node, const std::string &path)
{
    return static_cast<int32_t>(integer(node, path, INT32_MIN, INT32_MAX));
}

uint32_t uint32(JsonNode *node, const std::string &path)
{
    return static_cast<uint32_t>(integer(node, path, 0, UINT32_MAX));
}

bool boolean(JsonNode *node, const std::string &path)
{
    if (!is_value(node, G_TYPE_BOOLEAN))
        wrong_type(node, path, "a boolean");
    return json_node_get_boolean(node);
}

std::string text(JsonNode *node, const std::string &path)
{
    if (!is_value(node, G_TYPE_STRING))
        wrong_type(node, path, "a string");
    return json_node_get_string(node);
}

JsonObject *object(JsonNode *node, const std::string &path)
{
    if (!JSON_NODE_HOLDS_OBJECT(node))
        wrong_type(node, path, "an object");
    return json_node_get_object(node);
}

JsonArray *array(JsonNode *node, const std::string &path)
{
    if (!JSON_NODE_HOLDS_ARRAY(node))
        wrong_type(node, path, "an array");
    return json_node_get_array(node);
}

std::vector<std::string> keys(JsonObject *obj)
{
    std::vector<std::string> names;
    GList *members = json_object_get_members(obj);
    for (GList *m = members; m != nullptr; m = m->next)
        names.emplace_back(static_cast<const char *>(m->data));
    g_list_free(members);
    return names;
}

void only_keys(JsonObject *obj, const std::string &path, std::initializer_list<const char *> allowed)
{
    for (const std::string &key : keys(obj)) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            fault(path, "unknown key " + quoted(key));
    }
}

JsonNode *required(JsonObject *obj, const std::string &path, const char *key)
{
    JsonNode *node = json_object_get_member(obj, key);
    if (node == nullptr)
        fault(path, std::string("missing key ") + quoted(key));
    return node;
}

std::string child(const std::string &path, const std::string &key)
{
    return path.empty() ? key : path + "." + key;
}

std::string element(const std::string &path, guint index)
{
    return path + "[" + std::to_string(index) + "]";
}

// Device fields, by the names of netd_sim::Device.
using Setter = std::function<void(Device &)>;
using Member = std::variant<int32_t Device::*, bool Device::*, std::string Device::*,
                            std::vector<std::string> Device::*>;

struct Field {
    const char *name;
    Member member;
};

const Field PLAIN_FIELDS[] = {
    {"name", &Device::name},
    {"name_null", &Device::name_null},
    {"ifindex", &Device::ifindex},
    {"active", &Device::active},
    {"lowerstate", &Device::lowerstate},
    {"zombified", &Device::zombified},
    {"type", &Device::type},
    {"bridge", &Device::bridge},
    {"ipv4_enabled", &Device::ipv4_enabled},
    {"ipv4_link_local_mode", &Device::ipv4_link_local_mode},
    {"ipv4_config_mode", &Device::ipv4_config_mode},
    {"ipv4_static", &Device::ipv4_static},
    {"ipv6_enabled", &Device::ipv6_enabled},
    {"ipv6_config_mode", &Device::ipv6_config_mode},
    {"ipv6_ra_mode", &Device::ipv6_ra_mode},
    {"ipv6_static", &Device::ipv6_static},
};

std::vector<std::string> text_list(JsonNode *node, const std::string &path)
{
    std::vector<std::string> list;
    JsonArray *items = array(node, path);
    for (guint i = 0; i < json_array_get_length(items); i++)
        list.push_back(text(json_array_get_element(items, i), element(path, i)));
    return list;
}

Ipv4Address ipv4_address(JsonNode *node, const std::string &path)
{
    JsonObject *obj = object(node, path);
    only_keys(obj, path, {"address", "prefix_length", "valid_lifetime", "origin"});
    Ipv4Address a;
    a.address = text(required(obj, path, "address"), child(path, "address"));
    if (JsonNode *n = json_object_get_member(obj, "prefix_length"))
        a.prefix_length = uint32(n, child(path, "prefix_length"));
    if (JsonNode *n = json_object_get_member(obj, "valid_lifetime"))
        a.valid_lifetime = uint32(n, child(path, "valid_lifetime"));
    if (JsonNode *n = json_object_get_member(obj, "origin"))
        a.origin = int32(n, child(path, "origin"));
    return a;
}

Ipv6Address ipv6_address(JsonNode *node, const std::string &path)
{
    JsonObject *obj = object(node, path);
    only_keys(obj, path, {"address", "prefix_length", "origin"});
    Ipv6Address a;
    a.address = text(required(obj, path, "address"), child(path, "address"));
    if (JsonNode *n = json_object_get_member(obj, "prefix_length"))
        a.prefix_length = uint32(n, child(path, "prefix_length"));
    if (JsonNode *n = json_object_get_member(obj, "origin"))
        a.origin = int32(n, child(path, "origin"));
    return a;
}

template <typename Address>
std::vector<Address> address_list(JsonNode *node, const std::string &path,
                                  Address (*parse)(JsonNode *, const std::string &))
{
    std::vector<Address> list;
    JsonArray *items = array(node, path);
    for (guint i = 0; i < json_array_get_length(items); i++)
        list.push_back(parse(json_array_get_element(items, i), element(path, i)));
    return list;
}

Setter plain_setter(const Member &member, JsonNode *node, const std::string &path)
{
    if (auto m = std::get_if<int32_t Device::*>(&member)) {
        int32_t v = int32(node, path);
        return [m = *m, v](Device &d) { d.*m = v; };
    }
    if (auto m = std::get_if<bool Device::*>(&member)) {
        bool v = boolean(node, path);
        return [m = *m, v](Device &d) { d.*m = v; };
    }
    if (auto m = std::get_if<std::string Device::*>(&member)) {
        std::string v = text(node, path);
        return [m = *m, v](Device &d) { d.*m = v; };
    }
    auto m = std::get<std::vector<std::string> Device::*>(member);
    std::vector<std::string> v = text_list(node, path);
    return [m, v](Device &d) { d.*m = v; };
}

Setter field_setter(const std::string &key, JsonNode *node, const std::string &path)
{
    if (key == "ipv4_addresses") {
        auto v = address_list(node, path, ipv4_address);
        return [v](Device &d) { d.ipv4_addresses = v; };
    }
    if (key == "ipv6_addresses") {
        auto v = address_list(node, path, ipv6_address);
        return [v](Device &d) { d.ipv6_addresses = v; };
    }
    for (const Field &f : PLAIN_FIELDS) {
        if (key == f.name)
            return plain_setter(f.member, node, path);
    }
    return nullptr;
}

std::vector<Setter> device_fields(JsonObject *obj, const std::string &path, bool with_name)
{
    std::vector<Setter> setters;
    for (const std::string &key : keys(obj)) {
        if (key == "name" && !with_name)
            fault(path, "the name of a device cannot be set");
        Setter setter = field_setter(key, json_object_get_member(obj, key.c_str()), child(path, key));
        if (!setter)
            fault(path, "unknown key " + quoted(key));
        setters.push_back(std::move(setter));
    }
    return setters;
}

Device device(JsonNode *node, const std::string &path)
{
    JsonObject *obj = object(node, path);
    Device d;
    for (const Setter &set : device_fields(obj, path, true))
        set(d);
    required(obj, path, "name");
    if (d.name.empty())
        fault(child(path, "name"), "a device needs a name");
    return d;
}

Failure failure(JsonNode *node, const std::string &path)
{
    JsonObject *obj = object(node, path);
    only_keys(obj, path, {"call", "code", "device", "nth", "leave_output"});
    Failure f;
    f.call = text(required(obj, path, "call"), child(path, "call"));
    if (!is_failable_call(f.call))
        fault(child(path, "call"), "no call " + quoted(f.call) + " that can fail");
    if (JsonNode *n = json_object_get_member(obj, "code"))
        f.code = int32(n, child(path, "code"));
    if (JsonNode *n = json_object_get_member(obj, "device")) {
        f.device = text(n, child(path, "device"));
        if (!call_takes_device(f.call))
            fault(child(path, "device"), quoted(f.call) + " takes no device");
    }
    if (JsonNode *n = json_object_get_member(obj, "nth"))
        f.nth = uint32(n, child(path, "nth"));
    if (JsonNode *n = json_object_get_member(obj, "leave_output"))
        f.leave_output = boolean(n, child(path, "leave_output"));
    return f;
}

constexpr gulong RAISE_HOLD_MS = 100;

int signal_number(const std::string &name, const std::string &path)
{
    static const std::pair<const char *, int> SIGNALS[] = {
        {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
    };
    for (const auto &[signal_name, number] : SIGNALS) {
        if (name == signal_name)
            return number;
    }
    fault(path, "unknown signal " + quoted(name));
}

// The device names that exist at each point of the timeline, to reject a
// step that names a device which is not there.
struct Names {
    std::set<std::string> live;
    std::set<std::string> ever;

    void require_live(const std::string &name, const std::string &path) const
    {
        if (live.count(name) == 0)
            fault(path, "unknown device " + quoted(name));
    }
    void require_known(const std::string &name, const std::string &path) const
    {
        if (ever.count(name) == 0)
            fault(path, "unknown device " + quoted(name));
    }
    // A failure may name a device that exists only later in the timeline.
    std::vector<std::pair<std::string, std::string>> failure_devices; // name, path

    void add(const std::string &name, const std::string &path)
    {
        if (live.count(name) != 0)
            fault(path, "device " + quoted(name) + " exists already");
        live.insert(name);
        ever.insert(name);
    }
};

std::function<void()> notify_action(JsonObject *obj, const std::string &path, Names &names)
{
    std::string kind = text(json_object_get_member(obj, "notify"), child(path, "notify"));
    if (kind == "active_devices") {
        only_keys(obj, path, {"at", "repeat", "notify", "status"});
        int status = 0;
        if (JsonNode *n = json_object_get_member(obj, "status"))
            status = int32(n, child(path, "status"));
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
        only_keys(obj, path, {"at", "repeat", "notify", "device", "status"});
        std::string dev = text(required(obj, path, "device"), child(path, "device"));
        names.require_known(dev, child(path, "device"));
        int status = 0;
        if (JsonNode *n = json_object_get_member(obj, "status"))
            status = int32(n, child(path, "status"));
        return [to = notify, dev, status] { to(dev, status); };
    }
    for (const auto &[name, notify] : BY_EVENT_ID) {
        if (kind != name)
            continue;
        only_keys(obj, path, {"at", "repeat", "notify", "device", "event_id"});
        std::string dev = text(required(obj, path, "device"), child(path, "device"));
        names.require_known(dev, child(path, "device"));
        int event_id = int32(required(obj, path, "event_id"), child(path, "event_id"));
        return [to = notify, dev, event_id] { to(dev, event_id); };
    }
    fault(child(path, "notify"), "unknown notification " + quoted(kind));
}

std::function<void()> step_action(JsonObject *obj, const std::string &path, const std::string &verb,
                                  Names &names)
{
    JsonNode *arg = json_object_get_member(obj, verb.c_str());
    std::string arg_path = child(path, verb);
    if (verb == "notify")
        return notify_action(obj, path, names);
    if (verb == "set") {
        only_keys(obj, path, {"at", "repeat", "set", "fields"});
        std::string name = text(arg, arg_path);
        names.require_live(name, arg_path);
        std::vector<Setter> setters = device_fields(
            object(required(obj, path, "fields"), child(path, "fields")), child(path, "fields"), false);
        return [name, setters] {
            change(name, [&setters](Device &d) {
                for (const Setter &set : setters)
                    set(d);
            });
        };
    }

    only_keys(obj, path, {"at", "repeat", verb.c_str()});
    if (verb == "add") {
        Device d = device(arg, arg_path);
        names.add(d.name, arg_path);
        return [d] { add_device(d); };
    }
    if (verb == "remove" || verb == "activate" || verb == "deactivate") {
        std::string name = text(arg, arg_path);
        names.require_live(name, arg_path);
        if (verb == "remove") {
            names.live.erase(name);
            return [name] { remove_device(name); };
        }
        bool active = verb == "activate";
        return [name, active] { change(name, [active](Device &d) { d.active = active; }); };
    }
    if (verb == "raise") {
        std::vector<int> signals;
        JsonArray *list = array(arg, arg_path);
        for (guint i = 0; i < json_array_get_length(list); i++) {
            std::string p = element(arg_path, i);
            signals.push_back(signal_number(text(json_array_get_element(list, i), p), p));
        }
        if (signals.empty())
            fault(arg_path, "names no signal");
        return [signals] {
            for (int sig : signals)
                raise(sig);
            // GLib takes signals on its worker thread, which then marks their
            // sources ready. Holding the loop meanwhile, as a slow iteration
            // would, makes every signal of the step land in one iteration.
            g_usleep(RAISE_HOLD_MS * 1000);
        };
    }
    Failure f = failure(arg, arg_path);
    if (!f.device.empty())
        names.failure_devices.emplace_back(f.device, child(arg_path, "device"));
    return [f] { fail(f); };
}

const char *const VERBS[] = {"set", "add", "remove", "activate", "deactivate", "notify", "raise", "fail"};

struct Entry {
    JsonObject *obj;
    std::string path;
    int64_t at;
    guint index; // place in the file
};

std::vector<Step> timeline(JsonNode *node, Names &names)
{
    JsonArray *list = array(node, "timeline");
    std::vector<Entry> entries;
    for (guint i = 0; i < json_array_get_length(list); i++) {
        std::string path = element("timeline", i);
        JsonObject *obj = object(json_array_get_element(list, i), path);
        int64_t at = integer(required(obj, path, "at"), child(path, "at"), 0, INT32_MAX);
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
            if (json_object_has_member(e.obj, v)) {
                if (!verb.empty())
                    fault(e.path, "holds both " + quoted(verb) + " and " + quoted(v));
                verb = v;
            }
        }
        if (verb.empty())
            fault(e.path, "holds no action (set, add, remove, activate, deactivate, notify, "
                          "raise or fail)");
        unsigned repeat = 1;
        if (JsonNode *n = json_object_get_member(e.obj, "repeat")) {
            repeat = static_cast<unsigned>(integer(n, child(e.path, "repeat"), 1, 1000000));
            // A second add or remove of the same device could only fail while playing.
            if (repeat > 1 && (verb == "add" || verb == "remove"))
                fault(child(e.path, "repeat"),
                      quoted(verb) + " can run only once, not " + std::to_string(repeat) + " times");
        }
        const char *verb_text = *std::find(std::begin(VERBS), std::end(VERBS), verb);
        steps.push_back({e.at, repeat, step_action(e.obj, e.path, verb, names), verb_text});
    }
    return steps;
}

void load(JsonNode *root)
{
    if (root == nullptr)
        throw ScenarioError{"holds no JSON value"};
    if (!JSON_NODE_HOLDS_OBJECT(root))
        throw ScenarioError{std::string("expected an object at the top, found ") + type_name(root)};
    JsonObject *top = json_node_get_object(root);
    only_keys(top, "top level", {"devices", "failures", "timeline"});

    Names names;
    std::vector<Device> devices;
    if (JsonNode *n = json_object_get_member(top, "devices")) {
        JsonArray *list = array(n, "devices");
        for (guint i = 0; i < json_array_get_length(list); i++) {
            std::string path = element("devices", i);
            devices.push_back(device(json_array_get_element(list, i), path));
            names.add(devices.back().name, path);
        }
    }

    std::vector<Step> steps;
    if (JsonNode *n = json_object_get_member(top, "timeline"))
        steps = timeline(n, names);

    std::vector<Failure> failures;
    if (JsonNode *n = json_object_get_member(top, "failures")) {
        JsonArray *list = array(n, "failures");
        for (guint i = 0; i < json_array_get_length(list); i++) {
            std::string path = element("failures", i);
            failures.push_back(failure(json_array_get_element(list, i), path));
            if (!failures.back().device.empty())
                names.failure_devices.emplace_back(failures.back().device, child(path, "device"));
        }
    }
    for (const auto &[name, path] : names.failure_devices)
        names.require_known(name, path);

    for (const Device &d : devices)
        add_device(d);
    for (const Failure &f : failures)
        fail(f);
    sim().timeline = std::move(steps);
}

// The message is one line: a newline or other control character that the
// file put into a name or that the JSON parser quotes is written escaped.
std::string one_line(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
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

bool load_scenario(const char *path, std::string &error)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) gerror = nullptr;
    std::string prefix = std::string("scenario ") + path;
    if (!json_parser_load_from_file(parser, path, &gerror)) {
        // A parse error names the file, line and column itself.
        std::string message = gerror->message;
        if (message.rfind(std::string(path) + ":", 0) == 0)
            error = one_line("scenario " + message);
        else
            error = one_line(prefix + ": " + message);
        return false;
    }
    try {
        load(json_parser_get_root(parser));
    } catch (const ScenarioError &e) {
        error = one_line(prefix + ": " + e.text);
        return false;
    }
    return true;
}

} // namespace netd_sim::detail
