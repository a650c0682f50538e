#!/bin/sh
# Installs what the panel needs to build, run and test on Debian 12.
# Idempotent: packages already installed are skipped, so a second run costs
# a few dpkg queries.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config clang-format git ca-certificates
libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev
libcurl4-openssl-dev libmariadb-dev libarchive-dev libre2-dev libfmt-dev
libgtest-dev googletest
clang-16 libclang-rt-16-dev libcpp-httplib-dev
nginx-core php8.2-cgi mariadb-server mariadb-client redis-server
tomcat10 openjdk-17-jdk-headless pebble
chromium fonts-wqy-zenhei
g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
wrk openssl curl procps psmisc
"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi

# No package may start a system instance of its service.
if [ ! -x /usr/sbin/policy-rc.d ] || ! grep -q 'exit 101' /usr/sbin/policy-rc.d; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

# Node.js with npm: the machine's own when it has one, else Debian's.
if ! command -v npm >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nodejs npm
fi

# Front-end packages (xterm.js for the page, playwright-core for browser tests).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/package.json" ] && [ ! -d "$here/node_modules/@xterm/xterm" -o ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
