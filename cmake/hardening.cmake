# SPDX-License-Identifier: MIT
# Hardening of every binary the build links: a root helper at boot that
# parses a configuration file and netlink messages. Position-independent
# executables, a stack protector, fortified libc calls, and the relocations
# resolved at start-up so that the GOT is read-only (full RELRO).
include(CheckCSourceCompiles)
include(CheckPIESupported)

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE needs optimisation, and under ASan it would hide the
# accesses ASan checks. Flags or a compiler that set it already (Debian's
# dpkg-buildflags, some distributions' GCC) keep their own level.
if(NOT WAIT_ONLINE_SANITIZE AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_c_source_compiles("
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is predefined
#endif
int main(void) { return 0; }" WAIT_ONLINE_FORTIFY_NOT_PREDEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(WAIT_ONLINE_FORTIFY_NOT_PREDEFINED)
    add_compile_definitions($<$<CONFIG:Release,MinSizeRel,RelWithDebInfo>:_FORTIFY_SOURCE=2>)
  endif()
endif()
