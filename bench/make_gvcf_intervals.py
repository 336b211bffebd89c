#!/usr/bin/env python3
"""Writes the inputs of joint genotyping's interval-scaling benchmark
(bench/gvcftyper_intervals.sh): a reference, a one-sample gVCF and an
interval list.

  make_gvcf_intervals.py ref OUT            OUT.fa (with OUT.fa.fai): 30
                                            contigs, 200 Mb in all, random
                                            bases (fixed seed)
  make_gvcf_intervals.py gvcf OUT.fa N OUT [L]
                                            OUT.g.vcf: N records over the
                                            reference, one every 200 Mb / N
                                            bases; 0/0 blocks of 50 bases,
                                            every tenth a het SNP; the
                                            header of a caller's gVCF. With
                                            L, every other of those a het
                                            deletion of L bases instead
  make_gvcf_intervals.py bed OUT.fa M OUT   OUT.bed: M intervals of 100
                                            bases, one every 200 Mb / M
                                            bases (on the records when M
                                            is the gVCF's N)
  make_gvcf_intervals.py sam OUT.fa OUT     OUT.sam: 100-base reads that
                                            match the reference, one every
                                            2 kb (the same for every N),
                                            for the read-walking algorithms
                                            over the same interval lists

The gVCF and the SAM are plain text, for bgzip and tabix, or samtools, to
compress and index.
"""

import random
import sys

import make_far_pairs

CONTIGS = 30
GENOME = 200000000
BLOCK = 50
INTERVAL = 100
READ = 100
READ_EVERY = 2000


def contig_lengths():
    rng = random.Random(90210)
    weights = [rng.uniform(0.5, 1.5) for _ in range(CONTIGS)]
    total = sum(weights)
    lengths = [int(GENOME * w / total) for w in weights]
    lengths[-1] += GENOME - sum(lengths)
    return [("g%02d" % (i + 1), n) for i, n in enumerate(lengths)]


def write_reference(path):
    make_far_pairs.write_reference(path, contig_lengths(), random.Random(4711))


class Reference:
    """Bases of the FASTA of the ref mode, read through its .fai."""

    def __init__(self, path):
        self.fa = open(path, "rb")
        self.contigs = []
        with open(path + ".fai") as fai:
            for line in fai:
                name, length, offset, _, _ = line.split("\t")
                self.contigs.append((name, int(length), int(offset)))

    def base(self, contig, pos):
        _, _, offset = self.contigs[contig]
        self.fa.seek(offset + pos // 60 * 61 + pos % 60)
        return self.fa.read(1).decode()

    def bases(self, contig, pos, count):
        _, _, offset = self.contigs[contig]
        self.fa.seek(offset + pos // 60 * 61)
        text = self.fa.read((count // 60 + 2) * 61).decode().replace("\n", "")
        return text[pos % 60:pos % 60 + count]


def places(reference, count):
    """count positions spread evenly over the genome: (contig, 0-based)."""
    lengths = [c[1] for c in reference.contigs]
    contig, start = 0, 0
    for i in range(count):
        g = i * GENOME // count
        while g >= start + lengths[contig]:
            start += lengths[contig]
            contig += 1
        yield contig, g - start


def gvcf_header(reference):
    lines = [
        "##fileformat=VCFv4.2",
        '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
        '##FORMAT=<ID=AD,Number=.,Type=Integer,Description="Allelic depths for the ref and alt alleles in the '
        'order listed">',
        '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
        '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
        '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="The phred-scaled genotype likelihoods rounded to the '
        'closest integer">',
        '##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Per-sample component statistics which comprise the '
        'Fisher\'s Exact Test to detect strand bias">',
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth across samples">',
        '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
        '##INFO=<ID=ExcessHet,Number=1,Type=Float,Description="Phred-scaled p-value for exact test of excess '
        'heterozygosity">',
        '##INFO=<ID=MLEAC,Number=A,Type=Integer,Description="Maximum likelihood expectation (MLE) for the allele '
        'counts, for each ALT allele, in the same order as listed">',
        '##INFO=<ID=MLEAF,Number=A,Type=Float,Description="Maximum likelihood expectation (MLE) for the allele '
        'frequency, for each ALT allele, in the same order as listed">',
        '##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw data for RMS mapping quality">',
    ]
    for name, length, _ in reference.contigs:
        lines.append("##contig=<ID=%s,length=%d,assembly=unknown>" % (name, length))
    bands = list(range(0, 60)) + [60, 70, 80, 90, 99, 2147483647]
    for lo, hi in zip(bands, bands[1:]):
        lines.append("##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (lo, hi, lo, hi))
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1")
    return "\n".join(lines) + "\n"


def write_gvcf(reference, count, path, deletion=0):
    rng = random.Random(1234)
    with open(path, "w") as out:
        out.write(gvcf_header(reference))
        for i, (contig, pos) in enumerate(places(reference, count)):
            name, length, _ = reference.contigs[contig]
            ref = reference.base(contig, pos)
            if i % 10 == 9:
                alt = rng.choice([b for b in "ACGT" if b != ref])
                if deletion and i % 20 == 19 and pos + 1 + deletion < length:
                    alt = ref
                    ref = reference.bases(contig, pos, deletion + 1)
                dp = rng.randint(20, 40)
                a = dp // 2
                out.write("%s\t%d\t.\t%s\t%s,<NON_REF>\t%d.77\t.\tDP=%d;ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.500,0.000;"
                          "RAW_MQ=%d.00\tGT:AD:DP:GQ:PL:SB\t0/1:%d,%d,0:%d:99:%d,0,%d,%d,%d,%d:%d,%d,%d,%d\n" % (
                              name, pos + 1, ref, alt, 10 * a, dp, 3600 * dp, dp - a, a, dp, 10 * a, 12 * a,
                              10 * a + 30, 12 * a + 40, 22 * a + 80, (dp - a) // 2, dp - a - (dp - a) // 2,
                              a // 2, a - a // 2))
            else:
                end = min(pos + BLOCK, length)
                dp = rng.randint(20, 40)
                out.write("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:0,%d,%d\n" % (
                    name, pos + 1, ref, end, dp, 3 * dp - 3, dp - 2, 3 * dp - 3, 30 * dp))


def write_bed(reference, count, path):
    with open(path, "w") as out:
        for contig, pos in places(reference, count):
            name, length, _ = reference.contigs[contig]
            out.write("%s\t%d\t%d\n" % (name, pos, min(pos + INTERVAL, length)))


def write_sam(reference, path):
    rng = random.Random(77)
    with open(path, "w") as out:
        out.write("@HD\tVN:1.6\tSO:coordinate\n")
        for name, length, _ in reference.contigs:
            out.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        out.write("@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n")
        for contig, (name, length, offset) in enumerate(reference.contigs):
            for pos in range(0, length - READ, READ_EVERY):
                reference.fa.seek(offset + pos // 60 * 61)
                text = reference.fa.read(READ * 2 + 60).decode().replace("\n", "")
                seq = text[pos % 60:pos % 60 + READ]
                qual = "".join(chr(33 + rng.choice((20, 30, 37))) for _ in range(READ))
                out.write("r%s_%d\t0\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (
                    name, pos, name, pos + 1, READ, seq, qual))


def main():
    mode = sys.argv[1]
    if mode == "ref":
        write_reference(sys.argv[2] + ".fa")
    elif mode == "gvcf":
        write_gvcf(Reference(sys.argv[2]), int(sys.argv[3]), sys.argv[4] + ".g.vcf",
                   int(sys.argv[5]) if len(sys.argv) > 5 else 0)
    elif mode == "sam":
        write_sam(Reference(sys.argv[2]), sys.argv[3] + ".sam")
    elif mode == "bed":
        write_bed(Reference(sys.argv[2]), int(sys.argv[3]), sys.argv[4] + ".bed")
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
