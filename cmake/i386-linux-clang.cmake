# The 32-bit target built with clang instead of gcc (used by the fuzzing build, which needs
# libFuzzer): the same flags and library search as the gcc toolchain file.
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux-gnu.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
