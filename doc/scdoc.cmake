# SPDX-License-Identifier: Apache-2.0
# Runs scdoc on one source: cmake -DSCDOC=... -DIN=... -DOUT=... -P scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "scdoc could not make ${OUT} from ${IN}")
endif()
