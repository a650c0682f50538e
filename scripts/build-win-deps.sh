#!/bin/sh
# Cross-builds the C and C++ libraries the Windows program links (OpenSSL,
# zlib, bzip2, libcurl, libarchive, MariaDB Connector/C, RE2, fmt) for
# x86-64 Windows with mingw-w64 (posix thread model), from Debian's own
# source packages, into one static prefix outside the work tree:
#   $VQ_WIN_DEPS_CACHE (default /var/cache/varnoke-win-deps)/<key>
# The key covers the source versions, the cross compiler and this script,
# so a second run with the same key only prints the prefix. The prefix is
# the one line this script writes to standard output; progress goes to
# standard error. Runs as root (it installs nothing, but writes the cache).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${VQ_WIN_DEPS_CACHE:-/var/cache/varnoke-win-deps}
jobs=${VQ_WIN_DEPS_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64.cmake"

say() { echo "== win-deps: $*" >&2; }

# Source package of each library, found through the binary package this
# machine's archive offers (the same archive the sources come from).
# zlib is Debian's own Windows build, so it is taken as it is.
SOURCES="openssl:libssl-dev curl:libcurl4-openssl-dev
libarchive:libarchive-dev mariadb:libmariadb-dev re2:libre2-dev
fmtlib:libfmt-dev bzip2:libbz2-dev"

manifest() {
  # One apt-cache call for all of them: each call reads the whole cache.
  # shellcheck disable=SC2046
  apt-cache show --no-all-versions $(for e in $SOURCES; do echo "${e#*:}"; done) 2>/dev/null |
    awk -v want="$SOURCES" '
      BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) { split(w[i], kv, ":"); src[kv[2]] = kv[1] } }
      /^Package:/ { p = $2; s = ""; v = "" }
      /^Version:/ { v = $2 }
      /^Source:/ { if ($3 != "") { s = $3; gsub(/[()]/, "", s) } }
      /^$/ { if (p in src && !(p in done)) { done[p] = 1; print src[p], (s != "" ? s : v) } p = "" }
      END { if (p in src && !(p in done)) { done[p] = 1; print src[p], (s != "" ? s : v) }
            for (b in src) if (!(b in done)) { print "no candidate for " b > "/dev/stderr"; exit 1 } }' |
    sort
  echo "libz-mingw-w64-dev $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  echo "compiler $(dpkg-query -W -f='${Package}=${Version} ' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)"
  echo "script $(cat "$0" "$toolchain" | sha256sum | cut -c1-16)"
}

for tool in $host-gcc-posix $host-g++-posix cmake ninja make wine /usr/bin/python3 perl apt-get patch; do
  command -v "$tool" >/dev/null 2>&1 || { say "missing $tool (run scripts/setup.sh)"; exit 1; }
done
[ -f /usr/$host/lib/libz.a ] || { say "missing libz-mingw-w64-dev (run scripts/setup.sh)"; exit 1; }
[ -d /usr/share/unicode ] || { say "missing unicode-data (run scripts/setup.sh)"; exit 1; }
/usr/bin/python3 -c 'import six' 2>/dev/null || { say "missing python3-six (run scripts/setup.sh)"; exit 1; }

mkdir -p "$cache_root"
man=$(manifest)
key=$(echo "$man" | sha256sum | cut -c1-16)
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  touch "$prefix/.complete"
  echo "$prefix"
  exit 0
fi

# One build at a time per cache; whoever waited finds it done.
exec 8>"$cache_root/.lock"
flock 8
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# A failed build leaves its folder for a look; the next build removes it.
rm -rf "$cache_root"/.work-*
work=$(mktemp -d "$cache_root/.work-XXXXXX")
stage="$work/prefix"
wineprefix="$work/wine"
keep_work=0
cleanup() {
  if [ -d "$wineprefix" ]; then
    WINEPREFIX="$wineprefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$wineprefix"
  fi
  [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT INT TERM
# Every configure step may run a test program under Wine (CMake's emulator):
# all of them share this build's own prefix, removed with the build.
export WINEPREFIX="$wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$stage/lib" "$stage/include" "$work/src"
started=$(date +%s)
say "building key $key into $prefix (log: $work/build.log while it runs)"
log="$work/build.log"
fail() {
  tail -60 "$log" >&2
  say "FAILED: $* (sources and build kept in $work)"
  keep_work=1
  exit 1
}
run() { "$@" >>"$log" 2>&1 || fail "$*"; }

# A private apt state holding only deb-src entries for the machine's own
# Debian mirrors: the machine's lists and sources stay as they are.
fetch_sources() {
  apt="$work/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && /debian/ { $1 = "deb-src"; print }' "$f"
  done >"$apt/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: keep the enabled Debian ones, as deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /debian-archive-keyring|URIs:[^\n]*\/debian(-security)?\/?(\n|$)/ && !/Enabled: *no/ {
        sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done >"$apt/sources.list.d/debian-src.sources"
  set -- -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" \
    -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d" \
    -o Dir::State::status=/var/lib/dpkg/status -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  run apt-get "$@" update
  for entry in $SOURCES; do
    src=${entry%%:*}
    want=$(echo "$man" | awk -v s="$src" '$1 == s { print $2 }')
    [ -n "$want" ] || fail "this machine's archive offers no $src"
    # A mirror may list a fresh security upload before it carries all its
    # files: then the newest version it does carry is taken, and said.
    others=$(apt-cache "$@" showsrc --only-source "$src" | awk '/^Version:/ { print $2 }' | sort -rVu | grep -vxF "$want" || true)
    got=""
    for ver in $want $others; do
      rm -rf "$work/src/$src" && mkdir -p "$work/src/$src" && cd "$work/src/$src"
      # Only the client library of mariadb is built: unpacking the whole
      # server tree would cost more than the build.
      only=""
      if [ "$src" = mariadb ]; then only=--download-only; fi
      if apt-get "$@" source $only "$src=$ver" >>"$log" 2>&1; then
        got=$ver
        break
      fi
      say "source $src $ver cannot be fetched from this mirror"
    done
    [ -n "$got" ] || fail "no version of $src can be fetched"
    say "source $src $got"
    echo "$src $got" >>"$work/built-from.txt"
  done
  cd "$work"
}

srcdir() { find "$work/src/$1" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

# CMake projects: our toolchain, with the staged prefix searched first.
cat >"$work/toolchain.cmake" <<EOF
include($toolchain)
list(PREPEND CMAKE_FIND_ROOT_PATH $stage)
EOF
cmake_build() { # name source-dir [options...]
  name=$1 dir=$2
  shift 2
  say "build $name"
  run cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_PREFIX_PATH="$stage" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@"
  run ninja -C "$work/build-$name" -j"$jobs" install
}

build_zlib() {
  say "zlib (Debian's Windows build)"
  # The static archive by itself: next to libz.dll.a, CMake would pick the
  # import library and the program would need zlib1.dll.
  cp /usr/$host/lib/libz.a "$stage/lib/"
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$stage/include/"
}

build_openssl() {
  say "build openssl"
  cd "$(srcdir openssl)"
  run env CC=gcc-posix CXX=g++-posix ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix=$host- --prefix="$stage" --libdir=lib
  run make -j"$jobs" build_libs
  run make install_dev
  cd "$work"
}

build_bzip2() {
  say "build bzip2"
  cd "$(srcdir bzip2)"
  run make -j"$jobs" libbz2.a CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib CFLAGS="-O2 -D_FILE_OFFSET_BITS=64"
  cp libbz2.a "$stage/lib/"
  cp bzlib.h "$stage/include/"
  cd "$work"
}

build_curl() {
  cmake_build curl "$(srcdir curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DCURL_ZLIB=ON -DZLIB_ROOT="$stage" -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF
}

build_libarchive() {
  cmake_build libarchive "$(srcdir libarchive)" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_CNG=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LibGCC=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_INSTALL=ON \
    -DZLIB_ROOT="$stage" -DBZIP2_INCLUDE_DIR="$stage/include" -DBZIP2_LIBRARIES="$stage/lib/libbz2.a"
  # Only the static archive is wanted; the import library would make the
  # linker pick the DLL.
  rm -f "$stage/lib/libarchive.dll.a" "$stage/bin/libarchive.dll"
}

build_mariadb() {
  dir="$work/src/libmariadb-src"
  mkdir -p "$dir"
  orig=$(find "$work/src/mariadb" -maxdepth 1 -name 'mariadb_*.orig.tar.*' ! -name '*.asc' | head -1)
  say "unpack libmariadb from $(basename "$orig")"
  run tar -xf "$orig" -C "$dir" --strip-components=2 --wildcards '*/libmariadb/*'
  # Debian's own patches to the client library, when it has any.
  deb=$(find "$work/src/mariadb" -maxdepth 1 -name 'mariadb_*.debian.tar.*' | head -1)
  mkdir -p "$work/src/mariadb-debian"
  run tar -xf "$deb" -C "$work/src/mariadb-debian"
  series="$work/src/mariadb-debian/debian/patches/series"
  if [ -f "$series" ]; then
    grep -v '^#' "$series" | while read -r p _; do
      [ -n "$p" ] || continue
      pf="$work/src/mariadb-debian/debian/patches/$p"
      if grep -q '^+++ [^ ]*libmariadb/' "$pf"; then
        say "patch libmariadb: $p"
        run patch -d "$dir" -p2 -i "$pf"
      fi
    done
  fi
  cmake_build mariadb "$dir" -DWITH_SSL=OPENSSL -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DWITH_EXTERNAL_ZLIB=ON -DZLIB_ROOT="$stage" -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF \
    -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF \
    -DCLIENT_PLUGIN_REMOTE_IO=OFF -DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC \
    -DCMAKE_C_STANDARD_LIBRARIES="-lws2_32 -lcrypt32 -lbcrypt -lsecur32 -lshlwapi"
  rm -f "$stage"/lib/mariadb/*.dll.a "$stage"/lib/mariadb/*.dll
}

build_re2() {
  dir=$(srcdir re2)
  say "re2: Unicode tables from unicode-data"
  # Debian's repacked tarball leaves the generated tables out; its rules
  # make them again (REBUILD_TABLES=1) from the machine's Unicode data,
  # which its own patch points the generators at. Debian's python3 has six.
  run env PATH="/usr/bin:$PATH" make -C "$dir" REBUILD_TABLES=1 \
    re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake_build re2 "$dir" -DRE2_BUILD_TESTING=OFF
}

build_fmt() {
  cmake_build fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

fetch_sources
build_zlib
# Three chains side by side: most of the time goes to the serial configure
# steps, which would otherwise wait for one another. Each has its own log.
chain() { # name steps...
  name=$1
  shift
  (
    log="$work/$name.log"
    for step in "$@"; do "$step"; done
  ) &
}
chain tls build_openssl build_curl build_mariadb
tls=$!
chain archive build_bzip2 build_libarchive
archive=$!
chain text build_re2 build_fmt
text=$!
failed=0
for pid in $tls $archive $text; do wait "$pid" || failed=1; done
if [ "$failed" = 1 ]; then
  keep_work=1
  exit 1
fi

{ echo "$man"; echo "# built from"; cat "$work/built-from.txt"; } >"$stage/manifest.txt"
rm -rf "$stage/bin" "$stage/share" "$stage/man"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
# Builds for keys no run has asked for in a month go.
find "$cache_root" -mindepth 2 -maxdepth 2 -name .complete -mtime +30 -printf '%h\n' | xargs -r rm -rf
say "done in $(($(date +%s) - started)) s, $(du -sh "$prefix" | cut -f1)"
echo "$prefix"
