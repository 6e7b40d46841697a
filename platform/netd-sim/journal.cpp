// SPDX-License-Identifier: MIT
// The journal of calls: in memory for tests, and appended line by line to
// the file that NETD_SIM_JOURNAL names, so a process that never reaches
// net_deinit still leaves it complete.
#include <cstdlib>

#include "sim_internal.h"

namespace netd_sim::detail {

void open_journal_file()
{
    Sim &s = sim();
    const char *path = getenv("NETD_SIM_JOURNAL");
    if (s.journal_file != nullptr || path == nullptr || *path == '\0')
        return;
    s.journal_file = fopen(path, "w");
    if (s.journal_file == nullptr)
        fprintf(stderr, "netd-sim: cannot write the journal to %s\n", path);
}

std::string journal_call(const std::string &entry)
{
    Sim &s = sim();
    s.journal.push_back(entry);
    s.calls++;
    if (s.journal_file != nullptr) {
        fprintf(s.journal_file, "%s\n", entry.c_str());
        fflush(s.journal_file);
    }
    return entry + " (call " + std::to_string(s.calls) + ")";
}

} // namespace netd_sim::detail

namespace netd_sim {

const std::vector<std::string> &journal()
{
    return detail::sim().journal;
}

void clear_journal()
{
    detail::sim().journal.clear();
}

} // namespace netd_sim
