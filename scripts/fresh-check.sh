#!/bin/sh
# Checks that the README's test command works on a really fresh Debian 12:
# builds a minimal root with debootstrap (variant minbase) from the Debian
# mirror this machine's apt sources name, gives it this machine's apt
# sources and locally added CA certificates (as a fresh machine of the same
# network has them), installs git and ca-certificates, clones the committed
# tree (HEAD; changes not committed are not part of it) and runs
# ./scripts/test.sh inside as root with nothing in the environment but PATH.
#
# Run by hand, as root; CI does not run it. It downloads and installs the
# whole package set and builds everything, so it takes a while and a few GB
# under the work folder (VQ_FRESH_DIR, default a new folder in /var/tmp),
# which is removed afterwards unless VQ_FRESH_KEEP=1. The full output goes
# to fresh-check.log in the work folder; the last line printed is the result.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd -P)
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check.sh must run as root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

# The first Debian mirror of this machine that serves the suite, from the
# one-line and the deb822 forms of the apt sources.
mirror_of_sources() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" {
      i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == s) { print $i; exit }
    }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" } {
      types = uris = suites = ""; enabled = "yes"
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Types:/) types = $i
        else if ($i ~ /^URIs:/) uris = $i
        else if ($i ~ /^Suites:/) suites = $i
        else if ($i ~ /^Enabled:/) enabled = $i
      }
      if (types ~ /[ \t]deb([ \t]|$)/ && (" " suites " ") ~ ("[ \t]" s "[ \t]") && enabled !~ /no/) {
        split(uris, u, /[ \t]+/); print u[2]; exit
      }
    }' "$f"
  done
}
mirror=$(mirror_of_sources | head -1)
if [ -z "$mirror" ]; then
  echo "fresh-check.sh: no apt source of this machine serves Debian $suite" >&2
  exit 1
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  echo "== installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends debootstrap >/dev/null
fi

rev=$(git -C "$here" rev-parse HEAD)
work=${VQ_FRESH_DIR:-$(mktemp -d /var/tmp/vq-fresh-XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
target="$work/root"
log="$work/fresh-check.log"
: >"$log"

# Processes left in the root hold its mounts: end them by their pids.
end_processes_in_root() {
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/root" 2>/dev/null)" = "$target" ] && kill -KILL "${d#/proc/}" 2>/dev/null
  done
  return 0
}
mounted_under_root() {
  awk -v t="$target" '$2 == t || index($2, t "/") == 1 { print $2 }' /proc/mounts
}
cleanup() {
  trap - EXIT INT TERM
  end_processes_in_root
  sleep 1
  for m in dev/pts dev/shm dev sys proc; do
    if mountpoint -q "$target/$m" 2>/dev/null; then
      umount -R "$target/$m" 2>/dev/null || umount -R -l "$target/$m" 2>/dev/null || true
    fi
  done
  if [ -n "$(mounted_under_root)" ]; then
    echo "fresh-check.sh: still mounted, left in place:" >&2
    mounted_under_root >&2
  elif [ "${VQ_FRESH_KEEP:-}" != 1 ]; then
    rm -rf --one-file-system "$target"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {
  echo "== $*" | tee -a "$log"
}
# A long command in the background, so that INT and TERM reach the traps at
# once rather than when it ends.
interruptible() {
  "$@" &
  wait $!
}

step "debootstrap --variant=minbase $suite from $mirror into $target"
if [ ! -x "$target/usr/bin/apt-get" ]; then
  interruptible debootstrap --variant=minbase "$suite" "$target" "$mirror" >>"$log" 2>&1 || {
    tail -20 "$log"
    echo "fresh-check: debootstrap failed (log: $log)"
    exit 1
  }
fi

step "this machine's apt sources and local CA certificates"
rm -f "$target/etc/apt/sources.list"
mkdir -p "$target/etc/apt/sources.list.d" "$target/usr/local/share/ca-certificates"
if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$target/etc/apt/"; fi
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$f" ]; then cp "$f" "$target/etc/apt/sources.list.d/"; fi
done
# The keys the sources are signed with; the root's own keyring stays.
for d in /etc/apt/keyrings /etc/apt/trusted.gpg.d /usr/share/keyrings; do
  if [ -d "$d" ]; then
    mkdir -p "$target$d"
    cp -n "$d"/* "$target$d/" 2>/dev/null || true
  fi
done
if [ -d /usr/local/share/ca-certificates ]; then
  cp -r /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates/"
fi
cp /etc/resolv.conf "$target/etc/resolv.conf"
[ -s "$target/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"

step "mounts"
mkdir -p "$target/proc" "$target/sys" "$target/dev"
mount -t proc proc "$target/proc"
mount --rbind /sys "$target/sys"
mount --make-rslave "$target/sys"
mount --rbind /dev "$target/dev"
mount --make-rslave "$target/dev"

clean_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
in_root() {
  chroot "$target" /usr/bin/env -i PATH="$clean_path" "$@"
}

step "git and ca-certificates"
interruptible in_root /bin/sh -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
  apt-get install -y -qq --no-install-recommends git ca-certificates' >>"$log" 2>&1 || {
  tail -20 "$log"
  echo "fresh-check: installing git failed (log: $log)"
  exit 1
}

step "clone $rev"
rm -rf "$target/root/varnoke"
git clone -q "$here" "$target/root/varnoke"
git -C "$target/root/varnoke" checkout -q --detach "$rev"

step "./scripts/test.sh (output in $log)"
status=0
interruptible in_root /bin/sh -c 'cd /root/varnoke && exec ./scripts/test.sh' >>"$log" 2>&1 || status=$?

result=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
[ -n "$result" ] || result="no test result, ./scripts/test.sh ended with status $status"
grep -E '^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted)\)' "$log" || true
echo "fresh-check $(date -u +%Y-%m-%d) Debian $suite minbase, $rev: $result (log: $log)"
exit $status
