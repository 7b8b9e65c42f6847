#!/usr/bin/env python3
"""Fails on an include that crosses the tree's layers the wrong way.

usage: check-layers.py [ROOT]

Reads ROOT/layers.txt (folder: arrows...) and checks every quoted include of
the C and C++ files under the listed folders. An include is allowed when it
names a file of the including folder, or of a folder (or a single file) that
the folder's arrows reach, directly or through other folders' arrows. Exit
status 0 when every include is allowed, 1 with one line per violation
otherwise, 2 when the layers file itself is broken.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(path):
    arrows = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                raise ValueError(f"{path}:{number}: expected 'folder: arrows...'")
            folder, targets = line.split(":", 1)
            folder = folder.strip().rstrip("/")
            if folder in arrows:
                raise ValueError(f"{path}:{number}: {folder} listed twice")
            arrows[folder] = [t.rstrip("/") for t in targets.split()]
    for folder, targets in arrows.items():
        for t in targets:
            if t not in arrows and not os.path.splitext(t)[1]:
                raise ValueError(f"{path}: {folder} points to {t}, which is not listed")
    return arrows


def reachable(arrows):
    """The folders and files each folder may include, itself included."""
    closure = {}

    def visit(folder, stack):
        if folder in closure:
            return closure[folder]
        if folder in stack:
            raise ValueError("arrows form a cycle: " + " -> ".join(stack + [folder]))
        result = {folder}
        for t in arrows[folder]:
            if t in arrows:
                result |= visit(t, stack + [folder])
            else:
                result.add(t)  # a single file: it brings nothing further
        closure[folder] = result
        return result

    for folder in arrows:
        visit(folder, [])
    return closure


def owner(path, folders):
    """The longest listed folder that holds `path`, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(include, own_closure):
    for target in own_closure:
        if include == target or include.startswith(target + "/"):
            return True
    return False


def check(root):
    arrows = read_layers(os.path.join(root, "layers.txt"))
    closure = reachable(arrows)
    tops = {f.split("/", 1)[0] for f in arrows}
    violations = []
    for folder in sorted(arrows):
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                if owner(os.path.dirname(rel), arrows) != folder:
                    continue  # a deeper listed folder owns it
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        include = m.group(1)
                        if include.split("/", 1)[0] not in tops:
                            continue  # not one of our folders (a local or system name)
                        if not allowed(include, closure[folder]):
                            target = owner(os.path.dirname(include), arrows) or "an unlisted folder"
                            violations.append(
                                f"{rel}:{number}: includes {include} ({target}), "
                                f"which {folder} may not use")
    return violations


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    try:
        violations = check(os.path.abspath(root))
    except (OSError, ValueError) as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2
    for v in violations:
        print(v)
    if violations:
        print(f"check-layers: {len(violations)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
