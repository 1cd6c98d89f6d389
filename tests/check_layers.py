#!/usr/bin/env python3
"""Fails when a source file includes a header from a subsystem above its own.

The order is the one ARCHITECTURE.md gives: a folder may include from itself
and from the folders listed before it. Headers that are not under src/ (system
and generated protocol headers) are not checked.
"""
import pathlib
import re
import sys

LEVELS = {
    "core": 0,
    "keys": 1, "paste": 1, "capture": 1,
    "storage": 2,
    "recognition": 3,
    "app": 4,
    "platform": 5,
    "": 6,  # the entry points directly under src/
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative: pathlib.PurePosixPath) -> str:
    return relative.parts[0] if len(relative.parts) > 1 else ""


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        own = folder_of(relative)
        if own not in LEVELS:
            faults.append(f"{relative}: folder {own!r} has no place in the layering")
            continue
        for header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = pathlib.PurePosixPath(header)
            if not (src / target).is_file():
                continue
            theirs = folder_of(target)
            if theirs not in LEVELS:
                faults.append(f"{relative}: includes {header} from an unknown folder")
            elif LEVELS[theirs] > LEVELS[own]:
                faults.append(f"{relative}: includes {header}, which is above {own or 'src'}/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
