# Fails unless the ELF file PROGRAM is built for the machine MACHINE (the
# ELF e_machine number: 62 x86-64, 183 AArch64, 22 S/390), read from its
# header in its own byte order.
file(READ "${PROGRAM}" header LIMIT 20 HEX)
string(SUBSTRING "${header}" 0 8 magic)
if(NOT magic STREQUAL "7f454c46")
    message(FATAL_ERROR "${PROGRAM} is not an ELF file (it starts ${magic}, not 7f454c46)")
endif()
# EI_DATA, byte 5: 1 little-endian, 2 big-endian; e_machine, bytes 18-19.
string(SUBSTRING "${header}" 10 2 order)
string(SUBSTRING "${header}" 36 2 first)
string(SUBSTRING "${header}" 38 2 second)
if(order STREQUAL "01")
    math(EXPR machine "0x${second}${first}")
else()
    math(EXPR machine "0x${first}${second}")
endif()
if(NOT machine EQUAL MACHINE)
    message(FATAL_ERROR "${PROGRAM} is built for the ELF machine ${machine}, not ${MACHINE}, this build's target")
endif()
