#!/usr/bin/env python3
"""Score-info lines derived independently from SAM text (samtools view -h).

Usage: samtools view -h in.bam | score_info_oracle.py [--thr N] [--fixmate] [--reduce]

Prints, sorted, one line per read that the score-info pass writes: mate
contig, mate position, then the INFO fields without the ordinal (5' end,
end, score, flag word, name), tab-separated. Without --reduce every
qualifying read; with it only those that share their 5' end, orientation and
mate contig with another read of their contig.
"""
import re
import sys

CIGAR = re.compile(r"(\d+)([MIDNSHP=X])")


def main():
    thr = 600
    mask = 0x90C
    args = sys.argv[1:]
    if "--thr" in args:
        thr = int(args[args.index("--thr") + 1])
    if "--fixmate" in args:
        mask = 0x900
    reduce = "--reduce" in args and "--fixmate" not in args
    contigs = []
    out = []
    sites = {}
    for line in sys.stdin:
        if line.startswith("@"):
            if line.startswith("@SQ"):
                for f in line.rstrip("\n").split("\t"):
                    if f.startswith("SN:"):
                        contigs.append(f[3:])
            continue
        f = line.rstrip("\n").split("\t")
        name, flag, rname, pos, mapq, cigar, rnext, pnext = (
            f[0], int(f[1]), f[2], int(f[3]), int(f[4]), f[5], f[6], int(f[7]))
        qual = f[10]
        if rnext == "=":
            rnext = rname
        tid = contigs.index(rname) if rname in contigs else -1
        mtid = contigs.index(rnext) if rnext in contigs else -1
        status = 0
        if (flag & 1) and not (flag & 8) and mtid != tid:
            status |= 1
        if mapq == 255:
            status |= 4
        elif mapq == 0:
            status |= 8
        word = status << 16 | flag
        ops = [(int(n), op) for n, op in CIGAR.findall(cigar)] if cigar != "*" else []
        start = pos - 1
        ref_len = sum(n for n, op in ops if op in "MDN=X")
        end = start + ref_len if ref_len else start + 1
        lead = trail = 0
        for n, op in ops:
            if op == "S":
                lead += n
            elif op != "H":
                break
        for n, op in reversed(ops):
            if op == "S":
                trail += n
            elif op != "H":
                break
        five = end - 1 + trail if flag & 0x10 else start - lead
        site = (tid, five, flag & 0x30, mtid)
        if tid >= 0:
            sites[site] = sites.get(site, 0) + 1
        if word & mask or not flag & 1 or mtid < 0:
            continue
        mstart = pnext - 1
        if tid == mtid or tid < 0:
            if abs(start - mstart) < thr:
                continue
        score = 0 if qual == "*" else sum(q for q in (ord(c) - 33 for c in qual) if q >= 15)
        out.append((site, "%s\t%d\t%d\t%d\t%d\t%d\t%s" % (rnext, mstart + 1, five, end, score, word, name)))
    for line in sorted(text for site, text in out if not reduce or sites[site] > 1):
        print(line)


if __name__ == "__main__":
    main()
