#!/usr/bin/env bash
# Builds the release library and lays out the editor package in dist/: the folder
# dist/com.quorvane.bridge/ ("Add package from disk", select its package.json) and the same
# packed as dist/com.quorvane.bridge-VERSION.tgz ("Add package from tarball"). The package holds
# both libraries: libQuorvane.so for the Linux editor and Quorvane.dll for the Windows editor.
# The Windows one comes from the windows preset's build (build/windows), which is made first when
# it has no Quorvane.dll. A last check reads the tarball back (bindings/csharp/tests).
#
#   scripts/package.sh [--no-install] [--build-dir DIR] [--windows-build-dir DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QRV_ROOT"

install=1
build_dir=""
windows_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) install=0 ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "package.sh: --build-dir needs a directory" >&2; exit 2; }
      build_dir="$(cd "$2" && pwd)"
      shift
      ;;
    --windows-build-dir)
      [ $# -ge 2 ] || { echo "package.sh: --windows-build-dir needs a directory" >&2; exit 2; }
      windows_dir="$(cd "$2" && pwd)"
      shift
      ;;
    -h | --help)
      echo "usage: scripts/package.sh [--no-install] [--build-dir DIR] [--windows-build-dir DIR]"
      echo "  --no-install             do not install missing Debian packages first"
      echo "  --build-dir DIR          package the library already built in DIR instead of"
      echo "                           building the release preset"
      echo "  --windows-build-dir DIR  package the Quorvane.dll already built in DIR instead of"
      echo "                           the windows preset's (built when it has none)"
      exit 0
      ;;
    *)
      echo "package.sh: unknown option: $1" >&2
      exit 2
      ;;
  esac
  shift
done

name="com.quorvane.bridge"
# The project's version, completed to the three numbers the package manager expects.
version="$(sed -nE 's/^project\(Quorvane VERSION ([0-9]+(\.[0-9]+)*).*/\1/p' CMakeLists.txt)"
case "$version" in
  *.*.*) ;;
  *.*) version="$version.0" ;;
  [0-9]*) version="$version.0.0" ;;
  *)
    echo "package.sh: no project version found in CMakeLists.txt" >&2
    exit 1
    ;;
esac

if [ "$install" -eq 1 ]; then
  qrv_install_deps
fi
if [ -z "$build_dir" ]; then
  echo "== build release"
  qrv_build release >/dev/null
  build_dir="$QRV_ROOT/build/release"
fi
library="$build_dir/src/libQuorvane.so"
if [ ! -f "$library" ]; then
  echo "package.sh: $build_dir has no src/libQuorvane.so" >&2
  exit 1
fi
# The Windows editor's library, cross-built with MinGW-w64 (qrv_install_deps installs it).
if [ -z "$windows_dir" ]; then
  windows_dir="$QRV_ROOT/build/windows"
  if [ ! -f "$windows_dir/src/Quorvane.dll" ]; then
    echo "== build Quorvane.dll (windows preset)"
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      echo "package.sh: no Windows build in $windows_dir, and no MinGW-w64 to make one:" \
        "apt-get install g++-mingw-w64-x86-64-posix (or run without --no-install)," \
        "or give --windows-build-dir DIR" >&2
      exit 1
    fi
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target Quorvane -j "$(nproc)" >/dev/null
  fi
fi
dll="$windows_dir/src/Quorvane.dll"
if [ ! -f "$dll" ]; then
  echo "package.sh: $windows_dir has no src/Quorvane.dll (cmake --preset windows &&" \
    "cmake --build --preset windows --target Quorvane)" >&2
  exit 1
fi

binding="bindings/csharp"
package="dist/$name"
tarball="dist/$name-$version.tgz"
echo "== lay out $package ($version)"
rm -rf "$package" dist/"$name"-*.tgz
mkdir -p "$package/Runtime" "$package/Editor" "$package/Plugins/x86_64"
sed -e "s/@PACKAGE_NAME@/$name/" -e "s/@PACKAGE_VERSION@/$version/" \
  "$binding/Package/package.json.in" >"$package/package.json"
cp "$binding/Package/README.md" "$binding/Package/Quorvane.Editor.asmdef" "$package/"
cp "$binding/Runtime/QuorvaneNative.cs" "$binding/Runtime/QuorvaneBridge.cs" \
  "$binding/Runtime/QuorvaneJson.cs" "$package/Runtime/"
cp "$binding/Editor/QuorvaneEditorHost.cs" "$binding/Editor/QuorvaneCommands.cs" \
  "$binding/Editor/QuorvaneBuiltins.cs" "$package/Editor/"
cp "$library" "$package/Plugins/x86_64/libQuorvane.so"
cp "$dll" "$package/Plugins/x86_64/Quorvane.dll"

# Every file and folder needs a .meta file: the editor knows assets by the GUID in it, and in a
# package installed from a tarball (read-only) it ignores an asset without one. The GUID is derived
# from the package name and the path, so it stays the same in every version of the package and
# references to its assets survive an update.
guid() { printf '%s' "$name/$1" | md5sum | cut -c1-32; }

# The importer that each kind of asset gets; each library's import settings (editor only, its own
# system, x86_64, every player platform off) are in its template.
importer() {
  case "$1" in
    *.cs) printf 'MonoImporter:\n  externalObjects: {}\n  serializedVersion: 2\n  defaultReferences: []\n  executionOrder: 0\n  icon: {instanceID: 0}\n' ;;
    *.asmdef) printf 'AssemblyDefinitionImporter:\n  externalObjects: {}\n' ;;
    package.json) printf 'PackageManifestImporter:\n  externalObjects: {}\n' ;;
    *.md) printf 'TextScriptImporter:\n  externalObjects: {}\n' ;;
    *) printf 'DefaultImporter:\n  externalObjects: {}\n' ;;
  esac
  printf '  userData: \n  assetBundleName: \n  assetBundleVariant: \n'
}

while IFS= read -r path; do
  relative="${path#"$package"/}"
  case "$relative" in
    *.so | *.dll)
      sed -e "s/@GUID@/$(guid "$relative")/" "$binding/Package/$(basename "$path").meta.in" \
        >"$path.meta"
      ;;
    *)
      {
        printf 'fileFormatVersion: 2\nguid: %s\n' "$(guid "$relative")"
        if [ -d "$path" ]; then printf 'folderAsset: yes\n'; fi
        importer "$relative"
      } >"$path.meta"
      ;;
  esac
done < <(find "$package" -mindepth 1 | sort)

# The package manager expects a tarball as npm packs one: everything under package/. Fixed owners,
# order and times make the same sources give the same bytes.
tar --sort=name --mtime='2000-01-01 00:00:00Z' --owner=0 --group=0 --numeric-owner \
  --mode='u+rwX,go+rX,go-w' -C dist --transform "s,^$name,package," -cf - "$name" |
  gzip -n >"$tarball"

python3 "$binding/tests/package_check.py" "$tarball"

echo "package: $package"
echo "tarball: $tarball"
