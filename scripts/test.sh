#!/usr/bin/env bash
# Installs what is missing, builds the release, ASan+UBSan and TSan variants and runs the whole
# suite under each, then the Windows cross-build and its tests under Wine. Any failure, or any
# sanitizer report, fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

qrv_install_deps

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"

echo "== lint (clang-format, clang-tidy, prettier)"
cmake --preset release >/dev/null
scripts/lint.sh

# Clang checks the lock annotations (which mutex guards what, and the lock order); GCC cannot.
echo "== lock analysis (clang -Wthread-safety)"
cmake --preset lock-analysis >/dev/null
cmake --build --preset lock-analysis -j "$(nproc)"

jobs="$(nproc)"
for preset in release asan tsan; do
  echo "== build $preset"
  qrv_build "$preset"
  echo "== test $preset"
  ctest --preset "$preset" -j "$jobs" --timeout 300
done

# The same library cross-built for Windows: its exports and imports, the suite, the host program
# and the client suites under Wine. Wine's program starts and owner look-ups are slow, so a few
# tests at a time are enough.
echo "== windows (cross-build, tests under Wine)"
windows_jobs="$(nproc)"
[ "$windows_jobs" -gt 4 ] && windows_jobs=4
QRV_JOBS="$windows_jobs" scripts/windows-check.sh

# Each fuzz target for about a minute, a few at a time; a crash, a sanitizer report or an oracle
# mismatch fails the run (scripts/fuzz.sh SECONDS runs them as long as asked).
echo "== fuzz"
scripts/fuzz.sh -p 3 "${QRV_FUZZ_SECONDS:-60}"

echo "== editor package (smoke test)"
scripts/package.sh --no-install --build-dir build/release >/dev/null

echo "== demo (smoke test)"
scripts/demo.sh --no-install
echo "== all tests passed"
