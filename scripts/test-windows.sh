#!/bin/sh
# Cross-builds the Windows side (win/CMakeLists.txt) with mingw-w64 into
# build-win/ and runs its tests under Wine in a fresh, temporary prefix.
# Installs the cross compiler and Wine when they are missing.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-win"

need=""
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-x86-64-posix"
command -v wine >/dev/null 2>&1 || need="$need wine wine64"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
[ -d /usr/src/googletest ] || need="$need googletest"
[ -d /usr/include/nlohmann ] || need="$need nlohmann-json3-dev"
[ -d /usr/include/fmt ] || need="$need libfmt-dev"
if [ -n "$need" ]; then
  echo "== installing:$need"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
  fi
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $need >/dev/null
fi

# One run at a time per work tree: parallel CTest runs share build-win/.
mkdir -p "$build"
exec 9>"$build/.lock"
flock 9

echo "== cross build into $build"
if ! cmake -S "$here/win" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" >"$build/build.log" 2>&1 ||
  ! ninja -C "$build" >>"$build/build.log" 2>&1; then
  tail -40 "$build/build.log"
  echo "== cross build FAILED (log: $build/build.log)"
  exit 1
fi

prefix=$(mktemp -d /tmp/vq-wine-XXXXXX)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine converts file names through the locale's character set: without a
# UTF-8 locale (a fresh system sets no LANG) it cannot create Chinese names.
# Debian's libc always has C.UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT INT TERM
# Headless: no display is needed for console programs and services.
unset DISPLAY WAYLAND_DISPLAY
echo "== wine prefix $prefix"
wineboot -i >/dev/null 2>&1
wineserver -w

# A redis-server on a free loopback port for the RESP client over Winsock.
if command -v redis-server >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$prefix" --logfile "$prefix/redis.log" >/dev/null 2>&1 &
  redis_pid=$!
  export VQ_TEST_REDIS_PORT="$port"
fi

status=0
summary=""
for t in test_json test_wincmd test_redisc test_win32; do
  log="$build/$t.log"
  if (cd "$build" && timeout 240 wine "$t.exe" --gtest_color=no >"$log" 2>&1); then
    result="passed"
  else
    result="FAILED"
    status=1
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -40 || true
  fi
  counts=$(grep -E '^\[==========\] .* ran' "$log" | tail -1 | sed 's/^\[==========\] //')
  skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z0-9_]+\.[A-Za-z0-9_/]+ \(' "$log" || true)
  [ "$skipped" != "0" ] && counts="$counts; $skipped skipped"
  summary="$summary
  $t: $result ($counts)"
done

echo "== summary (logs in $build/*.log)$summary"
exit $status
