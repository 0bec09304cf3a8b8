# Shared by the scripts in this folder: installs what a fresh Debian machine lacks and builds a preset.
# Source it; it defines functions only.

QRV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the build, the tests and the demo need; the last line is the Windows build
# (MinGW-w64 cross compiler, Wine to run its tests, GoogleTest's sources to cross-build).
QRV_PACKAGES=(build-essential binutils cmake g++ clang pkg-config nlohmann-json3-dev libgtest-dev
  libgmock-dev libbenchmark-dev python3 python3-venv python3-setuptools python3-wheel
  python3-wheel-whl pyflakes3 mono-mcs mono-runtime iproute2 util-linux procps
  libclang-rt-14-dev clang-format clang-tidy
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest)

qrv_install_deps() {
  local missing=()
  for p in "${QRV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The TypeScript client's tests need Node.js 18 or newer with npm. A machine that has them from
  # elsewhere keeps its own; Debian's packages are used where they are missing.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "== installing: nodejs npm"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
}

# qrv_build PRESET: configure and build one of release, asan, tsan.
qrv_build() {
  cmake --preset "$1" -S "$QRV_ROOT" >/dev/null
  cmake --build --preset "$1" -j "$(nproc)"
}

# qrv_build_target PRESET TARGET: configure and build one target, with at most eight jobs; its
# progress goes to stderr, so that a script's own output stays its result.
qrv_build_target() {
  local jobs
  jobs="$(nproc)"
  [ "$jobs" -gt 8 ] && jobs=8
  echo "== build $1" >&2
  cmake --preset "$1" -S "$QRV_ROOT" >/dev/null
  cmake --build --preset "$1" -j "$jobs" --target "$2" >&2
}
