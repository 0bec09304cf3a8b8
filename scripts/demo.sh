#!/usr/bin/env bash
# A scripted session with the bridge: builds the release, starts quorvane-host on a scratch copy
# of demo/DemoProject and drives it with the Python client. Exits non-zero if any step fails.
#
#   scripts/demo.sh [--no-install] [--build-dir DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

install=1
build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "demo.sh: --build-dir needs a directory" >&2; exit 2; }
      build_dir="$(cd "$2" && pwd)"
      shift
      ;;
    -h | --help)
      echo "usage: scripts/demo.sh [--no-install] [--build-dir DIR]"
      echo "  --no-install     do not install missing Debian packages first"
      echo "  --build-dir DIR  use the host and library already built in DIR instead of"
      echo "                   building the release preset"
      exit 0
      ;;
    *)
      echo "demo.sh: unknown option: $1" >&2
      exit 2
      ;;
  esac
  shift
done

# Turns cmake's build output into a short status: one line per finished target, and on a
# terminal the step in progress on a line that keeps being overwritten.
show_progress() {
  local line width
  width=$(( $(tput cols 2>/dev/null || echo 100) - 1 ))
  while IFS= read -r line; do
    case "$line" in
      *"Built target "*)
        [ -t 1 ] && printf '\r\033[K'
        printf '  %s\n' "$line"
        ;;
      "["*"%]"*) [ -t 1 ] && printf '\r\033[K  %s' "${line:0:$width}" ;;
      *" error"* | *"error:"*)
        [ -t 1 ] && printf '\r\033[K'
        printf '%s\n' "$line"
        ;;
    esac
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
}

# Configures and builds the release preset, showing progress; the whole log is kept on failure.
build_release() {
  local log jobs started status=0
  log="$(mktemp "${TMPDIR:-/tmp}/quorvane-build.XXXXXX")"
  jobs="$(nproc)"
  [ "$jobs" -gt 8 ] && jobs=8
  started=$SECONDS
  echo "== configure release"
  cmake --preset release -S "$QRV_ROOT" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "== build release ($jobs jobs)"
    cmake --build --preset release -j "$jobs" 2>&1 | tee -a "$log" | show_progress || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "demo.sh: the release build failed; the last lines of its log ($log):" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  rm -f "$log"
  echo "== built release in $((SECONDS - started)) s"
}

if [ "$install" -eq 1 ]; then
  qrv_install_deps
fi
if [ -z "$build_dir" ]; then
  build_release
  build_dir="$QRV_ROOT/build/release"
fi

host_bin="$build_dir/tools/quorvane-host"
library="$build_dir/src/libQuorvane.so"
if [ ! -x "$host_bin" ] || [ ! -f "$library" ]; then
  echo "demo.sh: $build_dir lacks tools/quorvane-host or src/libQuorvane.so" \
    "(was it configured with -DQRV_BUILD_EXTRAS=OFF?)" >&2
  exit 1
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")"
host_pid=""

cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A scratch copy keeps the repository clean: the bridge writes its state file into Library/.
project="$work/DemoProject"
if [ -d demo/DemoProject ]; then
  cp -R demo/DemoProject "$project"
else
  mkdir -p "$project/Assets"
fi
mkdir -p "$project/Library"
state_file="$project/Library/QuorvaneBridge.json"
host_log="$work/host.log"

echo "== start quorvane-host on $project"
"$host_bin" --library "$library" --project "$project" --state-file "$state_file" >"$host_log" 2>&1 &
host_pid=$!

for _ in $(seq 1 300); do
  grep -q '^quorvane-host: ready on port' "$host_log" && break
  if ! kill -0 "$host_pid" 2>/dev/null; then
    echo "demo.sh: quorvane-host exited before it was ready:" >&2
    cat "$host_log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^quorvane-host: ready on port' "$host_log"; then
  echo "demo.sh: quorvane-host was not ready within 30 s:" >&2
  cat "$host_log" >&2
  exit 1
fi
grep '^quorvane-host: ready' "$host_log"

export PYTHONPATH="$QRV_ROOT/clients/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
status=0
echo "== session"
python3 "$QRV_ROOT/clients/python/examples/demo_session.py" --project "$project" || status=1

echo "== stop the host (SIGTERM)"
kill -TERM "$host_pid"
host_status=0
# wait returns once the host exits; the trap's SIGKILL is the fallback should it hang.
( sleep 20; kill -KILL "$host_pid" 2>/dev/null ) &
watchdog=$!
wait "$host_pid" || host_status=$?
kill "$watchdog" 2>/dev/null || true
wait "$watchdog" 2>/dev/null || true
host_pid=""
tail -n 1 "$host_log"
if [ "$host_status" -ne 0 ]; then
  echo "demo.sh: quorvane-host exited with status $host_status" >&2
  status=1
fi

echo "== state file after the stop"
python3 -m quorvane --project "$project" status || status=1
reason="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["reason"])' "$state_file")"
if [ "$reason" != "host terminated (SIGTERM)" ]; then
  echo "demo.sh: unexpected stop reason: $reason" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "== demo finished: every step worked"
else
  echo "== demo FAILED" >&2
fi
exit "$status"
