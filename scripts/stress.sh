#!/usr/bin/env bash
# Runs the stress program (tests/stress) for a long time under ASan+UBSan, then under TSan, and
# prints its totals. A violation in its books, or any sanitizer report, fails the run.
#
#   scripts/stress.sh [seconds per sanitizer, default 300] [tools, default 32]
#
# QRV_JOBS limits the build's parallel jobs (default: every core). Each run's whole output is kept
# in build/<preset>/stress.log; its first line names the seed that replays the run's choices.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

seconds="${1:-300}"
tools="${2:-32}"
jobs="${QRV_JOBS:-$(nproc)}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"

failed=()
for preset in asan tsan; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target quorvane-stress
  log="build/$preset/stress.log"
  echo "== stress under $preset: ${seconds} s, $tools tools (log: $log)"
  set +e
  "build/$preset/tests/stress/quorvane-stress" "$seconds" 0 "$tools" >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^stress: (seed|totals|outcomes|PASS|FAIL)' "$log" || true
  if [ "$rc" -ne 0 ]; then
    echo "-- $preset: exit code $rc; the first reports:"
    grep -E 'VIOLATION|Sanitizer|runtime error' "$log" | head -40 || true
    failed+=("$preset")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== stress failed under: ${failed[*]}"
  exit 1
fi
echo "== stress passed under asan and tsan"
