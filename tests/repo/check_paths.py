#!/usr/bin/env python3
"""Fails when a tracked file names a folder of one machine or a path outside
the repository, so that every default, script and comment holds on a fresh
clone anywhere.

Flagged, in every tracked text file (binary files are passed over):
  - an absolute path under the folders where one machine keeps its users' and
    its own data: work, root, home, Users, mnt, media (system folders such as
    tmp, usr, dev, proc and etc are the same everywhere and pass);
  - a relative path starting with ../ that, taken from the file's own folder,
    climbs above the repository's top, or goes on into a folder that the
    repository does not have (a folder beside the clone, say). A bare
    ../name inside the repository passes: tests use such names as hostile
    input.
Each finding is one line "FILE:LINE: what: the path".

Usage: check_paths.py SOURCE_ROOT   (exit 0: clean, 1: findings, 77: SOURCE_ROOT
                                     is no git checkout, nothing to list)
"""

import os
import posixpath
import re
import subprocess
import sys

# A path starts where no word, path or variable character stands before the
# slash, so that "a/work/b", "${dir}/home", "$(pwd)/mnt", "%s/root" and the
# paths of URLs pass.
MACHINE = re.compile(r"(?<![\w.~$})/\\@%])/(?:work|root|home|Users|mnt|media)\b[^\s\"'`;,)\]}>|&]*")
UP = re.compile(r"(?<![\w.~$}/\\-])((?:\.\./)+)([^\s\"'`;:,)\]}>|&]*)")


def tracked_files(root):
    r = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True)
    if r.returncode != 0:
        return None
    return [p for p in r.stdout.decode("utf-8", "replace").split("\0") if p]


def folders_of(files):
    """Every folder that holds a tracked file, as a path from the top."""
    out = {""}
    for f in files:
        d = posixpath.dirname(f)
        while d and d not in out:
            out.add(d)
            d = posixpath.dirname(d)
    return out


def outside(rel_file, ups, rest, folders):
    """Why ups + rest, written in rel_file, leaves the repository (or None)."""
    depth = len([p for p in posixpath.dirname(rel_file).split("/") if p])
    levels = ups.count("../")
    if levels > depth:
        return "path above the repository's top"
    if "/" in rest:
        base = posixpath.normpath(posixpath.join(posixpath.dirname(rel_file), ups))
        first = rest.split("/")[0]
        folder = posixpath.normpath(posixpath.join(base, first)) if base != "." else first
        if folder not in folders:
            return "path into a folder outside the repository"
    return None


def findings(root, files):
    folders = folders_of(files)
    for rel in files:
        path = os.path.join(root, rel)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        if b"\0" in data[:8192]:
            continue
        for number, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
            for m in MACHINE.finditer(line):
                yield f"{rel}:{number}: absolute folder of one machine: {m.group(0)}"
            for m in UP.finditer(line):
                why = outside(rel, m.group(1), m.group(2), folders)
                if why:
                    yield f"{rel}:{number}: {why}: {m.group(0)}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    files = tracked_files(root)
    if files is None:
        print(f"check_paths: {root} is no git checkout: no list of tracked files")
        return 77
    found = list(findings(root, files))
    for line in found:
        print(line)
    if found:
        print(f"check_paths: {len(found)} path(s) that hold on one machine only; make them relative to the "
              "repository or take them from bench/inputs.sh", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
