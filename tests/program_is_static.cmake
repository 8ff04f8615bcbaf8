# Fails unless PROGRAM is a static executable: no program interpreter and no
# needed shared library.
execute_process(COMMAND readelf --program-headers --dynamic "${PROGRAM}"
    RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "readelf could not read ${PROGRAM}: ${err}")
endif()
set(faults "")
if(headers MATCHES "INTERP")
    string(APPEND faults "\n  program interpreter: expected none, seen one")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${headers}")
if(needed)
    string(APPEND faults "\n  needed libraries: expected none, seen ${needed}")
endif()
if(faults)
    message(FATAL_ERROR "${PROGRAM}:${faults}")
endif()
message(STATUS "${PROGRAM}: static, no program interpreter, no needed library")
