#!/usr/bin/env bash
# Runs the MCP server's tests for CTest: installs the locked dependencies when node_modules is
# missing or was installed from another lock file, builds the package and runs node --test.
# Exits with 77, which CTest reports as skipped, when Node.js 18 or later or npm is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

skip() {
  echo "skipped: $1"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "node is not on PATH (the MCP server needs Node.js 18 or later)"
major="$(node -p 'process.versions.node.split(".")[0]')"
[ "$major" -ge 18 ] || skip "node $(node --version) is too old (the MCP server needs Node.js 18 or later)"
command -v npm >/dev/null 2>&1 || skip "npm is not on PATH (it installs the MCP SDK and TypeScript)"

bash scripts/install-deps.sh
npm run --silent build
exec node --test test/*.test.js
