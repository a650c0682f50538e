#!/bin/sh
# Installs what the panel needs on Debian 12: `setup.sh run` what building
# and running it takes (the demo), `setup.sh` (or `setup.sh test`) that and
# what the tests need besides (browsers, the Windows tool chain, the peers
# the tests compare with).
# Idempotent: packages already installed are skipped, so a second run costs
# a few dpkg queries.
set -eu

# Building: the tool chain and libraries (the build configures its tests
# too, so GoogleTest, PCRE2 and cpp-httplib belong here). Running: the five
# components with the PHP extensions a site commonly needs.
RUN_PACKAGES="
cmake ninja-build g++ pkg-config ca-certificates python3
libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev
libcurl4-openssl-dev libmariadb-dev libarchive-dev zlib1g-dev libre2-dev libfmt-dev
libhowardhinnant-date-dev libcrypt-dev libgtest-dev libpcre2-dev libcpp-httplib-dev
nginx-core php8.2-cgi mariadb-server mariadb-client redis-server
php8.2-mysql php8.2-mbstring php8.2-curl php8.2-gd php8.2-zip php8.2-xml php8.2-intl php8.2-bcmath
tomcat10 openjdk-17-jdk-headless
openssl curl procps
"
TEST_PACKAGES="
clang-format clang-tidy git googletest python3-croniter
clang-16 libclang-rt-16-dev
pebble chromium fonts-wqy-zenhei
g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
libz-mingw-w64-dev dpkg-dev make patch perl xz-utils python3-six unicode-data
wrk psmisc libarchive-tools zip unzip
nftables iproute2
"
# The packages that bring a system service of their own, and its unit:
# the panel runs these programs itself, so their system instances must
# never start, neither during the install nor at boot.
SERVICE_UNITS="nginx-core:nginx mariadb-server:mariadb redis-server:redis-server tomcat10:tomcat10"

case "${1:-test}" in
  run) PACKAGES=$RUN_PACKAGES ;;
  test) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
  *)
    echo "usage: setup.sh [run|test]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")/.." && pwd)
# The package tools' output goes to a log: one line per step is printed,
# then every 20 s the log's latest line while a long step runs, and the
# log's last lines when a step fails.
log=${VQ_SETUP_LOG:-$here/build/setup.log}
mkdir -p "$(dirname "$log")"
: >"$log"
step() { # label command...
  label=$1
  shift
  echo "setup: $label"
  echo "===== $label" >>"$log"
  parent=$$
  (
    waited=0
    while sleep 20 && kill -0 "$parent" 2>/dev/null; do
      waited=$((waited + 20))
      echo "setup:   ${waited} s: $(tail -n 1 "$log" | cut -c 1-100)"
    done
  ) &
  ticker=$!
  status=0
  "$@" >>"$log" 2>&1 || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "setup: FAILED: $label; the last lines of $log:" >&2
    tail -40 "$log" >&2
    return 1
  fi
}
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

# No package may start a system instance of its service during the
# install: a policy-rc.d that refuses every start stands for the install
# only. The machine's own one is kept when it refuses already, else set
# aside and put back afterwards; ours is removed again.
policy=/usr/sbin/policy-rc.d
saved_policy=/usr/sbin/policy-rc.d.varnoke-saved
ours='#!/bin/sh
exit 101'
# A run cut short before it put the machine's own one back.
[ -e "$saved_policy" ] && mv -f "$saved_policy" "$policy"
policy_put=""
restore_policy() {
  [ -n "$policy_put" ] || return 0
  rm -f "$policy"
  [ ! -e "$saved_policy" ] || mv -f "$saved_policy" "$policy"
  policy_put=""
}
if [ -n "$missing" ]; then
  if [ -e "$policy" ] && [ "$(cat "$policy")" = "$ours" ]; then
    # Ours, left by a run before this script removed it: this run's now.
    policy_put=1
  elif [ ! -x "$policy" ] || ! grep -q 'exit 101' "$policy"; then
    [ ! -e "$policy" ] || mv -f "$policy" "$saved_policy"
    policy_put=1
    printf '%s\n' "$ours" >"$policy.tmp"
    chmod 755 "$policy.tmp"
    mv -f "$policy.tmp" "$policy"
  fi
  trap 'restore_policy' EXIT
  trap 'restore_policy; exit 130' INT
  trap 'restore_policy; exit 143' TERM
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  step "reading the package lists" apt_get update
  # shellcheck disable=SC2086
  step "installing $(echo $missing | wc -w) packages (a first install downloads and unpacks several hundred MB, which takes minutes):$missing" \
    apt_get install -y --no-install-recommends $missing
  # Their units are left enabled by the packages: the system instances
  # would take the components' ports at the next boot.
  for pair in $SERVICE_UNITS; do
    case " $missing " in *" ${pair%%:*} "*) ;; *) continue ;; esac
    unit=${pair#*:}
    systemctl disable --quiet "$unit.service" >>"$log" 2>&1 || true
    [ ! -x "/etc/init.d/$unit" ] || update-rc.d "$unit" disable >>"$log" 2>&1 || true
    if [ "$(systemctl is-enabled "$unit.service" 2>/dev/null || true)" = enabled ]; then
      echo "setup: FAILED: the system service $unit stays enabled at boot (systemctl disable $unit)" >&2
      exit 1
    fi
    echo "setup: the system service $unit is disabled at boot (the panel runs $unit itself)"
  done
fi
restore_policy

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
