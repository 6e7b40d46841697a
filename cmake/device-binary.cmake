# SPDX-License-Identifier: MIT
# What the cross build proves about the wait-online binary for the device: its
# stripped size, printed as the last step of the build, and (as a test run on
# the build machine) that it is a 32-bit ARM executable with the hard-float ABI.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

if(BUILD_TESTING)
  # CMake runs this natively: the command is cmake itself, not a target of the
  # cross build, so no emulator is put in front of it.
  add_test(NAME wait_online_device_elf
           COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DBINARY=$<TARGET_FILE:wait-online>
                   -P ${CMAKE_CURRENT_LIST_DIR}/device-binary-elf.cmake)
endif()

# The cross binutils' size, named as the compiler is (arm-linux-gnueabihf-g++:
# arm-linux-gnueabihf-size); a toolchain without one gets no report.
string(REGEX REPLACE "[^-/]+$" "" tool_prefix "${CMAKE_CXX_COMPILER}")
find_program(WAIT_ONLINE_SIZE_TOOL NAMES ${tool_prefix}size ${CMAKE_LIBRARY_ARCHITECTURE}-size)
if(NOT WAIT_ONLINE_SIZE_TOOL OR NOT CMAKE_STRIP)
  return()
endif()

add_custom_target(size-report ALL
  COMMAND ${CMAKE_COMMAND}
          -DSTRIP=${CMAKE_STRIP} -DSIZE=${WAIT_ONLINE_SIZE_TOOL}
          -DBINARY=$<TARGET_FILE:wait-online>
          -DSTRIPPED=${CMAKE_BINARY_DIR}/wait-online.stripped
          -P ${CMAKE_CURRENT_LIST_DIR}/device-binary-size.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/wait-online.stripped
  VERBATIM)

# The report depends on every target the build makes, so that a parallel build
# prints it last rather than somewhere among the test executables.
function(wait_online_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    wait_online_all_targets(${subdir} sub)
    list(APPEND targets ${sub})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

wait_online_all_targets(${CMAKE_SOURCE_DIR} all_targets)
foreach(target IN LISTS all_targets)
  get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
  get_target_property(type ${target} TYPE)
  if(NOT target STREQUAL "size-report" AND NOT excluded AND NOT type STREQUAL "INTERFACE_LIBRARY")
    add_dependencies(size-report ${target})
  endif()
endforeach()
