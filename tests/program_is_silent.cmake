# Runs PROGRAM with ARGS in a fresh, empty WORKDIR and fails unless it exits
# with status 0, prints nothing on either stream and leaves WORKDIR empty.
# In a cross build EMULATOR is the command that runs the target's programs.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(
    COMMAND ${EMULATOR} "${PROGRAM}" ${ARGS}
    WORKING_DIRECTORY "${WORKDIR}"
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
file(GLOB left_behind "${WORKDIR}/*" "${WORKDIR}/.*")

set(faults "")
if(NOT status STREQUAL "0")
    string(APPEND faults "\n  exit status: expected 0, seen '${status}'")
endif()
if(NOT out STREQUAL "")
    string(APPEND faults "\n  standard output: expected nothing, seen '${out}'")
endif()
if(NOT err STREQUAL "")
    string(APPEND faults "\n  standard error: expected nothing, seen '${err}'")
endif()
if(left_behind)
    string(APPEND faults "\n  files: expected none, seen ${left_behind}")
endif()
if(faults)
    message(FATAL_ERROR "${PROGRAM} with arguments [${ARGS}]:${faults}")
endif()
message(STATUS "${PROGRAM} with arguments [${ARGS}]: exit status 0, silent")
