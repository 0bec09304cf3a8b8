#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, ASan+UBSan) and runs each for a bounded time on a
# scratch copy of its committed seed corpus, so the repository's corpus stays as it is. Prints one
# line per target (executions, time, result) and fails on a crash, a sanitizer report, a hang or an
# oracle mismatch; the input that did it is kept under build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [-p PARALLEL] [SECONDS-PER-TARGET [TARGET...]]
#
# SECONDS-PER-TARGET defaults to 60; TARGET defaults to every folder in fuzz/corpus/. -p runs that
# many targets at once (default 1). QRV_FUZZ_FLAGS adds libFuzzer flags to every run (for example
# "-fork=4" or "-max_len=65536").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

parallel=1
while getopts "p:" option; do
  case "$option" in
    p) parallel="$OPTARG" ;;
    *) echo "usage: $0 [-p PARALLEL] [SECONDS-PER-TARGET [TARGET...]]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds="${1:-60}"
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ && "$parallel" =~ ^[1-9][0-9]*$ ]]; then
  echo "seconds per target and -p take whole numbers above 0" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# The fuzzer's runtime comes with clang's compiler-rt package, not with clang itself.
if [ ! -e "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  echo "libFuzzer is missing: install the compiler-rt package of your clang (libclang-rt-14-dev)" >&2
  exit 1
fi

build=build/fuzz
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
echo "== build fuzz targets"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_FUZZ=ON \
  -DQRV_BUILD_TESTS=OFF -DQRV_BUILD_EXTRAS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
findings="$build/findings"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# run_target NAME: fuzzes one target; writes its summary line to $scratch/NAME/summary and
# returns non-zero when it found something.
run_target() {
  local name="$1"
  local work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "fuzz/corpus/$name/." "$work/corpus/"
  local flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/artifacts/")
  [ -f "fuzz/$name.dict" ] && flags+=(-dict="fuzz/$name.dict")
  # shellcheck disable=SC2206 # QRV_FUZZ_FLAGS is a list of words on purpose
  flags+=(${QRV_FUZZ_FLAGS:-})
  local start=$SECONDS
  local status=0
  "$build/fuzz/$name" "${flags[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
  local elapsed=$((SECONDS - start))
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
  local found
  found="$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | head -n 1)"
  if [ "$status" -eq 0 ] && [ -z "$found" ] && [ -n "$runs" ]; then
    echo "fuzz $name: ${runs} executions in ${elapsed} s, ok" >"$work/summary"
    return 0
  fi
  rm -rf "${findings:?}/$name"
  mkdir -p "$findings/$name"
  cp "$work/log" "$findings/$name/log"
  cp -R "$work/artifacts/." "$findings/$name/"
  {
    echo "fuzz $name: ${runs:-?} executions in ${elapsed} s, FAILED (exit $status)"
    grep -m 3 -E "ORACLE MISMATCH|ERROR: |runtime error|Test unit written" "$work/log" |
      sed 's/^/  /' || tail -n 3 "$work/log" | sed 's/^/  /'
    echo "  input and log kept in $findings/$name/"
  } >"$work/summary"
  return 1
}

failed=0
running=()
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$name" ] || [ ! -d "fuzz/corpus/$name" ]; then
    echo "fuzz $name: no such target" >&2
    failed=1
    continue
  fi
  if [ "$parallel" -eq 1 ]; then
    run_target "$name" || failed=1
    cat "$scratch/$name/summary"
  else
    run_target "$name" &
    running+=("$!:$name")
    if [ "${#running[@]}" -ge "$parallel" ]; then
      pid="${running[0]%%:*}"
      wait "$pid" || failed=1
      cat "$scratch/${running[0]#*:}/summary"
      running=("${running[@]:1}")
    fi
  fi
done
for entry in "${running[@]}"; do
  wait "${entry%%:*}" || failed=1
  cat "$scratch/${entry#*:}/summary"
done

if [ "$failed" -ne 0 ]; then
  echo "== fuzzing found problems"
  exit 1
fi
echo "== fuzzing found nothing"
