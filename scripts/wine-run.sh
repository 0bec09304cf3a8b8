#!/usr/bin/env bash
# Runs one Windows console program under Wine with no display, and exits with its status.
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#   scripts/wine-run.sh --session      (see below; for a namespace of its own only)
# The Wine prefix (Wine's C: drive and registry, about 700 MB) is made on first use in
# $QRV_WINEPREFIX, by default a folder of this user's in the temporary directory; it takes a few
# seconds once, then each program starts in about a second (a twentieth of that while Wine's
# server from an earlier program is still up).
set -euo pipefail

export WINEPREFIX="${QRV_WINEPREFIX:-${TMPDIR:-/tmp}/quorvane-wine-$(id -u)}"
# Wine's own diagnostics would mix into the program's output; no offer to install its .NET or
# HTML engines (no window can show it, and nothing here needs them); no display at all.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Debian's wine64 package puts the loader beside its server, outside PATH; the wine package
# adds a wrapper in PATH.
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine="$(command -v "$candidate")"
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: no Wine found (apt-get install wine64)" >&2
  exit 127
fi

# Programs started at the same moment (ctest -j) must not all make the prefix at once.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      # wineboot returns before its server has written the registry out.
      server="$(dirname "$wine")/wineserver"
      [ -x "$server" ] || server="$(command -v wineserver || true)"
      [ -n "$server" ] && WINEPREFIX="$WINEPREFIX" "$server" -w || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# --session: a Wine server that stays up, and the prefix's own programs (services and the like)
# started by it, all apart from the caller's output. For a namespace of its own, whose end ends
# them: a program that starts them instead passes its output on to them, and they keep it open
# for as long as the server runs, so whoever waits for the end of that output (ctest, which reads
# a test's output and errors through one pipe) waits for every program of the prefix.
if [ "${1:-}" = "--session" ]; then
  server="$(dirname "$wine")/wineserver"
  [ -x "$server" ] || server="$(command -v wineserver || true)"
  [ -n "$server" ] && "$server" -p </dev/null >/dev/null 2>&1 || true
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
  exit 0
fi

exec "$wine" "$@"
