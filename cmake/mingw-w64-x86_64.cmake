# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCURL_DIR=<static libcurl with Schannel>/lib/cmake/CURL
#
# scripts/windows.sh builds that libcurl and runs the whole build and its tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
# The -posix compilers: the win32 thread model of GCC 12 has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in, so that the programs import only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# CTest runs the test programs through Wine.
find_program(KEELPOST_WINE wine PATHS /usr/bin /usr/local/bin)
if(KEELPOST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEELPOST_WINE})
endif()
