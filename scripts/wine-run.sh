#!/bin/sh
# Runs a Windows program under Wine: in the caller's WINEPREFIX when one is
# set, or else in a temporary prefix of its own, removed afterwards, so that
# no run (a CMake check of a cross build, say) uses or changes the user's
# own ~/.wine.
set -u
if [ -n "${WINEPREFIX:-}" ]; then exec wine "$@"; fi
prefix=$(mktemp -d /tmp/vq-wine-XXXXXX)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
status=0
wine "$@" || status=$?
wineserver -k >/dev/null 2>&1 || true
rm -rf "$prefix"
exit "$status"
