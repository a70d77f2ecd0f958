# Cross build for the board's 32-bit ARM processor (Debian armhf) with
# Debian's cross compiler and the armhf libraries installed beside the native
# ones (multi-arch).  Pass this file by absolute path:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-armhf.cmake
# .ci/cross-build installs what it needs and runs the tests under qemu.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER   /usr/bin/arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/arm-linux-gnueabihf-g++)

# The target's libraries sit in /usr/lib/arm-linux-gnueabihf of this very
# machine and share /usr/include with the native ones, so the search root
# stays "/"; the multi-arch directory keeps the native libraries out.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests, their discovery and the processes they start run under qemu user
# emulation.  "-L /" finds the target's loader and libraries through the
# multi-arch paths; "-L /usr/arm-linux-gnueabihf" crashes at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
