#!/usr/bin/env bash
# Measures this build's library against another build of it, side by side: the other library is
# served by the benchmark's host in the echo's place, in the same rounds and in alternating order,
# so that the machine's drift from one run to the next does not decide the comparison. The table's
# "Echo" column is then the other library, and its ratio reads this build / the other.
#
#   scripts/bench-against.sh OTHER.so                 # results in build/bench-against/
#   scripts/bench-against.sh OTHER.so --rounds 8 --only commands-32
#
# Only the scenarios of relayed commands compare (the tools expect the echo's own ping back from
# the echo's place, and the host-thread rows run against the bridge alone): by default closed-1,
# closed-8, closed-64, command-1, commands-32 and opaque-1mib. A run against a copy of this very
# build shows what a ratio of 1 looks like on the machine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

if [ $# -lt 1 ] || [ ! -f "$1" ]; then
  echo "usage: scripts/bench-against.sh OTHER.so [quorvane-bench arguments]" >&2
  exit 2
fi
other="$(realpath "$1")"
shift
args=("$@")
only=0
for arg in "${args[@]}"; do [ "$arg" = "--only" ] && only=1; done
[ "$only" = 1 ] || args+=(--only closed-1,closed-8,closed-64,command-1,commands-32,opaque-1mib)

qrv_build_target release quorvane-bench

out="$QRV_ROOT/build/bench-against"
rm -rf "$out"
mkdir -p "$out"
# The benchmark starts its echo with no arguments: this starts the host with the other library.
printf '#!/bin/sh\nexec "%s" --library "%s" --poll-ms 0\n' \
  "$QRV_ROOT/build/release/bench/quorvane-bench-host" "$other" >"$out/other-library.sh"
chmod +x "$out/other-library.sh"
echo "== this build ($(git rev-parse --short HEAD 2>/dev/null || echo unknown)) against $other" >&2
timeout --kill-after=30 900 build/release/bench/quorvane-bench --echo "$out/other-library.sh" \
  --out "$out" --budget-seconds 480 "${args[@]}" | tee "$out/stdout.md"
