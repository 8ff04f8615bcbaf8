# Read by cpack before it packs.  Every file time in the package is
# SOURCE_DATE_EPOCH; where it is unset, it is the time of the last commit,
# so that two builds of one commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C "${CPACK_LOOP_OK_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR epoch STREQUAL "")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is unset and git gives no commit time for "
            "${CPACK_LOOP_OK_SOURCE_DIR}: set SOURCE_DATE_EPOCH to make the package")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
