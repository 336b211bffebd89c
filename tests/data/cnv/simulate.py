#!/usr/bin/env python3
"""Simulated capture data for the copy-number tests and benches.

simulate.py OUTDIR [--large] [--seed N] [--threads N] [--bwa]

Writes into OUTDIR (nothing of it is meant to be committed):
  ref.fa (+ .fai, bwa index)      a random genome on 4 contigs (bwa index
                                  with --bwa)
  targets.bed                     named capture targets, some adjacent
  n1.bam .. n12.bam (+ .bai)      normal samples (SM n1 .. n12)
  tumor.bam, normal.bam (+ .bai)  a tumour at purity 0.7 and its matched normal
  truth.tsv                       per event: contig, start, end (0-based,
                                  exclusive), copies of haplotype 1 and 2, the
                                  expected log2 ratio and minor-allele fraction
  snps.tsv                        the heterozygous sites: contig, 0-based
                                  position, base of haplotype 1 and 2

Both haplotypes of every sample are the reference with a heterozygous SNP
about every 250 bases on the second. Reads come in pairs from the padded
targets, in proportion to copy number times a per-target capture efficiency
shared by all samples (log-normal with a GC-like trend) times per-sample
noise, with a small error rate. They are written where they were drawn from
(or, with --bwa, aligned with bwa mem), sorted and indexed with samtools.
"""
import argparse
import math
import os
import random
import subprocess
import sys

PURITY = 0.7
READ = 100
PAD = 150
COMP = str.maketrans("ACGT", "TGCA")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--bwa", action="store_true", help="align the reads with bwa mem")
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    contig_len = 1_000_000 if a.large else 250_000
    n_targets = 2000 if a.large else 400
    depth = 100

    # Genome with a slowly varying GC content.
    contigs = []
    for c in range(4):
        seq = []
        gc = 0.45
        for i in range(0, contig_len, 1000):
            gc = min(0.65, max(0.3, gc + rnd.gauss(0, 0.03)))
            seq.append("".join(rnd.choices("ACGT", weights=[1 - gc, gc, gc, 1 - gc], k=1000)))
        contigs.append((f"chr{c + 1}", "".join(seq)[:contig_len]))
    with open(f"{a.out}/ref.fa", "w") as f:
        for name, seq in contigs:
            f.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

    # Heterozygous SNPs on haplotype 2.
    haps = {}
    snps = []
    for name, seq in contigs:
        h2 = list(seq)
        pos = rnd.randint(50, 300)
        while pos < len(seq):
            alt = rnd.choice([b for b in "ACGT" if b != seq[pos]])
            h2[pos] = alt
            snps.append((name, pos, seq[pos], alt))
            pos += max(20, int(rnd.expovariate(1 / 250)))
        haps[name] = (seq, "".join(h2))
    with open(f"{a.out}/snps.tsv", "w") as f:
        f.writelines(f"{c}\t{p}\t{r}\t{x}\n" for c, p, r, x in snps)

    # Targets, spread evenly over the contigs.
    targets = []
    per = n_targets // 4
    for name, seq in contigs:
        pos = 2000
        step = (len(seq) - 4000) // per
        for i in range(per):
            length = rnd.randint(100, 300)
            if i and rnd.random() < 0.1:
                start = targets[-1][2]  # adjacent to the previous one
            else:
                start = max(pos, targets[-1][2] + 1 if targets and targets[-1][0] == name else pos)
            targets.append((name, start, start + length, f"T{len(targets) + 1}"))
            pos += step
    with open(f"{a.out}/targets.bed", "w") as f:
        f.writelines(f"{c}\t{b}\t{e}\t{n}\n" for c, b, e, n in targets)

    # Capture efficiency shared by every sample.
    eff = []
    for c, b, e, _ in targets:
        s = haps[c][0][b:e]
        gc = (s.count("G") + s.count("C")) / len(s)
        eff.append(math.exp(rnd.gauss(0, 0.3)) * max(0.2, 1 + 1.5 * (gc - 0.47)))

    # Tumour events: 20 to 60 targets each, one per contig.
    kinds = [(2, 1), (3, 1), (1, 0), (2, 0)]
    events = []
    for ci, (name, _) in enumerate(contigs):
        idx = [i for i, t in enumerate(targets) if t[0] == name]
        length = rnd.randint(20, 60)
        first = idx[0] + rnd.randint(5, len(idx) - length - 5)
        h1, h2 = kinds[ci]
        cn = h1 + h2
        log2 = math.log2((PURITY * cn + 2 * (1 - PURITY)) / 2)
        maf = (PURITY * min(h1, h2) + (1 - PURITY)) / (PURITY * cn + 2 * (1 - PURITY))
        events.append((name, targets[first][1], targets[first + length - 1][2], h1, h2, log2, maf, first, first + length))
    with open(f"{a.out}/truth.tsv", "w") as f:
        f.write("contig\tstart\tend\tcopies1\tcopies2\tlog2\tminor_af\tfirst_target\tend_target\n")
        for e in events:
            f.write("%s\t%d\t%d\t%d\t%d\t%.6f\t%.6f\t%d\t%d\n" % e)

    samples = [f"n{i}" for i in range(1, 13)] + ["normal", "tumor"]
    subprocess.run(["samtools", "faidx", f"{a.out}/ref.fa"], check=True)
    if a.bwa and not os.path.exists(f"{a.out}/ref.fa.bwt"):
        subprocess.run(["bwa", "index", f"{a.out}/ref.fa"], check=True, stderr=subprocess.DEVNULL)
    for sample in samples:
        # Copies of haplotype 1 and 2 per target.
        copies = [(1.0, 1.0)] * len(targets)
        if sample == "tumor":
            copies = list(copies)
            for (_, _, _, h1, h2, _, _, first, end) in events:
                for i in range(first, end):
                    copies[i] = (PURITY * h1 + 1 - PURITY, PURITY * h2 + 1 - PURITY)
        write_sample(a, rnd, sample, targets, eff, copies, haps, depth)


def write_sample(a, rnd, sample, targets, eff, copies, haps, depth):
    """Draws the sample's read pairs and writes SAMPLE.bam (+ .bai)."""
    rg = f"@RG\\tID:{sample}\\tSM:{sample}\\tPL:ILLUMINA"
    bam = f"{a.out}/{sample}.bam"
    if a.bwa:
        r1 = open(f"{a.out}/{sample}_1.fq", "w")
        r2 = open(f"{a.out}/{sample}_2.fq", "w")
        sort = None
    else:
        # The reads' true places are known: they go straight into a sorted
        # BAM, as a perfect aligner would place them (mapping quality 60).
        sort_log = open(f"{bam}.log", "w+")
        sort = subprocess.Popen(["samtools", "sort", "-@", str(a.threads), "-o", bam, "-"],
                                stdin=subprocess.PIPE, stderr=sort_log, text=True)
        out = sort.stdin
        out.write(f"@HD\tVN:1.6\tSO:unsorted\n")
        for name, seq in haps.items():
            out.write(f"@SQ\tSN:{name}\tLN:{len(seq[0])}\n")
        out.write(rg.replace("\\t", "\t") + "\n")
    qual = "I" * READ
    n = 0
    for (c, b, e, _), ef, (c1, c2) in zip(targets, eff, copies):
        lo, hi = max(0, b - PAD), e + PAD
        noise = math.exp(rnd.gauss(0, 0.1))
        mean = depth * (hi - lo) / (2 * READ) * ef * noise * (c1 + c2) / 2
        pairs = poisson(rnd, mean)
        h1, h2 = haps[c]
        for _ in range(pairs):
            hap = h1 if rnd.random() * (c1 + c2) < c1 else h2
            frag = max(2 * READ, int(rnd.gauss(300, 30)))
            start = rnd.randint(lo - frag // 2, hi - frag // 2)
            start = min(max(0, start), len(hap) - frag)
            f = hap[start:start + frag]
            s1 = mutate(rnd, f[:READ])
            n += 1
            if sort is None:
                s2 = mutate(rnd, f[-READ:].translate(COMP)[::-1])
                r1.write(f"@{sample}_{n}/1\n{s1}\n+\n{qual}\n")
                r2.write(f"@{sample}_{n}/2\n{s2}\n+\n{qual}\n")
                continue
            # The second read is the fragment's end, reverse strand; SAM
            # keeps it as it lies on the reference.
            s2 = mutate(rnd, f[-READ:])
            p1, p2 = start + 1, start + frag - READ + 1
            out.write(f"{sample}_{n}\t99\t{c}\t{p1}\t60\t{READ}M\t=\t{p2}\t{frag}\t{s1}\t{qual}\tRG:Z:{sample}\n"
                      f"{sample}_{n}\t147\t{c}\t{p2}\t60\t{READ}M\t=\t{p1}\t{-frag}\t{s2}\t{qual}\tRG:Z:{sample}\n")
    if sort is not None:
        sort.stdin.close()
        if sort.wait() != 0:
            sort_log.seek(0)
            sys.exit(f"samtools sort failed for {bam}:\n{sort_log.read()}")
        sort_log.close()
        os.remove(f"{bam}.log")
        subprocess.run(["samtools", "index", bam], check=True)
        return
    r1.close()
    r2.close()
    cmd = (f"bwa mem -v 1 -t {a.threads} -R '{rg}' {a.out}/ref.fa {a.out}/{sample}_1.fq {a.out}/{sample}_2.fq "
           f"| samtools sort -@ {a.threads} -o {bam} - && samtools index {bam}")
    subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True, stderr=subprocess.DEVNULL)
    os.remove(f"{a.out}/{sample}_1.fq")
    os.remove(f"{a.out}/{sample}_2.fq")


def mutate(rnd, s, rate=0.0003):
    """s with each base replaced by a random one (possibly itself) at rate."""
    # The gap to the next error is geometric: one draw per error, not per base.
    log_keep = math.log(1 - rate)
    i = int(math.log(1 - rnd.random()) / log_keep)
    if i >= len(s):
        return s
    out = list(s)
    while i < len(out):
        out[i] = rnd.choice("ACGT")
        i += 1 + int(math.log(1 - rnd.random()) / log_keep)
    return "".join(out)


def poisson(rnd, mean):
    # Normal approximation is plenty at these counts.
    if mean > 50:
        return max(0, int(round(rnd.gauss(mean, math.sqrt(mean)))))
    l, k, p = math.exp(-mean), 0, 1.0
    while True:
        p *= rnd.random()
        if p < l:
            return k
        k += 1


if __name__ == "__main__":
    sys.exit(main())
