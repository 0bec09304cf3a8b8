#!/usr/bin/env bash
# Builds the release and measures the bridge side by side with a bare echo server: prints the
# markdown table and draws the closed-loop figures and the host thread's time inside the exports
# as a PNG (gnuplot-nox, installed here when missing). Bounded to about ten minutes.
#
#   scripts/bench.sh                 # results in build/bench/ (table.md, results.tsv, bench.png)
#   scripts/bench.sh --publish       # also puts the table and the picture into bench/README.md
#   scripts/bench.sh --smoke         # a moment of every scenario, checking answers only
# Any other argument goes to the benchmark program (see build/release/bench/quorvane-bench --help),
# for example --rounds 3 or --only closed-8,closed-64.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

publish=0
profile=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--publish" ]; then publish=1; else args+=("$arg"); fi
  [ "$arg" = "--profile" ] && profile=1
done

# The picture needs gnuplot, a recording with --profile needs perf; a fresh machine has neither.
bench_packages=(gnuplot-nox)
[ "$profile" = 1 ] && bench_packages+=(linux-perf)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && command -v apt-get >/dev/null; then
  echo "== installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >&2 || true
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2 || echo "== could not install ${missing[*]}" >&2
fi

qrv_build_target release quorvane-bench

out="$QRV_ROOT/build/bench"
rm -rf "$out"
mkdir -p "$out"
echo "== benchmark (progress on stderr; about six minutes)" >&2
# The program keeps to its own budget; the time-out is only the last resort.
timeout --kill-after=30 900 build/release/bench/quorvane-bench --out "$out" --budget-seconds 480 \
  "${args[@]}" | tee "$out/stdout.md"

commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -s "$out/scaling.dat" ] && command -v gnuplot >/dev/null; then
  machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), commit $commit"
  gnuplot -e "data='$out/scaling.dat'; exports='$out/exports.dat'; output='$out/bench.png'; machine='$machine'" \
    bench/plot.gp
  echo "== figures: $out/bench.png" >&2
elif [ -s "$out/scaling.dat" ]; then
  echo "== gnuplot not found: no picture (apt-get install gnuplot-nox)" >&2
fi

if [ "$publish" = 1 ] && [ -s "$out/table.md" ]; then
  # Replaces what stands between the two markers in bench/README.md.
  {
    echo "Commit $commit, $(date -u +%Y-%m-%d)."
    echo
    cat "$out/table.md"
  } >"$out/published.md"
  awk -v table="$out/published.md" '
    /<!-- results:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- results:end -->/ { skip = 0 }
    !skip { print }' bench/README.md >"$out/README.md"
  mv "$out/README.md" bench/README.md
  [ -s "$out/bench.png" ] && cp "$out/bench.png" bench/bench.png
  echo "== published to bench/README.md and bench/bench.png" >&2
fi
