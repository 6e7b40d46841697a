# SPDX-License-Identifier: MIT
# Fails unless the binary is a 32-bit ARM executable that passes floating-point
# arguments in VFP registers (the hard-float ABI of armhf).
#   cmake -DREADELF=... -DBINARY=... -P device-binary-elf.cmake
execute_process(COMMAND ${READELF} -h -A ${BINARY} OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)

set(names "32-bit" "an executable" "ARM" "hard-float ABI" "VFP argument passing")
set(patterns "Class: +ELF32" "Type: +(EXEC|DYN \\(Position-Independent Executable file\\))"
             "Machine: +ARM" "Flags: +[^\n]*hard-float ABI" "Tag_ABI_VFP_args: VFP registers")
set(missing "")
foreach(name pattern IN ZIP_LISTS names patterns)
  if(NOT out MATCHES "${pattern}")
    list(APPEND missing "${name}")
  endif()
endforeach()

if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${BINARY} is not an armhf executable, it is not: ${missing}\n${out}")
endif()
message(STATUS "${BINARY}: 32-bit ARM executable, hard-float ABI (VFP registers)")
