# Cross-compiling for aarch64 Linux with Debian's g++-aarch64-linux-gnu, so
# that the JSON scanner's NEON path, the one Apple silicon runs, is built and
# run (under qemu-user) on x86-64 machines. Used by scripts/test-arm64.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's libraries are Debian's arm64 packages, installed beside the
# native ones (multiarch) in /usr/lib/aarch64-linux-gnu, where the cross
# compiler already looks. CMake's searches and pkg-config must look there
# too, and pkg-config must not hand out the build machine's x86-64 libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Test programs run at build time (GoogleTest's test discovery) go through
# the emulator. They load the arm64 C library that multiarch installed, not
# the cross toolchain's (no -L /usr/aarch64-linux-gnu): that one's loader is
# of another Debian revision than the libc.so.6 it then finds in
# /lib/aarch64-linux-gnu, and with the two mixed, starting a thread hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
