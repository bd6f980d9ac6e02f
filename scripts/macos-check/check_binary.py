#!/usr/bin/env python3
"""Checks one linked macOS helper (a thin Mach-O executable) for the macOS
check (scripts/check-macos.sh): built for the expected architecture and for
macOS 13, loading no library but libSystem, CoreFoundation and libc++,
importing from CoreFoundation exactly what the stub declares, and compiled
with the stack protector.

usage: check_binary.py <llvm bin dir> <arm64|x86_64> <CoreFoundation.tbd> <executable>

Prints one line for each thing that is wrong and exits 1 when there is one;
otherwise one line saying what the executable loads.
"""
import os
import subprocess
import sys

MINOS = "13.0"
CPUTYPES = {"arm64": "ARM64", "x86_64": "X86_64"}
COREFOUNDATION = "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation"
# What macOS itself provides. Zig links libc++ statically; Xcode's build
# takes the system's, hence the third.
ALLOWED_LIBRARIES = {"/usr/lib/libSystem.B.dylib", COREFOUNDATION, "/usr/lib/libc++.1.dylib"}
DYLIB_COMMANDS = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LAZY_LOAD_DYLIB", "LC_LOAD_UPWARD_DYLIB"}


def run(tools, tool, *args):
    result = subprocess.run([os.path.join(tools, tool), *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def header_and_commands(tools, executable):
    """The Mach header's fields and the load commands, each a dict of its first word per key."""
    lines = run(tools, "llvm-objdump", "--macho", "--private-headers", executable).splitlines()
    if "Mach header" not in lines:
        sys.exit(f"{executable}: not a thin Mach-O file")
    names = lines[lines.index("Mach header") + 1].split()
    header = dict(zip(names, lines[lines.index("Mach header") + 2].split()))
    commands = []
    for line in lines:
        if line.startswith("Load command "):
            commands.append({})
        elif commands and line.strip() and len(line.split()) >= 2:
            key, value = line.split(None, 1)
            commands[-1].setdefault(key, value.split()[0])
    return header, commands


def imported(tools, executable):
    """(symbol, library) for each symbol the executable imports, from lines
    like "(undefined) external _CFRelease (from CoreFoundation)"."""
    pairs = set()
    for line in run(tools, "llvm-nm", "-m", "--undefined-only", executable).splitlines():
        words = line.split()
        if "(from" in words:
            at = words.index("(from")
            pairs.add((words[at - 1], words[at + 1].rstrip(")")))
    return pairs


def main():
    tools, arch, stub, executable = sys.argv[1:5]
    problems = []
    header, commands = header_and_commands(tools, executable)
    if header.get("cputype") != CPUTYPES[arch] or header.get("filetype") != "EXECUTE":
        problems.append(f"not an {arch} executable: {header.get('cputype')} {header.get('filetype')}")

    builds = [c for c in commands if c.get("cmd") == "LC_BUILD_VERSION"]
    if len(builds) != 1 or builds[0].get("platform") != "macos" or builds[0].get("minos") != MINOS:
        found = ", ".join(f"platform {b.get('platform')} minos {b.get('minos')}" for b in builds) or "none"
        problems.append(f"LC_BUILD_VERSION is not platform macos, minos {MINOS}: {found}")

    libraries = [c.get("name") for c in commands if c.get("cmd") in DYLIB_COMMANDS]
    for name in libraries:
        if name not in ALLOWED_LIBRARIES:
            problems.append(f"loads a library macOS does not provide: {name}")
    if "/usr/lib/libSystem.B.dylib" not in libraries:
        problems.append("does not load /usr/lib/libSystem.B.dylib")

    # The link already failed if the helper calls something the stub lacks;
    # this catches the stub listing what the helper no longer calls, so it
    # keeps saying exactly what the helper needs of CoreFoundation.
    declared = {line.split()[-1] for line in run(tools, "llvm-nm", stub).splitlines() if " S " in line}
    if not declared:
        sys.exit(f"{stub}: llvm-nm finds no symbols in the stub")
    imports = imported(tools, executable)
    used = {name for name, library in imports if library == "CoreFoundation"}
    for name in sorted(declared - used):
        problems.append(f"the CoreFoundation stub declares {name}, which the helper does not import")

    # Zig passes most clang options through unchecked; the guard's import
    # shows that -fstack-protector-strong reached the compiler.
    if ("___stack_chk_guard", "libSystem") not in imports:
        problems.append("imports no ___stack_chk_guard: not compiled with the stack protector")

    for problem in problems:
        print(f"{executable}: {problem}")
    if problems:
        sys.exit(1)
    print(f"{arch}: platform macos, minos {MINOS}, loads {', '.join(libraries)}")


if __name__ == "__main__":
    main()
