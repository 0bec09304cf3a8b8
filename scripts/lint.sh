#!/usr/bin/env bash
# Checks the C and C++ sources against the repository's .clang-format (every file of the project's
# own code) and .clang-tidy (what ships: the library in src/, the host program in tools/ and the
# benchmark in bench/, compiled as the release build compiles them), the Node client and the MCP
# server against their Prettier configurations (.prettierrc.json beside each package.json, with
# the Prettier version its package-lock.json pins), and the Python client with pyflakes. Any
# formatting difference or finding fails the run; each is printed first.
#
#   scripts/lint.sh            every check
#   scripts/lint.sh format     only the formatting: clang-format and Prettier
#   scripts/lint.sh tidy       only clang-tidy
#   scripts/lint.sh python     only pyflakes
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

what="${1:-all}"
case "$what" in
  all | format | tidy | python) ;;
  *)
    echo "usage: $0 [format|tidy|python]" >&2
    exit 2
    ;;
esac

# Debian's clang 14 tools, under either name.
tool() {
  local name="$1"
  if command -v "$name-14" >/dev/null; then
    echo "$name-14"
  elif command -v "$name" >/dev/null; then
    echo "$name"
  else
    echo "lint: $name is not installed (apt-get install clang-format clang-tidy)" >&2
    exit 2
  fi
}

jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
failed=0

if [ "$what" = all ] || [ "$what" = format ]; then
  clang_format="$(tool clang-format)"
  # The project's own sources: build trees and vendored packages are not ours to format.
  mapfile -d '' sources < <(
    for dir in src include tests tools bench fuzz; do
      [ -d "$dir" ] || continue
      find "$dir" \( -name build -o -name 'build-*' -o -name node_modules \) -prune -o \
        -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) \
        -print0
    done | sort -z)
  echo "== clang-format: ${#sources[@]} files"
  if ! printf '%s\0' "${sources[@]}" |
    xargs -0 -n 16 -P "$jobs" "$clang_format" --dry-run -Werror --style=file; then
    echo "lint: clang-format would change the files above (run: $clang_format -i FILE)" >&2
    failed=1
  fi
fi

if [ "$what" = all ] || [ "$what" = format ]; then
  if ! command -v npm >/dev/null; then
    echo "lint: npm is not installed (apt-get install nodejs npm)" >&2
    exit 2
  fi
  for package in clients/node clients/mcp; do
    echo "== prettier: $package"
    bash "$package/scripts/install-deps.sh" >/dev/null
    if ! (cd "$package" && npm run --silent check-format); then
      echo "lint: prettier would change the files above (run: cd $package && npm run format)" >&2
      failed=1
    fi
  done
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
  clang_tidy="$(tool clang-tidy)"
  database="build/release/compile_commands.json"
  if [ ! -f "$database" ]; then
    echo "== configuring the release preset for $database"
    cmake --preset release >/dev/null
  fi
  # Generated sources (none today) would need a build first; the library's own need only the
  # configured compile commands.
  # The host program's own tests (tools/tests/) ship with nothing and are left out.
  mapfile -d '' library < <(find src tools bench \( -name build -o -name 'build-*' \
    -o -path tools/tests \) -prune -o -type f \( -name '*.cpp' -o -name '*.cc' \) -print0 | sort -z |
    # Files that only another system compiles (Windows) are not in the release database; the
    # windows build compiles them with its warnings as errors.
    while IFS= read -r -d '' file; do
      grep -qF "\"file\": \"$QRV_ROOT/$file\"" "$database" && printf '%s\0' "$file"
    done)
  echo "== clang-tidy: ${#library[@]} files of src/, tools/ and bench/"
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  # The database holds GCC's command lines: clang ignores the warning options it does not know.
  if ! printf '%s\0' "${library[@]}" |
    xargs -0 -n 1 -P "$jobs" "$clang_tidy" -p build/release --quiet --warnings-as-errors='*' \
      --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1; then
    failed=1
  fi
  # clang-tidy reports how many warnings it suppressed in headers outside the filter; only the
  # findings themselves matter.
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log" || true
  if [ "$failed" -ne 0 ]; then
    echo "lint: clang-tidy reported the findings above" >&2
  fi
fi

if [ "$what" = all ] || [ "$what" = python ]; then
  # Debian's pyflakes3 (unused imports and names, undefined names, shadowed loop variables...).
  if ! command -v pyflakes3 >/dev/null; then
    echo "lint: pyflakes3 is not installed (apt-get install pyflakes3)" >&2
    exit 2
  fi
  mapfile -d '' python_sources < <(
    find clients/python \( -name build -o -name '*.egg-info' -o -name __pycache__ \) -prune -o \
      -type f -name '*.py' -print0 | sort -z)
  echo "== pyflakes: ${#python_sources[@]} files of clients/python"
  if ! pyflakes3 "${python_sources[@]}"; then
    echo "lint: pyflakes reported the findings above" >&2
    failed=1
  fi
fi

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "== lint passed"
