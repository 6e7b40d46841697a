# SPDX-License-Identifier: MIT
# Code size and start-up of every binary the build links.
#
# Each function and object in a section of its own, and the sections nothing
# refers to left out at the link: this drops what the static libstdc++ brings
# along unused (its std::random_device, with the binary's one 32-bit open()),
# about a fifth of wait-online, and the pages the loader maps for it at every
# boot.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)

# Link-time optimisation of the optimised build types with GCC, the device's
# compiler: a further 7 % off the device binary, and a fifth less CPU time at
# a start with 1000 links (bench/results.md). Not under the sanitizers or the
# fuzzing harnesses, nor with Clang, whose LTO needs its own linker plugin.
option(WAIT_ONLINE_LTO "Link-time optimisation of the optimised builds (GCC)" ON)
if(WAIT_ONLINE_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WAIT_ONLINE_SANITIZE AND NOT WAIT_ONLINE_FUZZ)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT WAIT_ONLINE_LTO_SUPPORTED OUTPUT lto_output LANGUAGES C CXX)
  if(WAIT_ONLINE_LTO_SUPPORTED)
    foreach(config RELEASE MINSIZEREL RELWITHDEBINFO)
      set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_${config} ON)
    endforeach()
  else()
    message(STATUS "No link-time optimisation: ${lto_output}")
  endif()
endif()
