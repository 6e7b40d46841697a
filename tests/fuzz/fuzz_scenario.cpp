// SPDX-License-Identifier: MIT
// The simulator's scenario parser: the input is the whole scenario file.
// Oracles: the sanitizers; a refused file gives one message naming the file;
// and a file that loads plays without a fault, every step of its timeline
// run as the timeline runs it (repeats included), since the parser promises
// to refuse at load whatever would fail later. Steps that raise signals are
// left out of the play: they would stop the fuzzer and hold it 100 ms.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "fuzz_check.h"
#include "sim_internal.h"

namespace {

// Beyond this many actions a file is only loaded, not played: a repeat of
// a million is valid, but would make the run slow, not deeper.
constexpr uint64_t PLAY_BUDGET = 20000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_input_path("scenario.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = fuzz_input_path("scenario.json");
    fuzz_write_input(path, data, size);

    using namespace netd_sim::detail;
    netd_sim::reset();
    std::string error;
    if (!load_scenario(path.c_str(), error)) {
        std::string prefix = "scenario " + path;
        FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0, "message \"%s\" does not name the file",
                   error.c_str());
        FUZZ_CHECK(strchr(error.c_str(), '\n') == nullptr, "message \"%s\" is more than one line",
                   error.c_str());
        return 0;
    }

    uint64_t actions = 0;
    for (const Step &step : sim().timeline)
        actions += step.repeat;
    if (actions > PLAY_BUDGET)
        return 0;
    // Copied: an action may not change the timeline, but the check should not rely on it.
    const std::vector<Step> steps = sim().timeline;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &step = steps[i];
        if (strcmp(step.verb, "raise") == 0)
            continue;
        try {
            for (unsigned r = 0; r < step.repeat; r++)
                step.action();
        } catch (const std::exception &e) {
            fuzz_fail("a loaded scenario fails while playing, step %zu at %lld ms (%s): %s", i,
                      static_cast<long long>(step.at_ms), step.verb, e.what());
        }
    }
    return 0;
}
