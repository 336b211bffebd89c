#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own.

Layers, lowest first; each may include its own headers and those of the
layers it lists. A file's layer is the longest prefix of its path below src/
that names a layer.

Usage: check_layers.py SRC_DIR
"""

import os
import re
import sys

# layer -> layers it may include (besides itself)
ALLOWED = {
    "base": [],
    "readdata/io": ["base"],
    "readdata/reference": ["base", "readdata/io"],
    "readdata/bam": ["base", "readdata/io", "readdata/reference"],
    "readdata/reads": ["base", "readdata/io", "readdata/reference", "readdata/bam"],
    "readdata/vcf": ["base", "readdata/io", "readdata/reference"],
    "readdata/cram": ["base", "readdata/io", "readdata/reference", "readdata/bam"],
    "algo": ["base", "readdata/io", "readdata/reference", "readdata/bam", "readdata/reads",
             "readdata/vcf", "readdata/cram"],
    "driver": ["base", "readdata/io", "readdata/reference", "readdata/bam", "readdata/reads",
               "readdata/vcf", "readdata/cram", "algo"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel):
    """The layer of a path relative to src/, or None."""
    best = None
    for layer in ALLOWED:
        if rel == layer or rel.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = os.path.abspath(sys.argv[1])
    problems = []
    checked = 0
    for root, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            own = layer_of(rel)
            if own is None:
                problems.append(f"{rel}: not in any layer")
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
                    theirs = layer_of(target)
                    if theirs is None:
                        problems.append(f"{rel}:{lineno}: includes {target}, which is in no layer")
                    elif theirs != own and theirs not in ALLOWED[own]:
                        problems.append(f"{rel}:{lineno}: {own} may not include {target} ({theirs})")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    print(f"check_layers: {checked} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
