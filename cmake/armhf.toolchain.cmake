# Cross build for the device's 32-bit ARM (hard-float) with Debian's cross
# compilers and the :armhf development packages installed beside the host's
# (scripts/install-cross-deps.sh); tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

# Multiarch keeps the target's libraries in /usr/lib/arm-linux-gnueabihf, so the
# root stays /; only programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# We use Boost's headers only. They are the same files for every architecture
# (the :armhf package adds nothing but its CMake files), so the host's copy
# serves and the cross build needs no Boost package of its own.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR /usr/include CACHE PATH "")

# Without -L: the multiarch loader and libc are found at their usual paths; the
# cross toolchain's copies under /usr/arm-linux-gnueabihf do not pair with them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
