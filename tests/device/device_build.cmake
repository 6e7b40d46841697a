# SPDX-License-Identifier: MIT
# wait-online built with WAIT_ONLINE_PLATFORM=device against the project's
# own libraries installed as the device's, in a staging prefix.
#   -DSTEP=stage      install libnetd (the simulator) and libvexolog into WORK/staging
#   -DSTEP=scenarios  configure and build against them, run tests/scenarios there
#   -DSTEP=mismatch   configure against a copy of netd.h (fixture NAME) with one
#                     declaration changed (FROM replaced by TO); passes when the configure
#                     fails with exactly the lines EXPECT (joined by |)
# Also: SOURCE, BUILD (the outer build), WORK, GENERATOR, BUILD_TYPE, SANITIZE,
# TOOLCHAIN (empty natively).
cmake_minimum_required(VERSION 3.25)

set(staging ${WORK}/staging)
set(common -G ${GENERATOR} -DWAIT_ONLINE_PLATFORM=device -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
           -DWAIT_ONLINE_SANITIZE=${SANITIZE})
if(TOOLCHAIN)
  list(APPEND common -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

if(STEP STREQUAL "stage")
  file(REMOVE_RECURSE ${staging})
  foreach(component libnetd-sim libvexolog)
    run(${CMAKE_COMMAND} --install ${BUILD} --component ${component} --prefix ${staging})
  endforeach()
elseif(STEP STREQUAL "scenarios")
  set(tree ${WORK}/scenarios)
  file(REMOVE_RECURSE ${tree})
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${tree} ${common} -DCMAKE_PREFIX_PATH=${staging} -DBUILD_TESTING=ON)
  run(${CMAKE_COMMAND} --build ${tree} -j 4)
  run(${CMAKE_CTEST_COMMAND} --test-dir ${tree} -L scenario -j 4 --output-on-failure)
elseif(STEP STREQUAL "mismatch")
  # The fixture: the project's header with the one declaration changed.
  set(fixture ${WORK}/mismatch/${NAME})
  set(tree ${fixture}/build)
  file(REMOVE_RECURSE ${fixture})
  file(READ ${SOURCE}/src/netd/netd.h header)
  string(FIND "${header}" "${FROM}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "netd.h no longer holds \"${FROM}\": the fixture must follow it")
  endif()
  string(REPLACE "${FROM}" "${TO}" header "${header}")
  file(WRITE ${fixture}/include/netd.h "${header}")
  file(GLOB netd_library ${staging}/lib*/libnetd.so ${staging}/lib/*/libnetd.so)
  file(GLOB vexolog_library ${staging}/lib*/libvexolog.so ${staging}/lib/*/libvexolog.so)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${tree} ${common} -DBUILD_TESTING=OFF
                          -DWAIT_ONLINE_NETD_INCLUDE_DIR=${fixture}/include
                          -DWAIT_ONLINE_NETD_LIBRARY=${netd_library}
                          -DWAIT_ONLINE_VEXOLOG_INCLUDE_DIR=${staging}/include
                          -DWAIT_ONLINE_VEXOLOG_LIBRARY=${vexolog_library}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "the device configure accepted a netd.h with ${TO}")
  endif()
  # CMake indents a message's lines.
  string(REGEX MATCHALL "\n +(netd|vexolog)\\.h: [^\n]*" named "${errors}")
  list(TRANSFORM named STRIP)
  list(JOIN named "|" named)
  if(NOT named STREQUAL EXPECT)
    message(FATAL_ERROR "expected the one line \"${EXPECT}\", the configure said:\n${errors}")
  endif()
  message(STATUS "the configure failed with: ${named}")
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
