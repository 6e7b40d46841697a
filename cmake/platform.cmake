# SPDX-License-Identifier: MIT
# The platform that wait-online links: the project's own service and log
# handler (linux), or the device's own libnetd and libvexolog (device). Either
# way the system sees the two libraries through two targets:
#   wait-online-netd-headers  netd.h alone, for the system's library (which
#                             the tests link with the simulator)
#   wait-online-netd          netd.h and the service library
#   wait-online-vexolog       vexolog.h and the log handler library
set(WAIT_ONLINE_PLATFORM linux CACHE STRING
    "Platform libraries wait-online links: linux (the project's own) or device (the device's libnetd and libvexolog)")
set_property(CACHE WAIT_ONLINE_PLATFORM PROPERTY STRINGS linux device)

if(WAIT_ONLINE_PLATFORM STREQUAL "linux")
  add_library(wait-online-netd-headers INTERFACE)
  target_include_directories(wait-online-netd-headers INTERFACE ${PROJECT_SOURCE_DIR}/src/netd)
  add_library(wait-online-netd INTERFACE)
  target_link_libraries(wait-online-netd INTERFACE wait-online-netd-headers netd-linux)
  add_library(wait-online-vexolog INTERFACE)
  target_link_libraries(wait-online-vexolog INTERFACE vexolog)
  # The expectations of the device check, held against the project's own
  # headers: a change of netd.h that the check does not follow fails here.
  if(BUILD_TESTING)
    add_library(wait-online-abi-check OBJECT ${CMAKE_CURRENT_LIST_DIR}/device-abi-check.cpp)
    target_link_libraries(wait-online-abi-check PRIVATE wait-online-netd wait-online-vexolog)
  endif()
  return()
endif()
if(NOT WAIT_ONLINE_PLATFORM STREQUAL "device")
  message(FATAL_ERROR "WAIT_ONLINE_PLATFORM is \"${WAIT_ONLINE_PLATFORM}\": it must be linux or device")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/device-library.cmake)
wait_online_device_library(wait-online-netd libnetd NETD netd.h)
wait_online_device_library(wait-online-vexolog libvexolog VEXOLOG vexolog.h)
add_library(wait-online-netd-headers INTERFACE)
target_link_libraries(wait-online-netd-headers INTERFACE wait-online-netd)

include(${CMAKE_CURRENT_LIST_DIR}/device-abi-check.cmake)
wait_online_device_abi_check()
