#!/bin/sh
# Installs what the panel needs to build, run and test on Debian 12.
# Idempotent: packages already installed are skipped, so a second run costs
# a few dpkg queries.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config clang-format git ca-certificates
libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev
libcurl4-openssl-dev libmariadb-dev libarchive-dev zlib1g-dev libre2-dev libfmt-dev
libhowardhinnant-date-dev libcrypt-dev python3-croniter
libgtest-dev googletest
clang-16 libclang-rt-16-dev libcpp-httplib-dev
nginx-core php8.2-cgi mariadb-server mariadb-client redis-server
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

# Node.js with npm: a machine that has a Node of its own keeps it (and gets
# only Debian's npm if it lacks one); a machine without Node gets Debian's
# (18.x, which the pinned playwright-core accepts).
node_pkgs=""
command -v node >/dev/null 2>&1 || node_pkgs="nodejs"
command -v npm >/dev/null 2>&1 || node_pkgs="$node_pkgs npm"
if [ -n "$node_pkgs" ]; then
  echo "installing: $node_pkgs"
  [ -n "$missing" ] || apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends $node_pkgs
fi

# Front-end packages (xterm.js for the page, playwright-core for browser tests).
here=$(cd "$(dirname "$0")/.." && pwd)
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
  # npm's own errors stay visible: on a new machine the cause is most often
  # the network or a certificate, which only npm's message names.
  if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "setup.sh: npm ci failed (packages of package.json from $(npm config get registry)); check the network, the proxy and the CA certificates npm trusts (see npm's error above)" >&2
    exit 1
  fi
fi
