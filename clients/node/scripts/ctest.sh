#!/usr/bin/env bash
# Runs the Node client's tests for CTest: installs the locked dev dependencies when node_modules
# is missing or was installed from another lock file (install-deps.sh), builds the package and
# runs node --test.
# Exits with 77, which CTest reports as skipped, when Node.js 18 or later or npm is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

skip() {
  echo "skipped: $1"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "node is not on PATH (the Node client needs Node.js 18 or later)"
major="$(node -p 'process.versions.node.split(".")[0]')"
[ "$major" -ge 18 ] || skip "node $(node --version) is too old (the Node client needs Node.js 18 or later)"
command -v npm >/dev/null 2>&1 || skip "npm is not on PATH (it installs TypeScript to build the client)"

bash scripts/install-deps.sh
npm run --silent build
# Against the Windows host under Wine, every host of every test file waits for the one Wine
# server; two files at a time keep the greetings within the tests' patience.
concurrency=()
case "${QUORVANE_HOST:-}" in
  *.exe) [ "$major" -ge 20 ] && concurrency=(--test-concurrency=2) ;;
esac
exec node --test "${concurrency[@]}" test/*.test.js
