#!/bin/sh
# Installs what the panel needs to build, run and test on Debian 12.
# Idempotent: packages already installed are skipped, so a second run costs
# a few dpkg queries.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config clang-format clang-tidy git ca-certificates
libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev
libcurl4-openssl-dev libmariadb-dev libarchive-dev zlib1g-dev libre2-dev libfmt-dev
libhowardhinnant-date-dev libcrypt-dev python3-croniter
libgtest-dev googletest libpcre2-dev
clang-16 libclang-rt-16-dev libcpp-httplib-dev
nginx-core php8.2-cgi mariadb-server mariadb-client redis-server
php8.2-mysql php8.2-mbstring php8.2-curl php8.2-gd php8.2-zip php8.2-xml php8.2-intl php8.2-bcmath
tomcat10 openjdk-17-jdk-headless pebble
chromium fonts-wqy-zenhei
g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
libz-mingw-w64-dev dpkg-dev make patch perl xz-utils python3 python3-six unicode-data
wrk openssl curl procps psmisc libarchive-tools zip unzip
nftables iproute2
"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")/.." && pwd)
# The package tools' output goes to a log: one line per step is printed,
# and the log's last lines when a step fails.
log=${VQ_SETUP_LOG:-$here/build/setup.log}
mkdir -p "$(dirname "$log")"
: >"$log"
step() { # label command...
  label=$1
  shift
  echo "setup: $label"
  echo "===== $label" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: FAILED: $label; the last lines of $log:" >&2
    tail -40 "$log" >&2
    return 1
  fi
}
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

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

export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  step "reading the package lists" apt_get update
  # shellcheck disable=SC2086
  step "installing $(echo $missing | wc -w) packages:$missing" apt_get install -y --no-install-recommends $missing
fi

# Node.js with npm: a machine that has a Node of its own keeps it (and gets
# only Debian's npm if it lacks one); a machine without Node gets Debian's
# (18.x, which the pinned playwright-core accepts).
node_pkgs=""
command -v node >/dev/null 2>&1 || node_pkgs="nodejs"
command -v npm >/dev/null 2>&1 || node_pkgs="$node_pkgs npm"
if [ -n "$node_pkgs" ]; then
  [ -n "$missing" ] || step "reading the package lists" apt_get update
  # shellcheck disable=SC2086
  step "installing Node.js:$node_pkgs" apt_get install -y --no-install-recommends $node_pkgs
fi

# Front-end packages (xterm.js for the page, playwright-core for browser tests).
# Installed when any package of the lock file is missing or has another
# version (a checkout that moved to a new pin).
lock_installed() {
  (cd "$here" && node -e '
    const pkgs = require("./package-lock.json").packages || {};
    for (const [dir, p] of Object.entries(pkgs)) {
      if (!dir) continue;
      let v;
      try { v = require("./" + dir + "/package.json").version; } catch { process.exit(1); }
      if (v !== p.version) process.exit(1);
    }') 2>/dev/null
}
if [ -f "$here/package-lock.json" ] && ! lock_installed; then
  # npm's own errors are in the tail shown: on a new machine the cause is
  # most often the network or a certificate, which only npm's message names.
  if ! step "installing the npm packages of package-lock.json" sh -c 'cd "$1" && npm ci --no-audit --no-fund --loglevel=error' sh "$here"; then
    echo "setup.sh: npm ci failed (packages of package.json from $(npm config get registry)); check the network, the proxy and the CA certificates npm trusts (see npm's error above)" >&2
    exit 1
  fi
fi
echo "setup: done (log: $log)"
