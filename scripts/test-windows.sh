#!/bin/sh
# Cross-builds the Windows program and its tests (win/CMakeLists.txt) with
# mingw-w64 into build-win/, against the libraries of build-win-deps.sh
# (built once per key into a cache outside the work tree), and runs under
# Wine in a fresh, temporary prefix: the Windows unit tests, then the
# black-box test of the program (tests/wine, a Linux binary given as the
# first argument; without one only the unit tests run).
# Installs the cross compiler and Wine when they are missing.
set -eu
blackbox=${1:-}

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
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $need >/dev/null
fi

# One run at a time per work tree: parallel CTest runs share build-win/.
mkdir -p "$build"
exec 9>"$build/.lock"
flock 9

# Every Wine call of this run, the cross build's own checks too, goes to
# this run's prefix, removed at its end.
prefix=$(mktemp -d /tmp/vq-wine-XXXXXX)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine converts file names through the locale's character set: without a
# UTF-8 locale (a fresh system sets no LANG) it cannot create Chinese names.
# Debian's libc always has C.UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
redis_pid=""
tls_pid=""
mysql_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  if [ -n "$mysql_pid" ]; then
    kill "$mysql_pid" 2>/dev/null || true
    wait "$mysql_pid" 2>/dev/null || true
  fi
  if [ -n "$tls_pid" ]; then kill "$tls_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT INT TERM
echo "== Windows libraries"
deps=$("$here/scripts/build-win-deps.sh")
echo "== cross build into $build (libraries: $deps; log: $build/build.log)"
if ! cmake -S "$here/win" -B "$build" -G Ninja -DVQ_WIN_DEPS="$deps" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" >"$build/build.log" 2>&1 ||
  ! ninja -C "$build" >>"$build/build.log" 2>&1; then
  tail -40 "$build/build.log"
  echo "== cross build FAILED (log: $build/build.log)"
  exit 1
fi

# The program must not need anything but Windows' own DLLs beside it.
imports=$(x86_64-w64-mingw32-objdump -p "$build/varnoke.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
system_dlls="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll netapi32.dll ntdll.dll ole32.dll psapi.dll secur32.dll shell32.dll shlwapi.dll user32.dll userenv.dll ws2_32.dll"
foreign=""
for dll in $imports; do
  case " $system_dlls " in *" $dll "*) ;; *) foreign="$foreign $dll" ;; esac
done
imports_line="varnoke.exe imports: $(echo $imports)"
if [ -n "$foreign" ]; then
  echo "== varnoke.exe needs DLLs that are not Windows' own:$foreign"
  exit 1
fi

# Headless: no display is needed for console programs and services.
unset DISPLAY WAYLAND_DISPLAY
echo "== wine prefix $prefix: first start"
wineboot -i >/dev/null 2>&1
wineserver -w

# Test servers on loopback ports. A port is free when chosen but may be
# taken before the server binds it: each server is waited for until it
# answers on its port while it runs, and started again on another port if
# it ended.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# listening PID PORT: true once PORT accepts a connection while PID runs.
listening() {
  python3 -c '
import socket, sys, time
pid, port = sys.argv[1], int(sys.argv[2])
end = time.monotonic() + 120
def running():
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
while time.monotonic() < end and running():
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        sys.exit(0 if running() else 1)
    except OSError:
        time.sleep(0.1)
sys.exit(1)' "$1" "$2"
}
# serve NAME START: START PORT starts the server in the background and sets
# served_pid; on return served_port is the port it answers on, or empty.
serve() {
  served_port=""
  for _ in 1 2 3; do
    p=$(free_port)
    "$2" "$p"
    if listening "$served_pid" "$p"; then
      served_port=$p
      return 0
    fi
    kill "$served_pid" 2>/dev/null || true
    wait "$served_pid" 2>/dev/null || true
  done
  served_pid=""
  echo "== $1 did not start: the tests that need it skip"
}

# A redis-server for the RESP client over Winsock.
start_redis() {
  redis-server --port "$1" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$prefix" --logfile "$prefix/redis.log" >/dev/null 2>&1 &
  served_pid=$!
}
if command -v redis-server >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1; then
  serve redis start_redis
  redis_pid=$served_pid
  if [ -n "$served_port" ]; then export VQ_TEST_REDIS_PORT="$served_port"; fi
fi

# A MariaDB server (root without a password) for the MySQL client over
# Winsock.
start_mariadb() {
  mariadbd --defaults-file="$mdir/my.cnf" --port="$1" >/dev/null 2>&1 &
  served_pid=$!
}
if command -v mariadbd >/dev/null 2>&1 && command -v mariadb-install-db >/dev/null 2>&1 &&
  command -v python3 >/dev/null 2>&1; then
  mdir="$prefix/mariadb"
  mkdir -p "$mdir"
  {
    echo "[mysqld]"
    echo "datadir=$mdir/data"
    echo "socket=$mdir/mysqld.sock"
    echo "bind-address=127.0.0.1"
    echo "innodb_buffer_pool_size=16M"
    echo "log-error=$mdir/error.log"
    if [ "$(id -u)" = 0 ]; then echo "user=root"; fi
  } >"$mdir/my.cnf"
  if mariadb-install-db --defaults-file="$mdir/my.cnf" --auth-root-authentication-method=normal \
    --skip-test-db >"$mdir/install.log" 2>&1; then
    serve MariaDB start_mariadb
    mysql_pid=$served_pid
    if [ -n "$served_port" ]; then export VQ_TEST_MYSQL_PORT="$served_port"; fi
  fi
fi

# A TLS server whose certificate only a CA of this run vouches for, for the
# outbound HTTPS test (Wine's Z: drive is the machine's root folder).
start_tls() {
  openssl s_server -quiet -accept "127.0.0.1:$1" -cert "$tls/server.pem" \
    -key "$tls/server.key" -www >/dev/null 2>&1 </dev/null &
  served_pid=$!
}
if command -v openssl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1; then
  tls="$prefix/tls"
  mkdir -p "$tls"
  if (cd "$tls" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=vq test CA" -keyout ca.key -out ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out server.pem) >/dev/null 2>&1; then
    serve "the TLS server" start_tls
    tls_pid=$served_pid
    if [ -n "$served_port" ]; then
      export VQ_TEST_HTTPS_PORT="$served_port" VQ_TEST_HTTPS_CA="Z:$(echo "$tls/ca.pem" | tr / '\\')"
    fi
  fi
fi

echo "== test servers:${VQ_TEST_REDIS_PORT:+ redis on $VQ_TEST_REDIS_PORT}${VQ_TEST_MYSQL_PORT:+, MariaDB on $VQ_TEST_MYSQL_PORT}${VQ_TEST_HTTPS_PORT:+, TLS on $VQ_TEST_HTTPS_PORT}"
status=0
summary=""
# run_gtest LABEL LOG COMMAND...: runs one GoogleTest binary, adds its line
# to the summary and shows its failures.
run_gtest() {
  label=$1 log=$2
  shift 2
  echo "== run $label"
  if "$@" --gtest_color=no >"$log" 2>&1; then
    result="passed"
  else
    result="FAILED"
    status=1
    grep -E '^\[  FAILED  \]|Failure|rror|Expected|Which is|  Actual' "$log" | head -60 || true
  fi
  counts=$(grep -E '^\[==========\] .* ran' "$log" | tail -1 | sed 's/^\[==========\] //')
  skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z0-9_]+\.[A-Za-z0-9_/]+ \(' "$log" || true)
  [ "$skipped" != "0" ] && counts="$counts; $skipped skipped"
  echo "== $label: $result ($counts)"
  summary="$summary
  $label: $result ($counts)"
}

cd "$build"
for t in $(ls test_*.exe | sed 's/\.exe$//'); do
  run_gtest "$t" "$build/$t.log" timeout 240 wine "$t.exe"
done
if [ -n "$blackbox" ]; then
  export VQ_WIN_BUILD="$build"
  run_gtest "$(basename "$blackbox") (varnoke.exe under Wine)" "$build/blackbox.log" \
    timeout 900 "$blackbox"
fi

echo "== summary (logs in $build/*.log)
  $imports_line$summary"
exit $status
