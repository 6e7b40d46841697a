# SPDX-License-Identifier: MIT
# Proves at configure time that the device's netd.h and vexolog.h declare
# every function, callback type and entry the system uses with exactly the
# type and layout of the project's netd.h, and every function with C linkage
# (device-abi-check.cpp, which the default build compiles against the
# project's own headers). Each mismatch fails the configure with one line
# naming the declaration; functions without C linkage, one line per header.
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
  set(cxx_linkage "")
  foreach(line IN LISTS lines)
    # GCC: "static assertion failed: MESSAGE"; Clang: "static_assert failed
    # due to requirement '...' "MESSAGE"".
    if(line MATCHES "error: .*[ \"]((netd|vexolog)\\.h: [^\"]*)\"?$")
      list(APPEND found "${CMAKE_MATCH_1}")
    # A function declared without extern "C". GCC: "conflicting declaration
    # of 'int net_init()' with 'C' linkage"; Clang: "declaration of
    # 'net_init' has a different language linkage".
    elseif(line MATCHES "error: conflicting declaration of [^(]*[ *&]([A-Za-z_0-9]+)\\(.* with [^ ]*C[^ ]* linkage")
      list(APPEND cxx_linkage "${CMAKE_MATCH_1}")
    elseif(line MATCHES "error: declaration of .([A-Za-z_0-9]+). has a different language linkage")
      list(APPEND cxx_linkage "${CMAKE_MATCH_1}")
    elseif(line MATCHES "error: (.*)$")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  # One line per header, however many of its functions lack C linkage.
  foreach(header netd vexolog)
    set(names ${cxx_linkage})
    if(header STREQUAL "vexolog")
      list(FILTER names INCLUDE REGEX "^vexo_")
    else()
      list(FILTER names EXCLUDE REGEX "^vexo_")
    endif()
    list(REMOVE_DUPLICATES names)
    list(LENGTH names count)
    if(count EQUAL 0)
      continue()
    elseif(count GREATER 3)
      list(SUBLIST names 0 2 first)
      math(EXPR more "${count} - 2")
      list(JOIN first ", " names)
      string(APPEND names " and ${more} more functions are")
    elseif(count GREATER 1)
      list(JOIN names ", " names)
      string(APPEND names " are")
    else()
      string(APPEND names " is")
    endif()
    list(APPEND found "${header}.h: ${names} declared without C linkage (extern \"C\")")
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
