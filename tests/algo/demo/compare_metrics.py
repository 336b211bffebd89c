#!/usr/bin/env python3
"""Compares two duplicate metrics files column by column, by column name.

Usage: compare_metrics.py OURS PEER

Reads the first table of each file (the header line starting with LIBRARY
and the rows up to the first empty line; "#" lines are skipped, so the
peer's "##" lines do not matter), pairs rows by LIBRARY and prints one line
per column present in both: "COLUMN ours peer ok|DIFF". Counts must be
equal, PERCENT_DUPLICATION within 1e-6 and ESTIMATED_LIBRARY_SIZE within 1.
Exit status 1 when a column differs.
"""
import sys


def table(path):
    rows, header = {}, None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("#"):
            continue
        if header is None:
            if line.startswith("LIBRARY\t"):
                header = line.split("\t")
            continue
        if not line:
            break
        f = line.split("\t")
        rows[f[0]] = dict(zip(header, f))
    return rows


def main():
    ours, peer = table(sys.argv[1]), table(sys.argv[2])
    bad = 0
    for lib in sorted(set(ours) | set(peer)):
        a, b = ours.get(lib), peer.get(lib)
        if a is None or b is None:
            print("%s missing in %s" % (lib, "ours" if a is None else "peer"))
            bad += 1
            continue
        for col in [c for c in a if c in b and c != "LIBRARY"]:
            x, y = a[col], b[col]
            if col == "PERCENT_DUPLICATION":
                ok = abs(float(x) - float(y)) <= 1e-6
            elif col == "ESTIMATED_LIBRARY_SIZE":
                ok = abs(int(x or 0) - int(y or 0)) <= 1
            else:
                ok = x == y
            bad += not ok
            print("%s\t%s\t%s\t%s\t%s" % (lib, col, x, y, "ok" if ok else "DIFF"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
