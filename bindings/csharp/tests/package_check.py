"""Reads an editor package tarball back the way the editor's package manager gets it and checks
what each editor needs from it: the Linux x86-64 library and the Windows x86-64 library, each a
library of its own system and machine, each loaded by its own editor only (its .meta enables the
Editor platform with its OS and CPU, and nothing else), and a .meta with a GUID of its own for
every file and folder.

    python3 package_check.py dist/com.quorvane.bridge-VERSION.tgz
"""

import json
import re
import struct
import sys
import tarfile

ROOT = "package/"
# Each library: its file, the system its editor runs on, and how to tell its format.
LIBRARIES = [
    ("Plugins/x86_64/libQuorvane.so", "Linux", "elf"),
    ("Plugins/x86_64/Quorvane.dll", "Windows", "pe"),
]


def elf_x86_64_library(data: bytes) -> bool:
    # 64-bit, little-endian, a shared object (ET_DYN) for x86-64 (EM_X86_64).
    if len(data) < 20 or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return False
    kind, machine = struct.unpack_from("<HH", data, 16)
    return kind == 3 and machine == 0x3E


def pe_x86_64_library(data: bytes) -> bool:
    # The DOS stub points at the PE header: machine AMD64, characteristics with IMAGE_FILE_DLL.
    if len(data) < 64 or data[:2] != b"MZ":
        return False
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    if len(data) < offset + 24 or data[offset : offset + 4] != b"PE\0\0":
        return False
    machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, offset + 4)
    return machine == 0x8664 and bool(characteristics & 0x2000)


def platform_data(meta: str) -> "list[tuple[str, bool, dict]]":
    """The platformData entries of a plugin importer: (platform, enabled, settings)."""
    entries = []
    lines = meta.splitlines()
    try:
        start = lines.index("  platformData:") + 1
    except ValueError:
        return entries
    section = None
    for line in lines[start:]:
        if not line.startswith("  - ") and not line.startswith("    "):
            break
        stripped = line.strip()
        if line.startswith("  - first:"):
            entries.append(["", False, {}])
            section = "first"
        elif stripped == "second:":
            section = "second"
        elif section == "first" and line.startswith("      ") and entries:
            entries[-1][0] = stripped.split(":", 1)[0]
        elif section == "second" and line.startswith("      enabled:"):
            entries[-1][1] = stripped.split(":", 1)[1].strip() == "1"
        elif section == "second" and line.startswith("        "):
            key, _, value = stripped.partition(":")
            entries[-1][2][key] = value.strip()
    return [tuple(entry) for entry in entries]


def check(tarball: str) -> "list[str]":
    problems = []
    with tarfile.open(tarball, "r:gz") as archive:
        members = {m.name.rstrip("/"): m for m in archive.getmembers()}

        def read(name):
            member = members.get(ROOT + name)
            if member is None or not member.isfile():
                return None
            return archive.extractfile(member).read()

        manifest = read("package.json")
        if manifest is None:
            problems.append("no package.json")
        else:
            json.loads(manifest)

        for path, system, kind in LIBRARIES:
            data = read(path)
            if data is None:
                problems.append(f"no {path}")
                continue
            if not (elf_x86_64_library if kind == "elf" else pe_x86_64_library)(data):
                problems.append(f"{path} is not an x86-64 library for {system}")
            meta = read(path + ".meta")
            if meta is None:
                continue  # reported with every other file below
            entries = platform_data(meta.decode())
            enabled = [(name, settings) for name, on, settings in entries if on]
            if not re.search(r"^PluginImporter:$", meta.decode(), re.M):
                problems.append(f"{path}.meta is not a plugin importer's")
            if len(enabled) != 1 or enabled[0][0] != "Editor":
                problems.append(
                    f"{path}.meta enables {[name for name, _ in enabled]}, not the Editor alone"
                )
            elif (enabled[0][1].get("OS"), enabled[0][1].get("CPU")) != (system, "x86_64"):
                problems.append(
                    f"{path}.meta enables the editor on {enabled[0][1].get('OS')}"
                    f" {enabled[0][1].get('CPU')}, not on {system} x86_64"
                )

        guids = {}
        for name, member in members.items():
            if not name.startswith(ROOT) or name.endswith(".meta"):
                continue
            meta = read(name[len(ROOT) :] + ".meta")
            if meta is None:
                problems.append(f"{name[len(ROOT):]} has no .meta")
                continue
            found = re.search(r"^guid: ([0-9a-f]{32})$", meta.decode(), re.M)
            if found is None:
                problems.append(f"{name[len(ROOT):]}.meta has no GUID")
            elif found.group(1) in guids:
                problems.append(f"{name[len(ROOT):]} has the GUID of {guids[found.group(1)]}")
            else:
                guids[found.group(1)] = name[len(ROOT) :]
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(f"package check: {problem}", file=sys.stderr)
    if not problems:
        print(f"package check: {sys.argv[1]} holds both libraries, each for its own editor")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
