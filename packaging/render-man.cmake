# SPDX-License-Identifier: MIT
# Renders one scdoc page to roff and compresses it as Debian installs man
# pages (gzip -9n: no name or time stamp, so the bytes are reproducible).
#   cmake -DSCDOC=... -DGZIP=... -DINPUT=page.scd -DOUTPUT=page.N -P render-man.cmake
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "scdoc could not render ${INPUT}")
endif()
execute_process(COMMAND "${GZIP}" -9nc "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}.gz")
    message(FATAL_ERROR "gzip could not compress ${OUTPUT}")
endif()
