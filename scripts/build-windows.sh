#!/usr/bin/env bash
# Builds the Windows program on this Debian machine and runs its tests under wine.
#
#   bash scripts/build-windows.sh            dependencies (cached), program, tests, zip
#   bash scripts/build-windows.sh --no-test  dependencies and program only
#
# Debian packages no Windows libcurl, libzip or Python, so their Debian source packages are
# built here with mingw-w64: libcurl static with the Schannel back end (http and https only),
# libzip static against Debian's mingw zlib, and from Python only the headers (with the
# Windows pyconfig.h) and an import library for its DLL: the Python of this release's own
# libpython3-dev, 3.11 giving python311.dll, 3.13 python313.dll. They go into a folder outside
# the work tree, named after the versions that made them, and are reused while those stay
# the same: ${XDG_CACHE_HOME:-~/.cache}/qvx-companion-win/<key>. The program goes into
# build-win/ (or $QVX_WIN_BUILD); its tests run there under wine, in a wine prefix of their
# own under the cache folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUN_TESTS=1
case "${1:-}" in
  "") ;;
  --no-test) RUN_TESTS=0 ;;
  *) echo "usage: bash scripts/build-windows.sh [--no-test]" >&2; exit 2 ;;
esac
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
JOBS=$(nproc)
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
BUILD=${QVX_WIN_BUILD:-$ROOT/build-win}

bash scripts/setup.sh --windows

# `apt-get source` needs deb-src entries: mirror every configured Debian archive.
if ! apt-get source --print-uris libzip >/dev/null 2>&1; then
  echo "adding deb-src entries beside the configured archives"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in *-src.sources) continue ;; esac
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" | $SUDO tee "${f%.sources}-src.sources" >/dev/null
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list \
      | $SUDO tee /etc/apt/sources.list.d/qvx-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
fi

# source_of BINARY: "source=version" of the Debian source package behind a binary package's
# candidate version.
source_of() {
  local v src
  v=$(apt-cache policy "$1" | awk '/Candidate:/ {print $2}')
  src=$(apt-cache show "$1=$v" | awk '/^Source:/ {print $2, $3; exit}')
  if [ -z "$src" ]; then echo "$1=$v"; return; fi
  set -- $src
  if [ -n "${2:-}" ]; then echo "$1=${2//[()]/}"; else echo "$1=$v"; fi
}
CURL_SRC=$(source_of libcurl4-openssl-dev)
LIBZIP_SRC=$(source_of libzip-dev)
# The release's own Python: the versioned package that libpython3-dev stands for
# (libpython3.11-dev on Debian 12, libpython3.13-dev on Debian 13).
PYTHON_DEV=$(apt-cache depends libpython3-dev |
             awk '$1 == "Depends:" && $2 ~ /^libpython3\.[0-9]+-dev$/ {print $2; exit}')
if [ -z "$PYTHON_DEV" ]; then
  echo "libpython3-dev names no libpython3.N-dev in the package lists" >&2
  exit 1
fi
PY_V=${PYTHON_DEV#libpython}
PY_V=${PY_V%-dev}
PY_DLL_STEM=python${PY_V//./}
PYTHON_SRC=$(source_of "$PYTHON_DEV")
# The Boost whose headers the build uses. Boost.URL is compiled for Windows from them
# (boost/url/src.hpp) where that Boost allows it; from 1.83 on it does not, and its sources
# are then taken from the Debian source package of that Boost.
BOOST_DEV=$(dpkg-query -S /usr/include/boost/version.hpp | cut -d: -f1)
BOOST_SRC=$(source_of "$BOOST_DEV")
BOOST_URL_FROM_SOURCE=0
if grep -q discontinued /usr/include/boost/url/src.hpp; then BOOST_URL_FROM_SOURCE=1; fi
ZLIB_V=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
GCC_V=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
# Bump RECIPE when the way the dependencies are built changes.
RECIPE=4
KEY_TEXT="recipe=$RECIPE $CURL_SRC $LIBZIP_SRC $PYTHON_SRC $BOOST_SRC zlib=$ZLIB_V gcc=$GCC_V"
KEY=$(printf '%s' "$KEY_TEXT" | sha256sum | cut -c1-16)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/qvx-companion-win
DEPS=$CACHE/$KEY
echo "Windows dependencies: $KEY_TEXT -> $DEPS"

# fetch_source DIR SOURCE=VERSION [--download-only]: unpacks that source package into DIR
# (or only downloads its files there); when the archive no longer serves that version (a
# mirror behind its index), the newest one it does serve.
fetch_source() {
  local dir=$1 name=${2%%=*} v
  if (cd "$dir" && apt-get source -qq ${3:-} "$2" >/dev/null 2>&1); then return; fi
  for v in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -rV); do
    if (cd "$dir" && apt-get source -qq ${3:-} "$name=$v" >/dev/null 2>&1); then
      echo "$name: $2 not served, built from $v"
      return
    fi
  done
  echo "cannot fetch the Debian source of $name" >&2
  return 1
}

build_deps() {
  local work=$CACHE/work-$KEY
  rm -rf "$work" "$DEPS.partial"
  mkdir -p "$work" "$DEPS.partial"
  local prefix=$DEPS.partial
  local s
  for s in "$CURL_SRC" "$LIBZIP_SRC" "$PYTHON_SRC"; do fetch_source "$work" "$s"; done
  if [ "$BOOST_URL_FROM_SOURCE" -eq 1 ]; then
    # Only Boost.URL's sources (libs/url/src) out of the whole of Boost's.
    mkdir -p "$work/boost"
    fetch_source "$work/boost" "$BOOST_SRC" --download-only
    local orig
    orig=$(find "$work/boost" -maxdepth 1 -name '*.orig.tar.*' | head -n1)
    mkdir -p "$work/boost/tree" "$prefix/boost-url"
    tar -xf "$orig" -C "$work/boost/tree" --wildcards '*/libs/url/src/*'
    cp -R "$(find "$work/boost/tree" -type d -path '*/libs/url/src' | head -n1)" \
      "$prefix/boost-url/src"
  fi
  local curl_dir libzip_dir python_dir
  curl_dir=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n1)
  libzip_dir=$(find "$work" -maxdepth 1 -type d -name 'libzip-*' | head -n1)
  python_dir=$(find "$work" -maxdepth 1 -type d -name "python$PY_V-*" | head -n1)

  # libcurl: static, Schannel, http and https only, without the public-suffix list (newer
  # libcurls ask for libpsl unless told not to). No CA bundle path of this machine is
  # baked in: Schannel uses the Windows store unless SSL_CERT_FILE names a bundle.
  cmake -S "$curl_dir" -B "$work/curl-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
  cmake --build "$work/curl-build" -j"$JOBS"
  cmake --install "$work/curl-build"

  # libzip: static, deflate only, zlib from Debian's mingw package linked in statically.
  cmake -S "$libzip_dir" -B "$work/libzip-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DZLIB_USE_STATIC_LIBS=ON \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$work/libzip-build" -j"$JOBS"
  cmake --install "$work/libzip-build"

  # Python: the headers as a Windows installation has them (Include/ with PC/pyconfig.h,
  # copied, not linked: a link would let Python.h find the Linux pyconfig.h), and an import
  # library for $PY_DLL_STEM.dll made from every PyAPI_FUNC/PyAPI_DATA name the headers declare
  # (the pthread stand-ins for systems without threads left out).
  mkdir -p "$prefix/python/include" "$prefix/python/lib"
  cp -R "$python_dir/Include/." "$prefix/python/include/"
  # PC/pyconfig.h, or from 3.13 on PC/pyconfig.h.in, which the Windows build copies as it is
  # for the interpreter with the GIL, the one of the embeddable package.
  if [ -f "$python_dir/PC/pyconfig.h" ]; then
    cp "$python_dir/PC/pyconfig.h" "$prefix/python/include/pyconfig.h"
  else
    cp "$python_dir/PC/pyconfig.h.in" "$prefix/python/include/pyconfig.h"
  fi
  {
    echo "LIBRARY $PY_DLL_STEM.dll"
    echo "EXPORTS"
    find "$prefix/python/include" -name '*.h' -print0 | xargs -0 cat | perl -0777 -ne '
      while (/PyAPI_(FUNC|DATA)\s*\((?:[^()]|\([^()]*\))*\)\s*\(?\s*\*?\s*([A-Za-z_]\w*)/g) {
        my ($kind, $name) = ($1, $2);
        next unless $name =~ /^_*P[yY]/;
        next if $name =~ /^(Py_EXPORTED_SYMBOL|Py_IMPORTED_SYMBOL)$/;
        $seen{$name} = $kind eq "DATA" ? " DATA" : "" unless exists $seen{$name};
      }
      END { print "    $_$seen{$_}\n" for sort keys %seen }'
  } > "$prefix/python/lib/$PY_DLL_STEM.def"
  # The version that the build reads to name the DLL.
  echo "$PY_V" > "$prefix/python/VERSION"
  # Run in the folder: dlltool names the on-demand import record after the path it is given
  # (cmake/windows-platform.cmake names that symbol).
  (cd "$prefix/python/lib" &&
     $TRIPLE-dlltool -d "$PY_DLL_STEM.def" -D "$PY_DLL_STEM.dll" -y "lib${PY_DLL_STEM}_delay.a")
  echo "$KEY_TEXT" > "$prefix/VERSIONS"
  rm -rf "$DEPS"
  mv "$prefix" "$DEPS"
  rm -rf "$work"
}
if [ ! -f "$DEPS/VERSIONS" ]; then
  build_deps
fi
if [ "${QVX_WIN_DEPS_ONLY:-0}" = 1 ]; then exit 0; fi

# The program and its tests, cross-built.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQVX_WIN_DEPS="$DEPS" -DQVX_BUILD_TESTS=ON \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}
cmake --build "$BUILD" -j"$JOBS"

# Only Windows' own libraries in the import table; the Python DLL is not there but loaded on
# demand (this linker writes no delay-import directory into the header, so the record is
# looked for among the symbols).
imports=$($TRIPLE-objdump -p "$BUILD/qvx-companion.exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
echo "qvx-companion.exe imports: $(echo $imports)"
for dll in $imports; do
  case "$dll" in
    kernel32.dll|advapi32.dll|ws2_32.dll|mswsock.dll|bcrypt.dll|crypt32.dll|shell32.dll|\
    user32.dll|secur32.dll|winmm.dll|msvcrt.dll|ntdll.dll|iphlpapi.dll|api-ms-win-*) ;;
    *) echo "qvx-companion.exe imports a library that Windows does not have: $dll" >&2; exit 1 ;;
  esac
done
if ! $TRIPLE-nm "$BUILD/qvx-companion.exe" | grep -c " __DELAY_IMPORT_DESCRIPTOR_lib${PY_DLL_STEM}_delay_a\$" >/dev/null ||
   ! grep -aq "$PY_DLL_STEM.dll" "$BUILD/qvx-companion.exe"; then
  echo "qvx-companion.exe does not load $PY_DLL_STEM.dll on demand" >&2
  exit 1
fi

(cd "$BUILD" && cpack -G ZIP >/dev/null)
echo "package: $(ls "$BUILD"/qvx-companion-*-win64.zip)"

if [ "$RUN_TESTS" -eq 0 ]; then exit 0; fi

# The tests run under wine in a prefix of their own. The wine server is started, and the
# prefix made, before CTest: a test that starts the server itself leaves it holding CTest's
# output pipe, and CTest then waits for the time-out.
export WINEPREFIX=$CACHE/wineprefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
"$WINE" wineboot -u >/dev/null 2>&1
status=0
# wine now and then fails to start a test program at all (no output, a failure within a few
# milliseconds); such a test gets one more run. A test that fails twice fails the build.
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 300 --repeat until-pass:2) ||
  status=$?
"$WINESERVER" -k || true
exit $status
