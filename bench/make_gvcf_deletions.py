#!/usr/bin/env python3
"""Writes the inputs of joint genotyping's long-deletion benchmark
(bench/gvcftyper_long_deletions.sh): a reference, one-sample gVCFs that
cover it whole, each with a long het deletion every few megabases, and
interval lists of short intervals.

  make_gvcf_deletions.py ref OUT [MB]      OUT.fa (with OUT.fa.fai): five
                                           contigs, MB megabases in all
                                           (default 95), random bases
                                           (fixed seed)
  make_gvcf_deletions.py gvcf OUT.fa K OUT [L [EVERY]]
                                           OUT.g.vcf, sample sK: 0/0 blocks
                                           of 20 to 80 bases end to end,
                                           every tenth record a het SNP,
                                           and a het deletion of L bases
                                           (default 1,000,000) about every
                                           EVERY bases (default 6,000,000),
                                           placed otherwise for each K; the
                                           blocks go on inside a deletion,
                                           as a caller writes the other
                                           haplotype
  make_gvcf_deletions.py bed OUT.fa M OUT  OUT.bed: M intervals of 100
                                           bases spread evenly over the
                                           genome

The gVCFs are plain text, for bgzip and tabix to compress and index.
"""

import random
import sys

import make_far_pairs
import make_gvcf_intervals

INTERVAL = 100


def contig_lengths(megabases):
    total = megabases * 1000000
    weights = [23, 21, 19, 17, 15]
    lengths = [total * w // sum(weights) for w in weights]
    lengths[-1] += total - sum(lengths)
    return [("d%d" % (i + 1), n) for i, n in enumerate(lengths)]


def read_fasta(path):
    seqs, order, name = {}, [], None
    with open(path) as fa:
        for line in fa:
            if line.startswith(">"):
                name = line[1:].split()[0]
                order.append(name)
                seqs[name] = []
            else:
                seqs[name].append(line.strip())
    return [(name, "".join(seqs[name])) for name in order]


def write_gvcf(path, sample, out_path, deletion, every):
    contigs = read_fasta(path)
    rng = random.Random(1000 + sample)
    reference = make_gvcf_intervals.Reference(path)
    header = make_gvcf_intervals.gvcf_header(reference).replace("\ts1\n", "\ts%d\n" % sample)
    genome = 0
    with open(out_path, "w") as out:
        out.write(header)
        for name, seq in contigs:
            length = len(seq)
            # Deletions at genome positions offset by sample, so that the
            # samples' deletions overlap in part.
            starts = set()
            first = every // 6 + (sample - 1) * every // 3
            for g in range(first, genome + length, every):
                p = g + rng.randrange(-every // 10, every // 10) - genome
                if 1 <= p and p + deletion + 2 < length:
                    starts.add(p)
            genome += length
            pos, i, lines = 0, 0, []
            while pos < length:
                if pos in starts:
                    dp = rng.randint(20, 40)
                    a = dp // 2
                    lines.append("%s\t%d\t.\t%s\t%s,<NON_REF>\t%d.77\t.\tDP=%d;ExcessHet=3.0103;MLEAC=1,0;"
                                 "MLEAF=0.500,0.000;RAW_MQ=%d.00\tGT:AD:DP:GQ:PL:SB\t0/1:%d,%d,0:%d:99:"
                                 "%d,0,%d,%d,%d,%d:%d,%d,%d,%d\n" % (
                                     name, pos + 1, seq[pos:pos + deletion + 1], seq[pos], 10 * a, dp, 3600 * dp,
                                     dp - a, a, dp, 10 * a, 12 * a, 10 * a + 30, 12 * a + 40, 22 * a + 80,
                                     (dp - a) // 2, dp - a - (dp - a) // 2, a // 2, a - a // 2))
                    pos += 1
                elif i % 10 == 9:
                    ref = seq[pos]
                    alt = rng.choice([b for b in "ACGT" if b != ref])
                    dp = rng.randint(20, 40)
                    a = dp // 2
                    lines.append("%s\t%d\t.\t%s\t%s,<NON_REF>\t%d.77\t.\tDP=%d;ExcessHet=3.0103;MLEAC=1,0;"
                                 "MLEAF=0.500,0.000;RAW_MQ=%d.00\tGT:AD:DP:GQ:PL:SB\t0/1:%d,%d,0:%d:99:"
                                 "%d,0,%d,%d,%d,%d:%d,%d,%d,%d\n" % (
                                     name, pos + 1, ref, alt, 10 * a, dp, 3600 * dp, dp - a, a, dp, 10 * a, 12 * a,
                                     10 * a + 30, 12 * a + 40, 22 * a + 80, (dp - a) // 2, dp - a - (dp - a) // 2,
                                     a // 2, a - a // 2))
                    pos += 1
                else:
                    end = min(pos + rng.randint(20, 80), length)
                    # A block stops before a deletion's first base.
                    nxt = [s for s in starts if pos < s < end]
                    if nxt:
                        end = min(nxt)
                    dp = rng.randint(20, 40)
                    lines.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:0,%d,%d\n"
                                 % (name, pos + 1, seq[pos], end, dp, 3 * dp - 3, dp - 2, 3 * dp - 3, 30 * dp))
                    pos = end
                i += 1
                if len(lines) >= 10000:
                    out.write("".join(lines))
                    lines = []
            out.write("".join(lines))


def write_bed(path, count, out_path):
    contigs = make_gvcf_intervals.Reference(path).contigs
    genome = sum(c[1] for c in contigs)
    with open(out_path, "w") as out:
        contig, start = 0, 0
        for i in range(count):
            g = i * genome // count
            while g >= start + contigs[contig][1]:
                start += contigs[contig][1]
                contig += 1
            name, length, _ = contigs[contig]
            pos = g - start
            out.write("%s\t%d\t%d\n" % (name, pos, min(pos + INTERVAL, length)))


def main():
    mode = sys.argv[1]
    if mode == "ref":
        megabases = int(sys.argv[3]) if len(sys.argv) > 3 else 95
        make_far_pairs.write_reference(sys.argv[2] + ".fa", contig_lengths(megabases), random.Random(4711))
    elif mode == "gvcf":
        deletion = int(sys.argv[5]) if len(sys.argv) > 5 else 1000000
        every = int(sys.argv[6]) if len(sys.argv) > 6 else 6000000
        write_gvcf(sys.argv[2], int(sys.argv[3]), sys.argv[4] + ".g.vcf", deletion, every)
    elif mode == "bed":
        write_bed(sys.argv[2], int(sys.argv[3]), sys.argv[4] + ".bed")
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
