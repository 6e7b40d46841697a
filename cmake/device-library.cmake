# SPDX-License-Identifier: MIT
# One of the device's platform libraries, as an imported target: from explicit
# cache paths when both are given, else from its pkg-config module.
#   wait_online_device_library(TARGET MODULE PREFIX HEADER)
# The cache variables are WAIT_ONLINE_<PREFIX>_INCLUDE_DIR (the directory
# holding HEADER) and WAIT_ONLINE_<PREFIX>_LIBRARY (the library file).
function(wait_online_device_library target module prefix header)
  set(include_var WAIT_ONLINE_${prefix}_INCLUDE_DIR)
  set(library_var WAIT_ONLINE_${prefix}_LIBRARY)
  set(${include_var} "" CACHE PATH "Directory holding the device's ${header} (empty: pkg-config ${module})")
  set(${library_var} "" CACHE FILEPATH "The device's ${module} library file (empty: pkg-config ${module})")

  add_library(${target} INTERFACE IMPORTED GLOBAL)
  if(${include_var} AND ${library_var})
    if(NOT EXISTS "${${include_var}}/${header}")
      message(FATAL_ERROR "${include_var}: no ${header} in ${${include_var}}")
    endif()
    if(NOT EXISTS "${${library_var}}")
      message(FATAL_ERROR "${library_var}: ${${library_var}} does not exist")
    endif()
    target_include_directories(${target} INTERFACE ${${include_var}})
    target_link_libraries(${target} INTERFACE ${${library_var}})
    set(found "${${library_var}}")
  elseif(${include_var} OR ${library_var})
    message(FATAL_ERROR "${module}: give both ${include_var} and ${library_var}, or neither for pkg-config")
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
    target_link_libraries(${target} INTERFACE PkgConfig::${prefix})
    set(found "pkg-config ${module} ${${prefix}_VERSION} (${${prefix}_LINK_LIBRARIES})")
  endif()
  message(STATUS "Device ${module}: ${found}")
endfunction()
