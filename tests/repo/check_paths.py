#!/usr/bin/env python3
"""Fails when a tracked file names a folder of one machine or a path outside
the repository, so that every default, script and comment holds on a fresh
clone anywhere.

Flagged, in every tracked text file (other binary files are passed over):
  - an absolute path under the folders where one machine keeps its users' and
    its own data: work, root, home, Users, mnt, media (system folders such as
    tmp, usr, dev, proc and etc are the same everywhere and pass);
  - a relative path starting with ../ that, taken from the file's own folder,
    climbs above the repository's top, or goes on into a folder that the
    repository does not have (a folder beside the clone, say). A bare
    ../name inside the repository passes: tests use such names as hostile
    input.
Each finding is one line "FILE:LINE: what: the path".

Data files name the files their writer read: the header of each BAM and CRAM
file (read with samtools view -H) and the text of each gzip-compressed file
(a .vcf.gz, say) are checked too, with a rule of their own, since every
absolute path in them is where a file lay on the writing machine:
  - any absolute path (file:// URLs included) outside the folders every
    system has alike (dev, proc, sys, tmp, usr, bin, sbin, lib, lib64, etc,
    var);
  - any absolute path at all in an @SQ UR field: htslib reads the reference
    there when it rewrites a CRAM header, so a file at that place on another
    machine changes what the header becomes.
These findings read "FILE: header line N: ..." and "FILE: line N unzipped: ...".

Usage: check_paths.py SOURCE_ROOT   (exit 0: clean, 1: findings, 2: samtools,
                                     needed for BAM and CRAM headers, missing;
                                     77: SOURCE_ROOT is no git checkout, nothing
                                     to list)
"""

import gzip
import os
import posixpath
import re
import shlex
import subprocess
import sys

# A path starts where no word, path or variable character stands before the
# slash, so that "a/work/b", "${dir}/home", "$(pwd)/mnt", "%s/root" and the
# paths of URLs pass.
MACHINE = re.compile(r"(?<![\w.~$})/\\@%])/(?:work|root|home|Users|mnt|media)\b[^\s\"'`;,)\]}>|&]*")
UP = re.compile(r"(?<![\w.~$}/\\-])((?:\.\./)+)([^\s\"'`;:,)\]}>|&]*)")
# In a data file's header an absolute path starts a line or a value (after a
# blank, a field's "XX:", "=", a quote, a bracket or a comma) or follows
# "file://"; "+/-", "http://host/x" and "sim/reads.fq" name no such path.
DATA_PATH = re.compile(r"(?:(?<=file://)|(?<![^\s:=\"'(,<\[]))/[\w.~][^\s\"'`;,)\]}>|&]*")
SYSTEM_FOLDERS = {"dev", "proc", "sys", "tmp", "usr", "bin", "sbin", "lib", "lib64", "etc", "var"}
BGZF_BAM_MAGIC = b"BAM\1"
CRAM_MAGIC = b"CRAM"
GZIP_MAGIC = b"\x1f\x8b"


class NoSamtools(Exception):
    pass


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


def data_paths(line):
    """The paths of one machine in a line of a data file's header, each with
    what it is."""
    for m in DATA_PATH.finditer(line):
        path = m.group(0)
        before = line[:m.start()]
        if before.endswith("UR:") or before.endswith("UR:file://"):
            yield "reference location of one machine in an @SQ UR field", path
        elif path.split("/")[1] not in SYSTEM_FOLDERS:
            yield "absolute path of one machine", path


def unzipped_start(path):
    try:
        with gzip.open(path, "rb") as f:
            return f.read(len(BGZF_BAM_MAGIC))
    except (OSError, EOFError):
        return b""


def alignment_header(path):
    """The SAM text of a BAM or CRAM file's header, or None with the reason
    samtools gives for not reading it."""
    try:
        r = subprocess.run(["samtools", "view", "--no-PG", "-H", path], capture_output=True)
    except FileNotFoundError:
        raise NoSamtools()
    if r.returncode != 0:
        return None, "; ".join(r.stderr.decode("utf-8", "replace").split("\n")).strip("; ")
    return r.stdout.decode("utf-8", "replace"), None


def header_fix(rel, cram, only_ur):
    """The commands, run from the repository's top, that write rel's header
    without its paths of one machine."""
    rel = shlex.quote(rel)
    put = (f"samtools reheader --no-PG -i h.sam {rel}" if cram else
           f"samtools reheader --no-PG h.sam {rel} > {rel}.new && mv {rel}.new {rel}")
    put += f" && samtools index {rel} && rm h.sam"
    if only_ur:
        return f"samtools view --no-PG -H {rel} | sed 's/\\tUR:[^\\t]*//' > h.sam && {put}"
    return f"samtools view --no-PG -H {rel} > h.sam, make the paths in h.sam relative or drop them, then {put}"


def data_findings(rel, path, data):
    """(findings, fix) for a BAM or CRAM header or a gzip-compressed text;
    None where the file is neither."""
    cram = data.startswith(CRAM_MAGIC)
    if cram or (data.startswith(GZIP_MAGIC) and unzipped_start(path) == BGZF_BAM_MAGIC):
        text, why = alignment_header(path)
        if text is None:
            return [f"{rel}: header unreadable, so unchecked: samtools view -H: {why}"], None
        place = "header line {}"
    elif data.startswith(GZIP_MAGIC):
        try:
            unzipped = gzip.decompress(data)
        except (OSError, EOFError):
            return [], None
        if b"\0" in unzipped[:8192]:
            return [], None
        text, place = unzipped.decode("utf-8", "replace"), "line {} unzipped"
    else:
        return None
    out, kinds = [], set()
    for number, line in enumerate(text.splitlines(), 1):
        for what, found in data_paths(line):
            kinds.add(what)
            out.append(f"{rel}: {place.format(number)}: {what}: {found}")
    fix = None
    if out and place.startswith("header"):
        fix = header_fix(rel, cram, kinds == {"reference location of one machine in an @SQ UR field"})
    return out, fix


def findings(root, files, fixes):
    """Yields each finding; appends to fixes the commands that mend a data
    file's header."""
    folders = folders_of(files)
    for rel in files:
        path = os.path.join(root, rel)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        checked = data_findings(rel, path, data)
        if checked is not None:
            yield from checked[0]
            if checked[1]:
                fixes.append(checked[1])
            continue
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
    fixes = []
    try:
        found = list(findings(root, files, fixes))
    except NoSamtools:
        print("check_paths: samtools is needed to read the headers of BAM and CRAM files, and is not on PATH",
              file=sys.stderr)
        return 2
    for line in found:
        print(line)
    if found:
        print(f"check_paths: {len(found)} path(s) that hold on one machine only; make them relative to the "
              "repository or take them from bench/inputs.sh", file=sys.stderr)
        for fix in fixes:
            print(f"check_paths: to mend a header: {fix}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
