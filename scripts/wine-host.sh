#!/usr/bin/env bash
# Runs a Windows console program under Wine (through wine-run.sh) so that a POSIX caller can stop
# and kill it like a program of its own: the client suites start quorvane-host.exe with it
# (QUORVANE_HOST_LAUNCHER).
#   scripts/wine-host.sh PROGRAM.exe [ARGUMENTS...]
#
# - SIGINT and SIGTERM are passed on as SIGINT, which Wine turns into the console's Ctrl-C event.
#   Wine has no way to hand a Windows program a termination request (a SIGTERM would end it at
#   once), and Windows has no SIGTERM: its programs stop cleanly on Ctrl-C or Ctrl-Break.
# - When this script is killed (SIGKILL), the program is killed with it, as a killed program
#   would be.
# - The exit status is the program's.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
setpriv --pdeathsig KILL -- "$here/wine-run.sh" "$@" &
child=$!
trap 'kill -INT "$child" 2>/dev/null' INT TERM
# wait returns early whenever a trapped signal arrives; the program may still be stopping.
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
