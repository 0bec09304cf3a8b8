#!/usr/bin/env bash
# The Windows x86-64 build, checked from Linux: installs the MinGW-w64 cross compiler (posix
# threads flavour) and Wine where missing, builds the windows preset, checks that each DLL exports
# exactly the names of its linker map and that every DLL and program imports only DLLs that every
# Windows has, and runs the test programs under Wine.
#
#   scripts/windows-check.sh                 the smoke DLL and its tests, then Quorvane.dll,
#                                            quorvane-host.exe and the suites under Wine
#   scripts/windows-check.sh PROGRAM.exe...  the same, then each PROGRAM under Wine
#
# Until the library's sources build for Windows, the Quorvane.dll part is skipped with a message
# and the checks run on the smoke DLL of tests/windows/ alone.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

# QRV_JOBS caps parallel compiles and tests on a shared machine.
jobs="${QRV_JOBS:-$(nproc)}"
build="build/windows"
# A Wine prefix of this build tree's own (made on first use, about 700 MB): programs of another
# prefix's Wine server, whoever started them, never mix with these.
export QRV_WINEPREFIX="${QRV_WINEPREFIX:-$QRV_ROOT/$build/wine-prefix}"
objdump="x86_64-w64-mingw32-objdump"

# DLLs of Windows itself, present on every installation the editor runs on: the kernel, sockets,
# the security and IP helper interfaces, and the C runtime (msvcrt, or the universal one and its
# api-ms-win-crt-* forwarders).
system_dll() {
  case "${1,,}" in
    kernel32.dll | ws2_32.dll | advapi32.dll | iphlpapi.dll | msvcrt.dll | ucrtbase.dll) return 0 ;;
    api-ms-win-*.dll) return 0 ;;
    *) return 1 ;;
  esac
}

install_toolchain() {
  local packages=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
    nlohmann-json3-dev googletest util-linux)
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# The names in the "global:" part of a linker version script, sorted.
map_names() {
  sed -n '/global:/,/local:/p' "$1" | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' |
    tr -d ' \t;' | sort
}

# The names a DLL exports, sorted.
dll_exports() {
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort
}

# check_exports DLL MAP: the DLL exports exactly the map's names.
check_exports() {
  local dll="$1" map="$2" expected actual
  expected="$(map_names "$map")"
  actual="$(dll_exports "$dll")"
  if [ "$expected" != "$actual" ]; then
    echo "windows-check: $dll does not export exactly the names of $map:" >&2
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^</  missing:/p; s/^>/  extra:  /p' >&2
    return 1
  fi
  echo "   exports of $(basename "$dll"): the $(echo "$actual" | wc -l) names of $map"
}

# check_imports FILE [ALSO.dll...]: FILE imports only system DLLs (and the ALSO DLLs, built here).
check_imports() {
  local file="$1" name bad=0
  shift
  local imports
  imports="$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)"
  while read -r name; do
    [ -n "$name" ] || continue
    system_dll "$name" && continue
    local also allowed=0
    for also in "$@"; do [ "${name,,}" = "${also,,}" ] && allowed=1; done
    [ "$allowed" -eq 1 ] && continue
    echo "windows-check: $(basename "$file") imports $name, which Windows does not bring" >&2
    bad=1
  done <<<"$imports"
  [ "$bad" -eq 0 ] || return 1
  echo "   imports of $(basename "$file"): $(echo "$imports" | tr '\n' ' ')"
}

install_toolchain

# For each connection the bridge accepts, Wine reads the TCP table of the whole machine and the
# descriptors of every process, which on a busy machine takes it a good part of a second. In a
# network and process namespace of their own (as root) the tests find only their own sockets and
# processes there. Each run of tests gets a namespace, and the Wine server it starts there ends
# with it.
isolated=()
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null &&
  unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  # The Wine server and the prefix's own programs start first, apart from every test's output.
  isolated=(unshare --net --pid --fork --mount-proc sh -c \
    'ip link set lo up && "$0" --session && exec "$@"' "$QRV_ROOT/scripts/wine-run.sh")
fi

# Runs ctest (with what comes before it, e.g. a namespace); a test that failed is run once more,
# alone, before the check fails: Wine now and then fails to start a program at all (it ends at
# once with no output, seen with tests that pass every other time). A test that fails again fails
# the check, so a real fault still does.
ctest_under_wine() {
  "$@" && return 0
  echo "   running the failed tests once more, one at a time, with their output"
  "$@" --rerun-failed -j 1 --output-on-failure
}

echo "== configure windows"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! cmake --preset windows >"$log" 2>&1; then
  cat "$log" >&2
  echo "windows-check: configuring the windows preset failed" >&2
  exit 1
fi

echo "== smoke DLL (tests/windows)"
cmake --build --preset windows --target PlatformSmokeTest -j "$jobs"
smoke="$build/tests/windows"
check_exports "$smoke/QuorvaneSmoke.dll" tests/windows/smoke.map
check_imports "$smoke/QuorvaneSmoke.dll"
check_imports "$smoke/PlatformSmokeTest.exe" QuorvaneSmoke.dll
echo "== smoke tests under Wine"
ctest_under_wine "${isolated[@]}" ctest --test-dir "$smoke" -j "$jobs" --output-on-failure --timeout 300

# What failed to compile, for a build that did not finish: how many errors in how many files,
# and the first few different ones.
report_errors() {
  local what="$1" errors files
  errors="$(grep -cE ': (fatal )?error: ' "$log" || true)"
  files="$(grep -oE '^[^ :]+: (fatal )?error: |^[^ :]+:[0-9]+:[0-9]+: (fatal )?error: ' "$log" |
    cut -d: -f1 | sort -u | wc -l)"
  echo "   SKIPPED: $what does not build for Windows yet" \
    "($errors errors in $files files; the first:)"
  { grep -E ': (fatal )?error: ' "$log" || true; } | awk '!seen[$0]++' | head -n 5 |
    sed "s|$QRV_ROOT/||; s/^/     /"
}

# quorvane-host's own tests are a Linux program that starts the host: the release build's, run
# against quorvane-host.exe under Wine (through wine-host.sh) with the Windows stand-in libraries.
# Left out: the SIGTERM stops, because Wine ends a Windows program at once on SIGTERM (wine-host.sh
# passes it on as Ctrl-C, whose stop reason is the SIGINT one), and the check that the host does
# not link the library, which is the import check of quorvane-host.exe above.
host_tests_under_wine() {
  echo "== quorvane-host's tests against quorvane-host.exe under Wine"
  cmake --preset release >/dev/null
  cmake --build --preset release --target quorvane-host-tests -j "$jobs" >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
  }
  QUORVANE_HOST="$QRV_ROOT/$build/tools/quorvane-host.exe" \
    QUORVANE_LIBRARY="$QRV_ROOT/$build/src/Quorvane.dll" \
    QUORVANE_HOST_LAUNCHER="$QRV_ROOT/scripts/wine-host.sh" \
    QUORVANE_HOST_STUB_WITHOUT_NOTIFY="$QRV_ROOT/$build/tools/tests/quorvane-host-stub-no-notify.dll" \
    QUORVANE_HOST_STUB_VERSION_1="$QRV_ROOT/$build/tools/tests/quorvane-host-stub-version-1.dll" \
    ctest --test-dir build/release -R '^quorvane-host\.' -E 'Sigterm|DoesNotLinkTheLibrary' \
    -j "$jobs" --timeout 300 --output-on-failure
}

# Every file that can fail is tried, so the report shows all that is left to port.
keep_going=()
[ -f "$build/Makefile" ] && keep_going=(-- -k)

echo "== Quorvane.dll"
dll="$build/src/Quorvane.dll"
if ! cmake --build --preset windows --target Quorvane -j "$jobs" "${keep_going[@]}" \
  >"$log" 2>&1; then
  report_errors "src/"
  echo "   (exports, imports and the test suite of Quorvane.dll are checked once it builds)"
else
  check_exports "$dll" src/exports.map
  check_imports "$dll"
  echo "== quorvane-host.exe"
  cmake --build --preset windows -j "$jobs" --target quorvane-host quorvane-host-stub-no-notify \
    quorvane-host-stub-version-1 >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
  }
  # The host loads the library at run time, as the editor does: it must not import it.
  check_imports "$build/tools/quorvane-host.exe"
  echo "== test suite"
  # Once the library builds, so must every test that runs on Windows.
  if ! cmake --build --preset windows -j "$jobs" "${keep_going[@]}" >"$log" 2>&1; then
    { grep -E ': (fatal )?error: ' "$log" || tail -n 30 "$log"; } | awk '!seen[$0]++' |
      head -n 20 | sed "s|$QRV_ROOT/||" >&2
    echo "windows-check: the test suite does not build for Windows" >&2
    exit 1
  fi
  # Each test is a program start under Wine (a second at most once the prefix exists) and has
  # its own generous time-out; any failure fails the check. The platform layer's own tests are
  # part of it.
  started=$SECONDS
  ctest_under_wine "${isolated[@]}" ctest --preset windows -j "$jobs" --timeout 300 -LE 'python|node'
  echo "   the suite took $((SECONDS - started)) s under Wine"
  # They need only the DLL and the host. Under Wine every connection waits for a slow owner
  # look-up in the bridge's accept thread, so the client suites, which connect often and from
  # several tools at once, run two at a time.
  echo "== the Python and Node client suites against quorvane-host.exe under Wine"
  ctest_under_wine ctest --preset windows -j 2 --timeout 300 -L 'python|node'
  host_tests_under_wine
fi

for program in "$@"; do
  echo "== $program under Wine"
  check_imports "$program" Quorvane.dll QuorvaneSmoke.dll
  scripts/wine-run.sh "$program"
done
echo "== windows check passed"
