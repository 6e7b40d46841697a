// SPDX-License-Identifier: MIT
// Typed reads of the nodes of a JSON scenario, each fault naming its path.
#include "scenario_json.h"

#include <algorithm>

namespace netd_sim::detail {

namespace {

// The type must match exactly, with no conversion: 1.0 is not accepted as an integer, nor 1 as a
// boolean. A JSON null is not a value node and fails the first test.
bool holds_value(JsonNode *node, GType type)
{
    return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == type;
}

// Never returns, and the readers depend on that: they go on to fetch the value with no else
// branch.
[[noreturn]] void wrong_type(JsonNode *node, const std::string &path, const char *expected)
{
    scenario_fault(path, std::string("expected ") + expected + ", found " + json_type_name(node));
}

} // namespace

void scenario_fault(const std::string &path, const std::string &what)
{
    throw ScenarioFault{path + ": " + what};
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// The article is part of the text because wrong_type puts it straight after "found", as in
// "expected an integer, found a string".
const char *json_type_name(JsonNode *node)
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
    // What remains once integers, doubles and booleans are ruled out, as parsed JSON has no other
    // scalar type.
    return "a string";
}

std::string child_path(const std::string &path, const std::string &key)
{
    // The root has an empty path, so its member "a" is named "a" and not ".a"; below that, "a" and
    // "b" give "a.b".
    return path.empty() ? key : path + "." + key;
}

std::string element_path(const std::string &path, guint index)
{
    // Indexes count from 0, so the third element of "a" is "a[2]".
    return path + "[" + std::to_string(index) + "]";
}

int64_t read_integer(JsonNode *node, const std::string &path, int64_t min, int64_t max)
{
    if (!holds_value(node, G_TYPE_INT64))
        wrong_type(node, path, "an integer");
    int64_t value = json_node_get_int(node);
    // Both bounds are allowed values. Reading -1 through read_uint32 reports "-1 is out of range
    // 0..4294967295".
    if (value < min || value > max)
        scenario_fault(path, std::to_string(value) + " is out of range " + std::to_string(min) + ".." +
                                 std::to_string(max));
    return value;
}

int32_t read_int32(JsonNode *node, const std::string &path)
{
    // The range check comes first, so the narrowing cast cannot change the value.
    return static_cast<int32_t>(read_integer(node, path, INT32_MIN, INT32_MAX));
}

uint32_t read_uint32(JsonNode *node, const std::string &path)
{
    return static_cast<uint32_t>(read_integer(node, path, 0, UINT32_MAX));
}

bool read_boolean(JsonNode *node, const std::string &path)
{
    if (!holds_value(node, G_TYPE_BOOLEAN))
        wrong_type(node, path, "a boolean");
    return json_node_get_boolean(node);
}

std::string read_text(JsonNode *node, const std::string &path)
{
    if (!holds_value(node, G_TYPE_STRING))
        wrong_type(node, path, "a string");
    return json_node_get_string(node);
}

std::vector<std::string> read_text_list(JsonNode *node, const std::string &path)
{
    std::vector<std::string> list;
    JsonArray *items = read_array(node, path);
    // The first element that is not a string throws, so a partial list is never returned. An empty
    // array gives an empty list.
    for (guint i = 0; i < json_array_get_length(items); i++)
        list.push_back(read_text(json_array_get_element(items, i), element_path(path, i)));
    return list;
}

JsonObject *read_object(JsonNode *node, const std::string &path)
{
    if (!JSON_NODE_HOLDS_OBJECT(node))
        wrong_type(node, path, "an object");
    // The object still belongs to the node: callers must not release it or use it after the node
    // is gone. The same holds for read_array.
    return json_node_get_object(node);
}

JsonArray *read_array(JsonNode *node, const std::string &path)
{
    if (!JSON_NODE_HOLDS_ARRAY(node))
        wrong_type(node, path, "an array");
    return json_node_get_array(node);
}

std::vector<std::string> member_names(JsonObject *object)
{
    std::vector<std::string> names;
    GList *members = json_object_get_members(object);
    for (GList *m = members; m != nullptr; m = m->next)
        names.emplace_back(static_cast<const char *>(m->data));
    // Frees the list cells only. The key strings belong to the object, which is why they were
    // copied above.
    g_list_free(members);
    return names;
}

void require_only_members(JsonObject *object, const std::string &path,
                          std::initializer_list<const char *> allowed)
{
    for (const std::string &key : member_names(object)) {
        // Compares text, not pointers, since key is a std::string. The first unknown key ends the
        // check.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            scenario_fault(path, "unknown key " + quoted(key));
    }
}

JsonNode *required_member(JsonObject *object, const std::string &path, const char *key)
{
    JsonNode *node = json_object_get_member(object, key);
    // Only an absent key is caught here. A key whose value is null still returns its node, and the
    // typed reader then reports "found null".
    if (node == nullptr)
        scenario_fault(path, std::string("missing key ") + quoted(key));
    return node;
}

} // namespace netd_sim::detail
