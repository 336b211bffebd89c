#!/usr/bin/python3
"""TNhaplotyper's locus cascade, written out again from its description, for
the comparison with the driver's "At locus" debug lines.

usage: tnhaplotyper_loci.py REF.fa TUMOR.bam NORMAL.bam CONTIG BEGIN END
           [min_base_qual=Q] [min_tumor_allele_frac=F]
       (BEGIN 0-based, END exclusive; F is read in single precision)

Prints, per locus with a tumour observation and an allele fraction above
the threshold, the driver's lines: the tumour counts and LOD; for a locus
whose tumour LOD passes, the normal counts and LOD; for an active locus,
"is active after check normal" or "is active without normal". Default
options: min_base_qual 10, min_map_qual 20, min_tumor_allele_frac 1e-5
(single precision), min_init_tumor_lod 4, min_normalLOD_active 1,
max_normalAlt_active 4, a named normal.
"""

import math
import struct
import sys

import pysam

Q_MIN = 10
MAPQ_MIN = 20
MIN_FRAC = 9.99999974737875e-06  # 0.00001 in single precision
MIN_TUMOR_LOD = 4.0
MIN_NORMAL_LOD = 1.0
MAX_NORMAL_ALT = 4
E = 0.001
LOG_RIGHT = math.log10(1 - E)
LOG_WRONG = math.log10(E) - math.log10(3)
LOG_HET_REF = math.log10(0.5 * (1 - E) + 0.5 * E / 3)
LOG_HET_ALT = math.log10(2 * (1 - E) / 3)

M, I, D, N, S, H, P, EQ, X = range(9)
MATCH = {M, EQ, X}
EDGE = {I, D, S}


def kept(read):
    # duplicate, QC fail, secondary, unmapped and mapping quality 255 are dropped
    return not (read.flag & 0x704) and read.mapping_quality != 255


def window(read):
    """The reference range the read counts in: its extent, narrowed for a
    short fragment whose mates face each other."""
    b, e = read.reference_start, read.reference_end
    t = read.template_length
    if t == 0 or t > 100:
        return b, e
    if (read.flag & 0xD) != 0x1:
        return b, e
    if bool(read.flag & 0x10) == bool(read.flag & 0x20):
        return b, e
    if read.flag & 0x10:
        if read.next_reference_start + 1 < e and read.next_reference_start > b:
            b = read.next_reference_start
    elif read.next_reference_start + t >= read.reference_start:
        e = min(e, read.reference_start + abs(t))
    return b, e


def observations(read, ref, lo, hi):
    """(locus, 'R' | 'A' | 'D') of every counted base of the read in [lo, hi),
    and (locus, None) for a match base at or below Q_MIN."""
    wb, we = window(read)
    lo, hi = max(lo, wb), min(hi, we)
    if lo >= hi:
        return
    ops = read.cigartuples
    seq, qual = read.query_sequence, read.query_qualities
    rpos, qpos = read.reference_start, 0
    for k, (op, n) in enumerate(ops):
        prev = ops[k - 1][0] if k > 0 else None
        nxt = ops[k + 1][0] if k + 1 < len(ops) else None
        if op in MATCH:
            b, e = max(rpos, lo), min(rpos + n, hi)
            for p in range(b, e):
                q = qpos + p - rpos
                if qual[q] <= Q_MIN:
                    yield p, None
                    continue
                alt = seq[q] != ref[p]
                # block edges of the walk: a block cut by the window keeps its own kind
                if p == rpos and p == b and prev in EDGE:
                    alt = True
                if p == rpos + n - 1 and p + 1 == e and nxt in EDGE:
                    alt = True
                yield p, 'A' if alt else 'R'
            rpos += n
            qpos += n
        elif op == D or op == N:
            if op == D:
                for p in range(max(rpos, lo), min(rpos + n, hi)):
                    # a deletion counts as quality 30
                    yield p, 'D' if Q_MIN < 30 else None
            rpos += n
        elif op in (I, S):
            qpos += n


def main():
    global Q_MIN, MIN_FRAC
    ref_path, tumor_path, normal_path, contig = sys.argv[1:5]
    begin, end = int(sys.argv[5]), int(sys.argv[6])
    for arg in sys.argv[7:]:
        key, value = arg.split('=')
        if key == 'min_base_qual':
            Q_MIN = int(value)
        elif key == 'min_tumor_allele_frac':
            MIN_FRAC = struct.unpack('f', struct.pack('f', float(value)))[0]
        else:
            sys.exit("unknown setting " + key)
    ref = pysam.FastaFile(ref_path).fetch(contig).upper()
    stats = {}

    def s(p):
        return stats.setdefault(p, dict(tr=0, ta=0, lf=0.0, l0=0.0, nr=0, na=0, lr=0.0, lh=0.0, cov=False))

    tumor = [r for r in pysam.AlignmentFile(tumor_path).fetch(contig, begin, end) if kept(r)]
    normal = [r for r in pysam.AlignmentFile(normal_path).fetch(contig, begin, end) if kept(r)]
    for r in tumor:
        if r.mapping_quality < MAPQ_MIN:
            continue
        for p, o in observations(r, ref, begin, end):
            if o in ('R',):
                s(p)['tr'] += 1
            elif o in ('A', 'D'):
                s(p)['ta'] += 1
    frac = {}
    for p, x in stats.items():
        n = x['tr'] + x['ta']
        if ref[p] in 'ACGT' and n > 0:
            frac[p] = x['ta'] / n
    cand1 = {p for p, f in frac.items() if f >= MIN_FRAC}
    for r in tumor:
        if r.mapping_quality < MAPQ_MIN:
            continue
        for p, o in observations(r, ref, begin, end):
            if p not in cand1 or o is None:
                continue
            f, x = frac[p], stats[p]
            if o == 'R':
                x['lf'] += math.log10((1 - f) * (1 - E) + f * E / 3)
                x['l0'] += LOG_RIGHT
            else:
                x['lf'] += math.log10((1 - f) * (1 - E) / 3 + f * (1 - E))
                x['l0'] += LOG_WRONG
    cand2 = {p for p in cand1 if stats[p]['lf'] - stats[p]['l0'] > MIN_TUMOR_LOD}
    for r in normal:
        for p, o in observations(r, ref, begin, end):
            if p not in cand2:
                continue
            x = stats[p]
            x['cov'] = True
            if o is None:
                continue
            if o == 'R':
                x['lr'] += LOG_RIGHT
                x['lh'] += LOG_HET_REF
                x['nr'] += 1
            else:
                x['lr'] += LOG_WRONG
                x['lh'] += LOG_HET_ALT
                x['na'] += 1
    for p in sorted(cand1):
        x = stats[p]
        lod = x['lf'] - x['l0']
        print("At locus %s:%d tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f" %
              (contig, p + 1, x['tr'], x['ta'], frac[p], x['lf'], x['l0'], lod))
        if p not in cand2:
            continue
        nlod = x['lr'] - x['lh']
        print("At locus %s:%d normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f" %
              (contig, p + 1, x['nr'], x['na'], x['lr'], x['lh'], nlod))
        if x['cov'] and (nlod <= MIN_NORMAL_LOD or x['na'] >= MAX_NORMAL_ALT):
            continue
        print("Locus %s:%d is active %s." % (contig, p + 1, "after check normal" if x['cov'] else "without normal"))


if __name__ == '__main__':
    main()
