// SPDX-License-Identifier: MIT
// Typed reads of the nodes of a JSON scenario. Each read names where it is
// (a path such as "timeline[2].fields.lowerstate"); the first fault throws
// a ScenarioFault that says the path and what is wrong there.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace netd_sim::detail {

struct ScenarioFault {
    std::string text;
};

[[noreturn]] void scenario_fault(const std::string &path, const std::string &what);

std::string quoted(const std::string &text);
// "an object", "an integer", ...: what a node holds, for a message.
const char *json_type_name(JsonNode *node);

// The path of a member of the object at path, and of an element of the array at path.
std::string child_path(const std::string &path, const std::string &key);
std::string element_path(const std::string &path, guint index);

int64_t read_integer(JsonNode *node, const std::string &path, int64_t min, int64_t max);
int32_t read_int32(JsonNode *node, const std::string &path);
uint32_t read_uint32(JsonNode *node, const std::string &path);
bool read_boolean(JsonNode *node, const std::string &path);
std::string read_text(JsonNode *node, const std::string &path);
std::vector<std::string> read_text_list(JsonNode *node, const std::string &path);
JsonObject *read_object(JsonNode *node, const std::string &path);
JsonArray *read_array(JsonNode *node, const std::string &path);

// The member names of an object, in the file's order.
std::vector<std::string> member_names(JsonObject *object);
// Faults on a member whose name is not one of allowed.
void require_only_members(JsonObject *object, const std::string &path,
                          std::initializer_list<const char *> allowed);
// The member key, which must be there.
JsonNode *required_member(JsonObject *object, const std::string &path, const char *key);

} // namespace netd_sim::detail
