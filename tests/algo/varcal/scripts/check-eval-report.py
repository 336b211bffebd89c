#!/usr/bin/env python3
"""Checks the structure of a variant-evaluation report.

Every table must declare as many columns as its column header and each of its
rows hold, and as many rows as follow it; the tables must come in the fixed
evaluator order. Prints one line per table ("NAME COLUMNS ROWS") and exits 1
with a message on the first fault.
"""
import sys

ORDER = ["CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
         "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport", "VariantSummary"]


def fail(msg):
    print("bad report: " + msg)
    sys.exit(1)


def main(path):
    with open(path, newline="") as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        fail("no final line feed")
    lines.pop()
    head = lines[0].split(":")
    if len(head) != 3 or head[0] != "#" or head[1] != "GATKReport.v1.1":
        fail("report header " + lines[0])
    ntables = int(head[2])
    at = 1
    names = []
    for t in range(ntables):
        decl = lines[at].split(":")
        if decl[:2] != ["#", "GATKTable"] or decl[-1] != ";":
            fail("table header " + lines[at])
        ncols, nrows = int(decl[2]), int(decl[3])
        formats = decl[4:-1]
        if len(formats) != ncols:
            fail("%d formats for %d columns" % (len(formats), ncols))
        second = lines[at + 1].split(":", 3)
        if second[:2] != ["#", "GATKTable"]:
            fail("second header " + lines[at + 1])
        name = second[2]
        names.append(name)
        columns = lines[at + 2].split("\t")
        if len(columns) != ncols or columns[0] != name:
            fail("%s: column header has %d fields, declared %d" % (name, len(columns), ncols))
        at += 3
        rows = 0
        while at < len(lines) and lines[at] != "":
            fields = lines[at].split("\t")
            if len(fields) != ncols or fields[0] != name:
                fail("%s: row %r has %d fields, declared %d" % (name, lines[at], len(fields), ncols))
            rows += 1
            at += 1
        if rows != nrows:
            fail("%s: %d rows, declared %d" % (name, rows, nrows))
        if at >= len(lines):
            fail("%s: no empty line after the table" % name)
        at += 1
        print(name, ncols, nrows)
    if at != len(lines):
        fail("text after the last table")
    if names != ORDER:
        fail("tables in order " + ",".join(names))


if __name__ == "__main__":
    main(sys.argv[1])
