// SPDX-License-Identifier: MIT
// The "raise" action of a scenario step: the signals it names and their
// raising while the timeline plays.
#pragma once

#include <json-glib/json-glib.h>

#include <functional>
#include <string>

namespace netd_sim::detail {

// The action of {"raise": [names]}, the list being the node at path.
std::function<void()> raise_action(JsonNode *names, const std::string &path);

} // namespace netd_sim::detail
