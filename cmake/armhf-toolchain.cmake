# Cross build for the board: Debian's armhf compiler and sysroot. Programs
# built here (unit tests, test discovery) run through qemu-arm with the same
# sysroot, so plain ctest checks byte order, alignment, 32-bit sizes and the
# signedness of char where the board runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(GW_ARMHF_TRIPLE arm-linux-gnueabihf)
set(GW_ARMHF_SYSROOT /usr/${GW_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${GW_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GW_ARMHF_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${GW_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The loader of the cross tree must find the C library of the same tree: with
# Debian's armhf architecture also installed (multiarch libraries such as
# libsodium:armhf pull in libc6:armhf), the machine's loader cache names a
# libc of another release, and a loader and a libc that do not match crash
# the first thread that starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${GW_ARMHF_SYSROOT} -E
    LD_LIBRARY_PATH=${GW_ARMHF_SYSROOT}/lib)
