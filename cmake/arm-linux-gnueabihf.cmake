# Builds for the 32-bit ARM controller target (armhf: ARMv7-A, Thumb-2, VFPv3-D16, hard-float
# calling convention, ILP32) on an x86-64 host, with clang and Debian's cross libraries
# (libstdc++-12-dev-armhf-cross and the others that `scripts/install-deps.sh armhf` installs) and
# the armhf packages of the libraries the build uses (multiarch). Binaries run through qemu-user,
# so that test discovery and CTest work as for the native target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(OVTRACE_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${OVTRACE_ARM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${OVTRACE_ARM_TRIPLE})
# Debian's armhf baseline.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
# clang finds the cross GCC installation (/usr/lib/gcc-cross/arm-linux-gnueabihf/12) and, through
# it, the linker of binutils-arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${OVTRACE_ARM_TRIPLE})
set(CMAKE_PREFIX_PATH /usr/lib/${OVTRACE_ARM_TRIPLE}/cmake)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu/cmake /usr/lib/i386-linux-gnu/cmake
                      /usr/lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The binaries run on the armhf packages of the C library and libstdc++ (libc6:armhf, libstdc++6:armhf,
# multiarch, as the armhf libraries of the build need them anyway), whose loader is
# /lib/ld-linux-armhf.so.3 on the host, so qemu needs no QEMU_LD_PREFIX: a binary that another one
# starts (a death test that re-executes itself, the program under test) runs through binfmt_misc the
# same way. (With QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf the loader of the cross packages would
# take the multiarch C library of another build from the host's loader cache and crash.)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
