// SPDX-License-Identifier: MIT
// The signals a scenario step can raise, and the raising: all of one step
// in one callback, then the loop held so that they land in one iteration.
#include "scenario_signals.h"

#include <csignal>
#include <utility>
#include <vector>

#include "scenario_json.h"

namespace netd_sim::detail {

namespace {

constexpr gulong RAISE_HOLD_MS = 100;

const std::pair<const char *, int> SIGNALS[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
};

int signal_number(const std::string &name, const std::string &path)
{
    for (const auto &[signal_name, number] : SIGNALS) {
        if (name == signal_name)
            return number;
    }
    scenario_fault(path, "unknown signal " + quoted(name));
}

} // namespace

std::function<void()> raise_action(JsonNode *names, const std::string &path)
{
    std::vector<int> signals;
    JsonArray *list = read_array(names, path);
    for (guint i = 0; i < json_array_get_length(list); i++) {
        std::string p = element_path(path, i);
        signals.push_back(signal_number(read_text(json_array_get_element(list, i), p), p));
    }
    if (signals.empty())
        scenario_fault(path, "names no signal");
    return [signals] {
        for (int sig : signals)
            raise(sig);
        // GLib takes signals on its worker thread, which then marks their
        // sources ready. Holding the loop meanwhile, as a slow iteration
        // would, makes every signal of the step land in one iteration.
        g_usleep(RAISE_HOLD_MS * 1000);
    };
}

} // namespace netd_sim::detail
