# SPDX-License-Identifier: MIT
# Strips a copy of the device binary and prints its size.
#   cmake -DSTRIP=... -DSIZE=... -DBINARY=... -DSTRIPPED=... -P device-binary-size.cmake
execute_process(COMMAND ${STRIP} -o ${STRIPPED} ${BINARY} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIZE} ${STRIPPED} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
file(SIZE ${STRIPPED} bytes)
get_filename_component(name ${BINARY} NAME)
message(STATUS "Size of ${name} for the device, stripped: ${bytes} bytes (${STRIPPED})\n${sections}")
