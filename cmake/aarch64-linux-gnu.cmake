# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the tests run under qemu-user (qemu-user), with
# the target's libraries from the cross compiler's sysroot.
#
#   cmake --preset aarch64    (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(LUMBROOK_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${LUMBROOK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUMBROOK_TARGET_TRIPLE}-g++)

set(LUMBROOK_TARGET_SYSROOT /usr/${LUMBROOK_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${LUMBROOK_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LUMBROOK_QEMU_AARCH64 qemu-aarch64)
if(LUMBROOK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMBROOK_QEMU_AARCH64} -L ${LUMBROOK_TARGET_SYSROOT})
endif()
