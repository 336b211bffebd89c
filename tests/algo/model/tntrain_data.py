#!/usr/bin/env python3
"""Simulated training pairs for "TNModelTrain".

  tntrain_data.py OUTDIR PAIRS RECORDS SEED
      Per pair p: OUTDIR/input_p.vcf.gz and OUTDIR/truth_p.vcf.gz (sorted by
      bcftools, bgzipped, tabix-indexed) over the contigs of the test
      reference. About a third of the input records also appear, identical
      in CHROM, POS, REF and ALT, in the truth set; those carry higher DP
      and AF. The truth set also holds records of its own, records at an
      input position with another ALT, multi-allelic ALTs ("A" to "C,T")
      and deletions long enough to cross steps.

  tntrain_data.py positives OUTDIR PAIRS
      The positives per type the way an independent tool sees them:
      `bcftools isec -n=2 -w1 -c none input truth`, typed by the whole ALT
      column (SNP when REF and ALT are one character each). Prints
      "SNP n" and "INDEL n", summed over the pairs.
"""
import os
import random
import subprocess
import sys

CONTIGS = [("NC_016833.1", 215774), ("NC_016823.1", 5153), ("NC_016834.1", 8953)]
HEADER = """##fileformat=VCFv4.2
##contig=<ID=NC_016833.1,length=215774>
##contig=<ID=NC_016823.1,length=5153>
##contig=<ID=NC_016834.1,length=8953>
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=AF,Number=A,Type=Float,Description="Allele fraction">
##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL
"""
BASES = "ACGT"


def variant(rng):
    kind = rng.random()
    ref = rng.choice(BASES)
    if kind < 0.6:
        return ref, rng.choice([b for b in BASES if b != ref])
    if kind < 0.7:
        others = [b for b in BASES if b != ref]
        return ref, ",".join(rng.sample(others, 2))
    if kind < 0.85:
        return ref, ref + "".join(rng.choice(BASES) for _ in range(rng.randint(1, 6)))
    return ref + "".join(rng.choice(BASES) for _ in range(rng.randint(1, 40))), ref


def line(contig, pos, ref, alt, good, rng):
    dp = int(rng.gauss(60 if good else 30, 12))
    af = min(0.99, max(0.01, rng.gauss(0.35 if good else 0.12, 0.08)))
    info = []
    if rng.random() < 0.9:
        info.append("DP=%d" % max(dp, 1))
    if rng.random() < 0.85:
        info.append("AF=" + ",".join("%.3f" % af for _ in alt.split(",")))
    if rng.random() < 0.8:
        info.append("MQ=%.1f" % rng.gauss(55 if good else 45, 6))
    qual = "%.1f" % max(1.0, rng.gauss(200 if good else 80, 40))
    return "\t".join([contig, str(pos), ".", ref, alt, qual, "PASS", ";".join(info) or ".", "GT", "0/1", "0/0"])


def write(path, lines):
    plain = path[:-3]
    with open(plain + ".unsorted", "w") as f:
        f.write(HEADER + "".join(l + "\n" for l in lines))
    subprocess.run(["bcftools", "sort", "-Ov", "-o", plain, plain + ".unsorted"], check=True,
                   stderr=subprocess.DEVNULL)
    subprocess.run("bgzip -f %s && tabix -f -p vcf %s" % (plain, path), shell=True, check=True)
    os.remove(plain + ".unsorted")


def generate(out, pairs, records, seed):
    for p in range(pairs):
        rng = random.Random(seed * 100 + p)
        inputs, truths = [], []
        used = set()
        for _ in range(records):
            contig, length = rng.choice(CONTIGS[:1] * 6 + CONTIGS[1:])
            pos = rng.randint(1, length - 60)
            if (contig, pos) in used:
                continue
            used.add((contig, pos))
            ref, alt = variant(rng)
            good = rng.random() < 0.35
            inputs.append(line(contig, pos, ref, alt, good, rng))
            if good:
                truths.append(line(contig, pos, ref, alt, True, rng))
            elif rng.random() < 0.1:
                # Same position, another ALT: no match.
                other = "T" if alt != "T" else "G"
                truths.append(line(contig, pos, ref, other, True, rng))
        for _ in range(records // 10):
            contig, length = rng.choice(CONTIGS)
            pos = rng.randint(1, length - 60)
            if (contig, pos) not in used:
                ref, alt = variant(rng)
                truths.append(line(contig, pos, ref, alt, True, rng))
        write(os.path.join(out, "input_%d.vcf.gz" % p), inputs)
        write(os.path.join(out, "truth_%d.vcf.gz" % p), truths)


def positives(out, pairs):
    counts = {"SNP": 0, "INDEL": 0}
    for p in range(pairs):
        r = subprocess.run(["bcftools", "isec", "-n=2", "-w1", "-c", "none",
                            os.path.join(out, "input_%d.vcf.gz" % p), os.path.join(out, "truth_%d.vcf.gz" % p)],
                           check=True, capture_output=True, text=True)
        for l in r.stdout.splitlines():
            if l.startswith("#"):
                continue
            f = l.split("\t")
            counts["SNP" if len(f[3]) == 1 and len(f[4]) == 1 else "INDEL"] += 1
    print("SNP %d\nINDEL %d" % (counts["SNP"], counts["INDEL"]))


if __name__ == "__main__":
    if sys.argv[1] == "positives":
        positives(sys.argv[2], int(sys.argv[3]))
    else:
        generate(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
