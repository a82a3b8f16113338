# The 32-bit target built with clang instead of gcc (the clang and fuzzing builds): the same flags
# and library search as the gcc toolchain file, and the processor that the gcc build defaults to,
# i686, whose cmpxchg8b makes 8-byte atomics lock-free.
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux-gnu.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686")
