# SPDX-License-Identifier: MIT
# The project's two libnetd implementations and its libvexolog as shared
# libraries with their header and pkg-config file, the form a device
# provides them in: what a WAIT_ONLINE_PLATFORM=device build links.
#   libnetd-linux  libnetd.so from platform/netd-linux
#   libnetd-sim    libnetd.so from platform/netd-sim (with its control API)
#   libvexolog     libvexolog.so from platform/vexolog
# Each is an install component of its own that a plain install leaves out:
#   cmake --build BUILD --target libnetd-sim libvexolog
#   cmake --install BUILD --component libnetd-sim --prefix STAGING
#   cmake --install BUILD --component libvexolog --prefix STAGING
# They are built by default when the tests are, which install them; the
# simulator's only where the simulator is built.

# wait_online_shared_library(TARGET FROM NAME HEADER DESCRIPTION EXPORTS)
# EXPORTS is the body of the linker version script's global list: the library
# exports its interface and nothing of its inner working, so that no internal
# name can interpose on, or be interposed by, the program that loads it.
function(wait_online_shared_library target from name header description exports)
  get_target_property(sources ${from} SOURCES)
  get_target_property(source_dir ${from} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/)
  if(BUILD_TESTING)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} SHARED EXCLUDE_FROM_ALL ${sources})
  endif()
  get_target_property(includes ${from} INCLUDE_DIRECTORIES)
  get_target_property(links ${from} LINK_LIBRARIES)
  target_include_directories(${target} PRIVATE ${includes})
  target_link_libraries(${target} PRIVATE ${links})
  set(version_script ${CMAKE_BINARY_DIR}/shared/${target}/exports.map)
  file(GENERATE OUTPUT ${version_script} CONTENT "{\n  global: ${exports};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  # Two libnetd.so in one build: each in a folder of its own.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shared/${target}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

  # The pkg-config file names its own dependencies, for a static use of it.
  set(requires "glib-2.0")
  if(links MATCHES "JSON_GLIB")
    string(APPEND requires " json-glib-1.0")
  endif()
  if(links MATCHES "MNL")
    string(APPEND requires " libmnl")
  endif()
  # Relocatable: the prefix is found from where the file is installed.
  string(REGEX MATCHALL "[^/]+" steps "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  list(TRANSFORM steps REPLACE ".+" "/..")
  list(JOIN steps "" up)
  set(pc ${CMAKE_BINARY_DIR}/shared/${target}/lib${name}.pc)
  file(GENERATE OUTPUT ${pc} CONTENT
"prefix=\${pcfiledir}${up}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: lib${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires.private: ${requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${name}
")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT ${target} EXCLUDE_FROM_ALL)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${target} EXCLUDE_FROM_ALL)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${target} EXCLUDE_FROM_ALL)
endfunction()

wait_online_shared_library(libnetd-linux netd-linux netd ${PROJECT_SOURCE_DIR}/src/netd/netd.h
                           "Network device service client (rtnetlink and interfaces.conf)" "net_*")
if(TARGET netd-sim)
  wait_online_shared_library(libnetd-sim netd-sim netd ${PROJECT_SOURCE_DIR}/src/netd/netd.h
                             "Network device service client (simulator)"
                             "net_*; extern \"C++\" { netd_sim::*; }")
endif()
wait_online_shared_library(libvexolog vexolog vexolog ${PROJECT_SOURCE_DIR}/platform/vexolog/vexolog.h
                           "GLib log output to standard output" "vexo_*")
