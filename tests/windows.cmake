# Tests of the Windows build, run under wine through CTest (CMAKE_CROSSCOMPILING_EMULATOR):
#   qvx_unit_tests     the unit tests of tests/unit that need no interpreter and no POSIX tool
#   qvx_windows_tests  the Windows-only files (tests/win): registry entries, detached start,
#                      single-instance lock, no-replace rename, receive time-out, the binding
#                      of a library loaded on demand
# and the fuzz-corpus replays (fuzz/CMakeLists.txt). GoogleTest is built here from Debian's
# sources in /usr/src/googletest.
include(GoogleTest)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The unit tests that run on both systems (cases that need POSIX say so and are left out).
set(QVX_PORTABLE_UNIT_TESTS
  app/cli_test.cpp
  core/expiring_cache_test.cpp
  core/json_writer_test.cpp
  core/log_test.cpp
  core/port_holder_test.cpp
  extractor/fs_test.cpp
  extractor/requires_python_test.cpp
  extractor/sha256_test.cpp
  media/hls_rewrite_test.cpp
  media/sidx_test.cpp
  net/client_test.cpp
  net/query_test.cpp
  net/tls_share_test.cpp
  net/upstream_head_test.cpp
  net/upstream_pool_test.cpp
  net/url_test.cpp
  resolve/formats_test.cpp
  server/client_hangup_test.cpp
  server/hls_route_test.cpp
  server/hostile_upstream_test.cpp
  server/inert_answers_test.cpp
  server/proxy_test.cpp
  server/segment_index_test.cpp
  server/server_test.cpp
  server/upstream_pool_route_test.cpp)
list(TRANSFORM QVX_PORTABLE_UNIT_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/unit/)

add_executable(qvx_unit_tests ${QVX_PORTABLE_UNIT_TESTS})
target_include_directories(qvx_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit
                                                  ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qvx_unit_tests PRIVATE qvx gmock gtest_main)
target_compile_options(qvx_unit_tests PRIVATE -Wall -Wextra)
target_compile_definitions(qvx_unit_tests PRIVATE
  QVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QVX_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
# Listed when CTest runs (under wine), not at build time.
gtest_discover_tests(qvx_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)

add_executable(qvx_win_probe win/probe.cpp)
target_link_libraries(qvx_win_probe PRIVATE qvx)
file(GLOB QVX_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*_test.cpp)
add_executable(qvx_windows_tests ${QVX_WINDOWS_TESTS})
target_include_directories(qvx_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qvx_windows_tests PRIVATE qvx gmock gtest_main)
target_compile_options(qvx_windows_tests PRIVATE -Wall -Wextra)
# Under wine the build machine's files are drive Z:.
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
  set(_qvx_host_drive "Z:")
endif()
target_compile_definitions(qvx_windows_tests PRIVATE
  QVX_PROBE_EXE="${_qvx_host_drive}$<TARGET_FILE:qvx_win_probe>")
add_dependencies(qvx_windows_tests qvx_win_probe)

# A library linked for loading on demand, as the Python DLL is: its import library made by
# dlltool in the folder where it is used (dlltool names the import record after that path).
enable_language(C)
add_library(qvx_delay_probe SHARED win/delay_probe_dll.c)
set_target_properties(qvx_delay_probe PROPERTIES PREFIX "" OUTPUT_NAME qvx_delay_probe
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(_qvx_probe_delay_lib ${CMAKE_CURRENT_BINARY_DIR}/libqvx_delay_probe_delay.a)
add_custom_command(OUTPUT ${_qvx_probe_delay_lib}
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_CURRENT_SOURCE_DIR}/win/delay_probe.def
          -D qvx_delay_probe.dll -y libqvx_delay_probe_delay.a
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/delay_probe.def)
add_custom_target(qvx_delay_probe_lib DEPENDS ${_qvx_probe_delay_lib})
add_dependencies(qvx_windows_tests qvx_delay_probe qvx_delay_probe_lib)
target_link_libraries(qvx_windows_tests PRIVATE ${_qvx_probe_delay_lib})
gtest_discover_tests(qvx_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)

# The program itself, started without the Python DLL beside it: it must end with the
# extractor failure naming the missing file, not with a loader error.
add_test(NAME windows_exe_without_python COMMAND qvx-companion)
string(REPLACE "." "\\." _qvx_python_dll_re ${QVX_PYTHON_DLL})
set_tests_properties(windows_exe_without_python PROPERTIES
  PASS_REGULAR_EXPRESSION "FATAL: yt-dlp not importable: ${_qvx_python_dll_re} not found beside the program"
  TIMEOUT 120)

add_test(NAME include_layers COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_layers.sh)
