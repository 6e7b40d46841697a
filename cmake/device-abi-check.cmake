# SPDX-License-Identifier: MIT
# Proves at configure time that the device's netd.h and vexolog.h declare
# every function, callback type and entry the system uses with exactly the
# type and layout of the project's netd.h (device-abi-check.cpp, which the
# default build compiles against the project's own headers). Each mismatch
# fails the configure with one line naming the declaration.
function(wait_online_device_abi_check)
  # Compiled, not linked: the declarations are all it looks at.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(matches ${CMAKE_BINARY_DIR}/device-abi-check
              SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/device-abi-check.cpp
              LINK_LIBRARIES wait-online-netd wait-online-vexolog
              CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
              OUTPUT_VARIABLE output)
  if(matches)
    message(STATUS "Device netd.h and vexolog.h: every declaration the system uses matches")
    return()
  endif()
  # The compiler's own wording: "static assertion failed: netd.h: ..." for a
  # mismatch, any other error (a declaration missing) as it comes.
  string(REPLACE "\n" ";" lines "${output}")
  set(found "")
  foreach(line IN LISTS lines)
    # GCC: "static assertion failed: MESSAGE"; Clang: "static_assert failed
    # due to requirement '...' "MESSAGE"".
    if(line MATCHES "error: .*[ \"]((netd|vexolog)\\.h: [^\"]*)\"?$")
      list(APPEND found "${CMAKE_MATCH_1}")
    elseif(line MATCHES "error: (.*)$")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT found)
    list(APPEND found "the check does not compile:\n${output}")
  endif()
  list(REMOVE_DUPLICATES found)
  # A leading space keeps CMake from wrapping the line.
  list(TRANSFORM found PREPEND " ")
  list(JOIN found "\n" found)
  message(FATAL_ERROR "${found}")
endfunction()
