# Compile-checks every Windows-only source with the mingw cross compiler.
file(GLOB_RECURSE WIN_SOURCES ${SRC}/src/*_win.cpp)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "checking: ${WIN_SOURCES}")
foreach(f ${WIN_SOURCES})
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -I${SRC}/src
            -DQVX_VERSION="0" -DQVX_NATIVE_HOST_NAME="x" -DQVX_DEFAULT_WATCH_HOST="x"
            -DQVX_DEFAULT_PROXY_SUFFIXES="x" -DQVX_DEFAULT_PACKAGE_INDEX="x" ${f}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Windows source does not compile: ${f}")
  endif()
endforeach()
