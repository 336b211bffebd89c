#!/usr/bin/env python3
"""Checks "TNsv" evidence files against the truth of a simulated pair.

tnsv_evaluate.py SET_DIR DATA.vcf.gz

Prints, per structural type, how many somatic junctions have an evidence
line with rct >= 2 within 5 bases; the lines within 5 bases of a germline
junction, which the normal carries too (goal: none); and the evidence lines
whose rct exceeds the number of tumour reads aligned over POS - 1 or POS
(goal: none).
"""

import bisect
import gzip
import re
import subprocess
import sys
from collections import defaultdict


def truth_junctions(set_dir):
    """(contig, 0-based position, type, somatic) of every junction."""
    out = []
    with gzip.open(set_dir + "/truth.vcf.gz", "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c, pos, _, _, _, _, _, info = line.rstrip("\n").split("\t")[:8]
            tags = dict(t.split("=", 1) if "=" in t else (t, "") for t in info.split(";"))
            kind, start, end = tags["SVTYPE"], int(pos) - 1, int(tags["END"])
            somatic = "SOMATIC" in tags
            out.append((c, start, kind, somatic))
            if kind in ("DEL", "DUP", "INV"):
                out.append((c, end - 1, kind, somatic))
    return out


def evidence(data):
    """(contig, POS, rct) of every data line."""
    lines = []
    with gzip.open(data, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split("\t")
            m = re.search(r"(?:^|;)rct=(\d+)", fields[7])
            lines.append((fields[0], int(fields[1]), int(m.group(1)) if m else 0))
    return lines


def tumour_depth(bam, wanted):
    """Tumour reads aligned over POS - 1 or POS for each (contig, POS)."""
    by_contig = defaultdict(list)
    for c, p in wanted:
        by_contig[c].append(p)
    counts = {}
    for c, positions in by_contig.items():
        positions = sorted(set(positions))
        starts, ends = [], []
        view = subprocess.run(["samtools", "view", "-F", "4", bam, c], capture_output=True, text=True, check=True)
        for rec in view.stdout.splitlines():
            f = rec.split("\t", 6)
            span = sum(int(n) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", f[5]) if op in "MDN=X")
            starts.append(int(f[3]))            # 1-based first aligned base
            ends.append(int(f[3]) + span - 1)   # 1-based last aligned base
        # A read covers POS - 1 or POS when start <= POS and end >= POS - 1.
        order = sorted(range(len(starts)), key=lambda i: starts[i])
        s_sorted = [starts[i] for i in order]
        e_by_start = [ends[i] for i in order]
        for p in positions:
            hi = bisect.bisect_right(s_sorted, p)
            lo = bisect.bisect_left(s_sorted, p - 1 - 1000)  # reads are far shorter than 1000 bases
            counts[(c, p)] = sum(1 for i in range(lo, hi) if e_by_start[i] >= p - 1)
    return counts


def main():
    set_dir, data = sys.argv[1], sys.argv[2]
    junctions = truth_junctions(set_dir)
    lines = evidence(data)
    supported = defaultdict(list)
    for c, p, rct in lines:
        if rct >= 2:
            supported[c].append(p)
    found, total = defaultdict(int), defaultdict(int)
    germline_lines = 0
    for c, pos, kind, somatic in junctions:
        near = [p for p in supported[c] if abs(p - (pos + 1)) <= 5]
        if somatic:
            total[kind] += 1
            found[kind] += bool(near)
        else:
            germline_lines += sum(1 for c2, q, _ in lines if c2 == c and abs(q - (pos + 1)) <= 5)
    print("somatic junctions with an rct >= 2 line within 5 bases:")
    for kind in sorted(total):
        print("  %-4s %3d of %3d (%.0f %%)" % (kind, found[kind], total[kind], 100.0 * found[kind] / total[kind]))
    print("lines within 5 bases of a germline junction: %d" % germline_lines)
    depth = tumour_depth(set_dir + "/tumor.bam", [(c, p) for c, p, _ in lines])
    over = [(c, p, rct, depth[(c, p)]) for c, p, rct in lines if rct > depth[(c, p)]]
    print("evidence lines: %d; lines whose rct exceeds the tumour reads over POS - 1 or POS: %d" % (len(lines), len(over)))
    for c, p, rct, d in over[:10]:
        print("  %s:%d rct=%d reads=%d" % (c, p, rct, d))


if __name__ == "__main__":
    main()
