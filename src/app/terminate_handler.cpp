// SPDX-License-Identifier: MIT
// The handler std::terminate calls, in place of libstdc++'s own, for the tool
// linked with the static libstdc++. libstdc++'s prints the type of the
// exception that nothing caught, demangled, and so brings its whole demangler
// along: 33 KB, a third of the device binary. This one prints the same lines
// with the type's mangled name (St9bad_alloc for std::bad_alloc), and aborts.
// Defined here, it is the definition the static link takes, and
// libstdc++'s is never pulled in.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    static bool terminating = false;
    if (terminating) {
        fputs("terminate called recursively\n", stderr);
        abort();
    }
    terminating = true;
    // Terminate also comes for a rethrow with no exception to rethrow.
    const std::type_info *type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        fputs("terminate called without an active exception\n", stderr);
        abort();
    }
    fprintf(stderr, "terminate called after throwing an instance of '%s'\n", type->name());
    try {
        throw;
    } catch (const std::exception &e) {
        fprintf(stderr, "  what():  %s\n", e.what());
    } catch (...) {
    }
    abort();
}

} // namespace __gnu_cxx
