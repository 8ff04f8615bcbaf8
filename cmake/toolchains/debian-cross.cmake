# Shared by the cross toolchain files beside it, which set LOOP_OK_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and LOOP_OK_QEMU first.  Debian's cross compilers
# (g++-TRIPLET) install the target's C library under /usr/TRIPLET, which is
# both where headers and libraries are found and the root qemu-user loads the
# target's loader and libraries from.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${LOOP_OK_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${LOOP_OK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Every test, and GoogleTest's discovery of them, runs under the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR ${LOOP_OK_QEMU} -L /usr/${LOOP_OK_TRIPLET})
