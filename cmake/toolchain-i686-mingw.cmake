# Cross-compiles for 32-bit Windows with Debian's i686-w64-mingw32 tool chain
# (package g++-mingw-w64-i686):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
# The "posix" compilers are taken where present: their C++ library has
# std::thread, which the tests use. Programs built this way run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XFR_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${XFR_MINGW_TRIPLET}-gcc-posix ${XFR_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${XFR_MINGW_TRIPLET}-g++-posix ${XFR_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${XFR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${XFR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs through Wine when it is installed.
find_program(XFR_WINE NAMES wine)
if(XFR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${XFR_WINE})
endif()

# Writes the import library from the .def file (cmake/windows.cmake).
find_program(CMAKE_DLLTOOL NAMES ${XFR_MINGW_TRIPLET}-dlltool)
