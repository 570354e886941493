# Cross-compiles texsnip into a native Windows console program with Debian's
# mingw-w64, and runs what it builds (the unit tests) through Wine.
#
# The -posix compilers are the ones whose C++ runtime has std::thread and
# friends; -static puts that runtime into the executable, so texsnip.exe
# needs nothing beside it but the system's own DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEXSNIP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEXSNIP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEXSNIP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TEXSNIP_MINGW_PREFIX}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and packages come from the mingw sysroot and from the prefixes
# given on the command line (GoogleTest built for Windows), never from the
# build machine's own /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${TEXSNIP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test programs through the loader,
# started as tests/windows.sh starts it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh)
