# The Windows platform target (qvx_platform) for the mingw-w64 cross build. QVX_WIN_DEPS is
# the folder that scripts/build-windows.sh fills from Debian's sources: static libcurl
# (Schannel) and libzip, the headers of the build machine's Python version and a
# delay-loading import library for its DLL (python311.dll for 3.11). Header-only libraries
# come from the build machine through a folder that holds only links to their own header trees, never the whole of /usr/include.
if(NOT QVX_WIN_DEPS OR NOT EXISTS "${QVX_WIN_DEPS}/VERSIONS")
  message(FATAL_ERROR "QVX_WIN_DEPS must name the folder made by scripts/build-windows.sh")
endif()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)  # before libzip's package files, which name ZLIB::ZLIB
find_package(CURL CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(Threads REQUIRED)

set(QVX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QVX_HOST_HEADERS})
foreach(tree boost nlohmann pybind11)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: bash scripts/setup.sh --windows")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${QVX_HOST_HEADERS}/${tree} SYMBOLIC)
endforeach()

# Boost.URL is the one compiled Boost library the program uses: built here from its sources,
# which are the Boost package's own (boost-url/src, for Boosts from 1.83 on) or else come in
# through the headers (boost/url/src.hpp).
if(EXISTS ${QVX_WIN_DEPS}/boost-url/src)
  file(GLOB_RECURSE _qvx_boost_url_src ${QVX_WIN_DEPS}/boost-url/src/*.cpp)
  add_library(qvx_boost_url STATIC ${_qvx_boost_url_src})
  target_include_directories(qvx_boost_url PRIVATE ${QVX_WIN_DEPS}/boost-url/src)
  target_compile_definitions(qvx_boost_url PRIVATE BOOST_URL_SOURCE PUBLIC BOOST_URL_STATIC_LINK=1)
else()
  set(_qvx_boost_url_src ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
  if(NOT EXISTS ${_qvx_boost_url_src})
    file(WRITE ${_qvx_boost_url_src} "#include <boost/url/src.hpp>\n")
  endif()
  add_library(qvx_boost_url STATIC ${_qvx_boost_url_src})
endif()
target_include_directories(qvx_boost_url SYSTEM PUBLIC ${QVX_HOST_HEADERS})
target_compile_definitions(qvx_boost_url PUBLIC _WIN32_WINNT=0x0A00)

# The Python version whose headers are there, and the DLL named after it.
file(STRINGS ${QVX_WIN_DEPS}/python/VERSION QVX_PYTHON_VERSION LIMIT_COUNT 1)
if(NOT QVX_PYTHON_VERSION MATCHES "^3\\.[0-9]+$")
  message(FATAL_ERROR "${QVX_WIN_DEPS}/python/VERSION names no Python version")
endif()
string(REPLACE "." "" _qvx_python_nodot ${QVX_PYTHON_VERSION})
set(QVX_PYTHON_STEM python${_qvx_python_nodot})
set(QVX_PYTHON_DLL ${QVX_PYTHON_STEM}.dll)
# The import library of that DLL, loaded on demand, and the symbol of its on-demand import
# record, which dlltool names after the library's file name.
set(QVX_PYTHON_IMPORT_LIB ${QVX_WIN_DEPS}/python/lib/lib${QVX_PYTHON_STEM}_delay.a)
set(QVX_PYTHON_DELAY_DESCRIPTOR __DELAY_IMPORT_DESCRIPTOR_lib${QVX_PYTHON_STEM}_delay_a)
add_library(qvx_platform INTERFACE)
target_include_directories(qvx_platform SYSTEM INTERFACE
  ${QVX_HOST_HEADERS} ${QVX_WIN_DEPS}/python/include)
# MS_WIN64: without it Python's Windows pyconfig.h takes pointers to be 4 bytes.
target_compile_definitions(qvx_platform INTERFACE MS_WIN64 ZIP_STATIC CURL_STATICLIB
  _WIN32_WINNT=0x0A00 QVX_PYTHON_DELAY_DESCRIPTOR="${QVX_PYTHON_DELAY_DESCRIPTOR}"
  QVX_PYTHON_DLL="${QVX_PYTHON_DLL}" QVX_PYTHON_VERSION="${QVX_PYTHON_VERSION}")
# The Python DLL is loaded on demand, after the program has checked that it is there.
target_link_libraries(qvx_platform INTERFACE
  qvx_boost_url CURL::libcurl libzip::zip ZLIB::ZLIB
  ${QVX_PYTHON_IMPORT_LIB}
  Threads::Threads ws2_32 mswsock bcrypt crypt32 advapi32 shell32 iphlpapi)
# One file to ship: the C++ runtime and the threads library linked in.
target_link_options(qvx_platform INTERFACE -static)
