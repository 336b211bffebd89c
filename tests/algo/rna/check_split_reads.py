#!/usr/bin/env python3
"""Checks a split without overhang clipping against its input, read by
read (name and first/second-of-pair bits): every mapped input record with k
N operations comes back as k + 1 pieces in position order whose M/=/X
lengths add up to the input's and whose bases and qualities, joined in that
order, are the input's; every other record comes back unchanged.

usage: check_split_reads.py INPUT.bam OUTPUT.bam   (samtools on PATH)
Prints what differs and exits 1, or prints "ok N" (records checked).
"""

import re
import subprocess
import sys
from collections import defaultdict


def records(path):
    out = subprocess.run(["samtools", "view", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        yield line.split("\t")


def key(f):
    return f[0], int(f[1]) & 0xC0


def ops(cigar):
    return [(int(n), op) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]


def main():
    inputs = defaultdict(list)
    for f in records(sys.argv[1]):
        inputs[key(f)].append(f)
    outputs = defaultdict(list)
    for f in records(sys.argv[2]):
        outputs[key(f)].append(f)
    errors = []
    checked = 0
    for k, ins in inputs.items():
        if len(ins) != 1:
            errors.append("%s: %d input records" % (k, len(ins)))
            continue
        src = ins[0]
        outs = outputs.get(k, [])
        checked += 1
        if int(src[1]) & 4 or src[5] == "*":
            if outs != [src]:
                errors.append("%s: unplaced or unmapped record changed" % (k,))
            continue
        n_count = sum(1 for _, op in ops(src[5]) if op == "N")
        if len(outs) != n_count + 1:
            errors.append("%s: %d pieces for %d N" % (k, len(outs), n_count))
            continue
        outs.sort(key=lambda f: int(f[3]))
        aligned = lambda c: sum(n for n, op in ops(c) if op in "M=X")
        if sum(aligned(f[5]) for f in outs) != aligned(src[5]):
            errors.append("%s: aligned lengths differ" % (k,))
        if "".join(f[9] for f in outs) != src[9] or "".join(f[10] for f in outs) != src[10]:
            errors.append("%s: bases or qualities differ" % (k,))
        for f in outs:
            if f[1] != src[1] or f[6:9] != src[6:9] or f[11:] != src[11:]:
                errors.append("%s: flag, mate fields or tags differ" % (k,))
    extra = set(outputs) - set(inputs)
    if extra:
        errors.append("output reads not in the input: %s" % sorted(extra)[:5])
    if errors:
        print("\n".join(errors[:20]))
        return 1
    print("ok %d" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
