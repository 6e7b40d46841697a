// SPDX-License-Identifier: MIT
// The terminate handler the tool is linked with in place of libstdc++'s:
// what it prints for each way std::terminate is reached, and that it aborts.
// Installed with std::set_terminate here, so that the test holds whichever
// handler the test's own (shared) libstdc++ would take.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace __gnu_cxx {
void __verbose_terminate_handler();
}

namespace {

// Its what() ends in std::terminate as well (an exception out of a noexcept
// function): the handler, called again from itself, must not loop.
struct Unprintable : std::exception {
    const char *what() const noexcept override { std::terminate(); }
};

template <typename Exception> void raise(Exception e)
{
    throw e;
}

// An exception out of a noexcept function: std::terminate with it current.
// Thrown through a pointer, which the compiler cannot see through to warn.
template <typename Exception> [[noreturn]] void escape(Exception e) noexcept
{
    void (*volatile thrower)(Exception) = raise<Exception>;
    thrower(e);
    std::abort();
}

struct Case {
    const char *name;
    void (*end)();
    const char *stderr_pattern;
};

// The end of what the process writes: nothing more, but for the line in
// which qemu-user reports the signal when the test runs under it.
#define STDERR_END "(qemu: [^\n]*\n)?$"

const Case CASES[] = {
    {"a std::exception", [] { escape(std::runtime_error("boom")); },
     "^terminate called after throwing an instance of 'St13runtime_error'\n  what\\(\\):  boom\n" STDERR_END},
    {"another type", [] { escape(42); }, "^terminate called after throwing an instance of 'i'\n" STDERR_END},
    {"no exception", [] { std::terminate(); }, "^terminate called without an active exception\n" STDERR_END},
    {"terminate from the handler", [] { escape(Unprintable{}); },
     "^terminate called after throwing an instance of '[^']*Unprintable[^']*'\nterminate called "
     "recursively\n" STDERR_END},
};

TEST(TerminateHandler, PrintsWhatEndedTheProcessAndAborts)
{
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
                c.end();
            },
            ::testing::KilledBySignal(SIGABRT), c.stderr_pattern);
    }
}

} // namespace
