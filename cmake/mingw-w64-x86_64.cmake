# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, for
# std::thread and std::mutex) and runs the built programs, the tests among them, under wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQVX_WIN_DEPS=<folder of the Windows builds of libcurl, libzip and Python's headers>
#
# Libraries and headers are searched only in the target's roots: the mingw-w64 sysroot and
# the dependency folder, never the build machine's /usr. Header-only libraries that have no
# Windows package (Boost, nlohmann-json, pybind11) come in through a folder of links that
# the build makes (see CMakeLists.txt), not by opening /usr/include.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_qvx_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_qvx_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qvx_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qvx_triple}-windres)
set(CMAKE_AR ${_qvx_triple}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_qvx_triple}-ranlib CACHE FILEPATH "ranlib")
set(CMAKE_DLLTOOL ${_qvx_triple}-dlltool CACHE FILEPATH "dlltool")

set(CMAKE_FIND_ROOT_PATH /usr/${_qvx_triple})
if(QVX_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QVX_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# QVX_WIN_DEPS must reach try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVX_WIN_DEPS)

# Debian's wine64 package installs the 64-bit loader outside PATH; a plain `wine` serves too.
find_program(QVX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QVX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVX_WINE})
endif()
set(CMAKE_STRIP ${_qvx_triple}-strip CACHE FILEPATH "strip")
