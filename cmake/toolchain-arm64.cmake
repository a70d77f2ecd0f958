# Cross build for a 64-bit ARM board (Debian arm64) with
# Debian's cross compiler and the arm64 libraries installed beside the native
# ones (multi-arch).  Pass this file by absolute path:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-arm64.cmake
# .ci/cross-build installs what it needs and runs the tests under qemu.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER   /usr/bin/aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/aarch64-linux-gnu-g++)

# The target's libraries sit in /usr/lib/aarch64-linux-gnu of this very
# machine and share /usr/include with the native ones, so the search root
# stays "/"; the multi-arch directory keeps the native libraries out.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests, their discovery and the processes they start run under qemu user
# emulation.  "-L /" finds the target's loader and libraries through the
# multi-arch paths (as for armhf, where a sysroot of /usr/<triplet> crashes).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
