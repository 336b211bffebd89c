#!/usr/bin/env python3
"""The SV mate lines of two BAMs, read independently from `samtools view`.

mate_oracle.py TUMOR_SAMPLE tumor.bam normal.bam ...  prints the lines, sorted.
A read gives a line when it is mapped, paired, passes quality checks, is no
duplicate, has mapping quality 6 to 254, and its mate is unmapped (AR 2), on
its strand (AR 1), on another contig or at a distance outside (-500, 1000)
(AR 0).
"""

import re
import subprocess
import sys


def ref_length(cigar):
    return sum(int(n) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar) if op in "MDN=X")


def main():
    tumour = sys.argv[1]
    lines = []
    for bam in sys.argv[2:]:
        header = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True, check=True).stdout
        sample_of = {}
        for h in header.splitlines():
            if h.startswith("@RG"):
                tags = dict(t.split(":", 1) for t in h.split("\t")[1:])
                sample_of[tags["ID"]] = tags.get("SM", "")
        view = subprocess.run(["samtools", "view", bam], capture_output=True, text=True, check=True).stdout
        for rec in view.splitlines():
            f = rec.split("\t")
            flag, rname, pos, mapq, cigar, rnext, pnext = int(f[1]), f[2], int(f[3]), int(f[4]), f[5], f[6], int(f[7])
            if flag & 0x604 or mapq == 255 or mapq < 6 or not flag & 1:
                continue
            mate = rname if rnext == "=" else rnext
            start = pos - 1
            if flag & 8:
                ar = 2
            elif bool(flag & 0x10) == bool(flag & 0x20):
                ar = 1
            elif mate != rname:
                ar = 0
            else:
                d = (start - (pnext - 1)) if flag & 0x10 else ((pnext - 1) - start)
                if -500 < d < 1000:
                    continue
                ar = 0
            rg = re.search(r"\tRG:Z:([^\t]+)", rec)
            tn = 1 if rg and sample_of.get(rg.group(1)) == tumour else 0
            end = start + max(ref_length(cigar), 1)
            lines.append("%s\t%d\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%d;aprmapq=%d;aprend=%d" % (
                mate, pnext, f[0], flag, ar, tn, 0 if flag & 0x10 else 1, rname, start, mapq, end))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
