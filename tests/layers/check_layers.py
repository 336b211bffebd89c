#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own.

The layers are the areas of CMakeLists.txt: every line
    driver_area(NAME DIR src/PATH ... DEPS A B ...)
declares one, lowest first. An area may include its own headers and those of
the areas it reaches through DEPS (directly or through theirs); names in DEPS
that are no area (Threads::Threads, LAPACK::LAPACK, ...) are libraries and
play no part. A file's area is the one whose DIR is the longest prefix of its
path. An area whose DEPS name an area declared after it, or a file under
src/ in no area, is an error too.

Usage: check_layers.py SRC_DIR [CMAKELISTS]   (default: SRC_DIR/../CMakeLists.txt)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
AREA = re.compile(r'^\s*driver_area\s*\(([^)]*)\)', re.MULTILINE)
KEYWORDS = ("DIR", "DEPS", "EXCLUDE")


def read_areas(cmakelists):
    """[(name, dir below src/, [area deps])] in declaration order, and errors."""
    with open(cmakelists, encoding="utf-8") as f:
        text = f.read()
    declared = []
    for m in AREA.finditer(text):
        words = m.group(1).split()
        name, fields, key = words[0], {k: [] for k in KEYWORDS}, None
        for w in words[1:]:
            if w in KEYWORDS:
                key = w
            elif key:
                fields[key].append(w)
        if len(fields["DIR"]) != 1 or not fields["DIR"][0].startswith("src"):
            continue
        path = fields["DIR"][0]
        rel = "" if path == "src" else path[len("src/"):]
        declared.append((name, rel, fields["DEPS"]))
    names = {name for name, _, _ in declared}
    errors = []
    seen = set()
    areas = []
    for name, rel, deps in declared:
        mine = [d for d in deps if d in names]
        for d in mine:
            if d not in seen:
                errors.append(f"CMakeLists.txt: area {name} depends on {d}, which is not declared before it")
        seen.add(name)
        areas.append((name, rel, mine))
    return areas, errors


def reachable(areas):
    """area -> every area it may include (its DEPS, and theirs)."""
    direct = {name: deps for name, _, deps in areas}
    out = {}
    for name, _, _ in areas:
        todo, got = list(direct[name]), set()
        while todo:
            d = todo.pop()
            if d in got or d not in direct:
                continue
            got.add(d)
            todo.extend(direct[d])
        out[name] = got
    return out


def area_of(rel, dirs):
    """The area whose directory is the longest prefix of rel, or None."""
    best, best_len = None, -1
    for name, d in dirs.items():
        if (d == "" or rel == d or rel.startswith(d + "/")) and len(d) > best_len:
            best, best_len = name, len(d)
    return best


def check(src, cmakelists):
    areas, problems = read_areas(cmakelists)
    dirs = {name: rel for name, rel, _ in areas}
    allowed = reachable(areas)
    checked = 0
    for root, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            own = area_of(rel, dirs)
            if own is None:
                problems.append(f"{rel}: not in any area")
                continue
            checked += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.exists(os.path.join(src, target)):
                        continue  # a header beside the file, or a system header
                    theirs = area_of(target, dirs)
                    if theirs is None:
                        problems.append(f"{rel}:{lineno}: includes {target}, which is in no area")
                    elif theirs != own and theirs not in allowed[own]:
                        problems.append(f"{rel}:{lineno}: {own} may not include {target} ({theirs})")
    return checked, problems


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    src = os.path.abspath(sys.argv[1])
    cmakelists = sys.argv[2] if len(sys.argv) == 3 else os.path.join(src, "..", "CMakeLists.txt")
    checked, problems = check(src, cmakelists)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s) break the layering", file=sys.stderr)
        return 1
    print(f"check_layers: {checked} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
