#!/usr/bin/env bash
# Installs the MCP server's locked dependencies (the MCP SDK, ajv, TypeScript, Prettier,
# @types/node) when node_modules is missing or was installed from another lock file, so that
# later runs work offline. Used by ctest.sh and by the repository's scripts/lint.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

stamp=node_modules/.quorvane-lock.sha256
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  # The package's own prepack would build before the compiler is even there.
  npm ci --no-audit --no-fund --ignore-scripts
  echo "$wanted" >"$stamp"
fi
