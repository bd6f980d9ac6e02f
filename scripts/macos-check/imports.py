#!/usr/bin/env python3
"""Checks that every C-level symbol some Mach-O objects import is exported by
the system library stub (a .tbd text file) for their architecture.

usage: imports.py <libSystem.tbd> <tbd-target, e.g. arm64-macos> <object>...

Symbols that one of the objects defines are resolved among them. Symbols of
C++ (mangled, "__Z..."), of the C++ runtime and of CoreFoundation come from
other libraries, for which there is no stub here, and ___dso_handle from the
linker: they are left out. Prints each missing symbol and exits 1 when there
is one.
"""
import re
import struct
import sys

# Libraries other than libSystem: C++ code and its runtime, CoreFoundation.
OTHER_LIBRARIES = ("__Z", "___cxa_", "___gxx_personality", "___dynamic_cast", "_CF", "_kCF")
FROM_LINKER = {"___dso_handle"}


def exported(tbd_path, target):
    """The symbols the stub exports for `target`, from its exports and re-exports."""
    text = open(tbd_path, encoding="utf-8").read()
    symbols = set()
    section = None
    targets = []
    # Tokens in order: top-level keys, target lists and symbol lists.
    pattern = re.compile(
        r"^([a-z-]+):|targets:\s*\[([^\]]*)\]|(?:symbols|weak-symbols|thread-local-symbols):\s*\[([^\]]*)\]",
        re.M,
    )
    for match in pattern.finditer(text):
        if match.group(1) is not None:
            section = match.group(1)
        elif match.group(2) is not None:
            targets = [t.strip() for t in match.group(2).split(",")]
        elif section in ("exports", "reexports") and target in targets:
            for name in match.group(3).split(","):
                name = name.strip().strip("'\"")
                if name:
                    symbols.add(name)
    return symbols


def symbols(object_path):
    """The undefined and the defined external symbols of a 64-bit Mach-O object."""
    data = open(object_path, "rb").read()
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != 0xFEEDFACF:
        sys.exit(f"{object_path}: not a 64-bit Mach-O object")
    undefined, defined = set(), set()
    offset = 32
    for _ in range(ncmds):
        command, size = struct.unpack_from("<II", data, offset)
        if command == 0x2:  # LC_SYMTAB
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, offset + 8)
            for i in range(nsyms):
                strx, kind, _, _, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                # External (N_EXT) and not a debugging entry; undefined
                # (N_UNDF) or defined in a section (N_SECT).
                if kind & 0xE0 != 0 or not kind & 0x01 or kind & 0x0E not in (0x0, 0xE):
                    continue
                end = data.index(b"\0", stroff + strx)
                name = data[stroff + strx : end].decode()
                (undefined if kind & 0x0E == 0 else defined).add(name)
        offset += size
    return undefined, defined


def main():
    tbd, target, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    available = exported(tbd, target)
    if not available:
        sys.exit(f"{tbd}: no exports found for {target}")
    tables = {path: symbols(path) for path in objects}
    defined = set().union(*(table[1] for table in tables.values()))
    missing = []
    for path, (undefined, _) in tables.items():
        for name in sorted(undefined - defined - FROM_LINKER):
            if not name.startswith(OTHER_LIBRARIES) and name not in available:
                missing.append(f"{path}: {name}")
    for line in missing:
        print(f"not exported by {target} libSystem: {line}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
