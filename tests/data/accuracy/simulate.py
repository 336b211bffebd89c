#!/usr/bin/env python3
# inputs: tests/data/accuracy/windows.fa
"""Makes the accuracy fixtures: reads of a diploid sample over the windows of
windows.fa (pieces of the human chr20 reference of
scripts/bench-data/make-human.sh), each window with one class of hard site,
and the truth.

  vntr43 vntr26  het and hom-alt SNPs every 58 (35) bases through a tandem
          repeat of a 43 (26) base unit, whose copies hold stretches of 86
          (100) identical bases: every configured k-mer size is refused and
          the graph is built at 85; haplotypes 15x (8x)
  plain1  a tri-allelic SNP, the second ALT on a haplotype read 5x against
          25x for the first (few reads of the second allele)
  plain2  a tri-allelic SNP at low depth (haplotypes 6x and 3x)
  nrunA nrunB  a het SNP 3 bases after (2 bases before) a run of 60 N in
          the reference (the sample's bases there are the original ones),
          haplotypes 5x
  poly32  a hom-alt one-base insertion in a 32-base T homopolymer, with
          slippage: reads of the unchanged and of a one-shorter run too

Reads: art_illumina 2x150 (HiSeq X profile, fragments 400 +- 80, fixed
seeds) per haplotype, mapped with bwa mem, sorted and indexed with samtools.
Writes OUT/ref.fa (the windows, the nrun ones with their N run),
OUT/sample.bam and OUT/truth.tsv (window, 1-based position, REF, ALT list,
GT).

Usage: simulate.py OUT_DIR
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COMP = {"A": "G", "G": "A", "C": "T", "T": "C"}  # transitions
OTHER = {"A": "C", "G": "T", "C": "A", "T": "G"}  # a transversion


def read_fasta(path):
    out, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            out[name] = []
        elif name:
            out[name].append(line.upper())
    return {k: "".join(v) for k, v in out.items()}


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    win = read_fasta(os.path.join(HERE, "windows.fa"))
    ref = dict(win)
    # (window, haplotype sequences with fold coverage, truth rows)
    plans = []

    # (window, tract start in the window, tract length, unit, fold)
    for name, start, length, unit, fold in (("vntr43", 700, 339, 43, 15), ("vntr26", 700, 130, 26, 8)):
        s = win[name]
        a, b, truth = list(s), list(s), []
        pos, n = start + 5, 0
        while pos < start + length - 5:
            alt = COMP[s[pos]]
            kind = n % 3  # het on the first, het on the second, hom-alt
            if kind != 1:
                a[pos] = alt
            if kind != 0:
                b[pos] = alt
            truth.append((pos + 1, s[pos], alt, ("1/0", "0/1", "1/1")[kind]))
            pos += max(17, int(unit * 1.37))
            n += 1
        plans.append((name, [("".join(a), fold), ("".join(b), fold)], truth))

    for name, pos, folds in (("plain1", 700, (25, 5)), ("plain2", 700, (6, 3))):
        s = win[name]
        a1, a2 = COMP[s[pos - 1]], OTHER[s[pos - 1]]
        h1 = s[:pos - 1] + a1 + s[pos:]
        h2 = s[:pos - 1] + a2 + s[pos:]
        plans.append((name, [(h1, folds[0]), (h2, folds[1])], [(pos, s[pos - 1], a1 + "," + a2, "1/2")]))

    for name, pos in (("nrunA", 663), ("nrunB", 598)):  # the run is [601, 660]
        s = win[name]
        ref[name] = s[:600] + "N" * 60 + s[660:]
        h2 = s[:pos - 1] + COMP[s[pos - 1]] + s[pos:]
        plans.append((name, [(s, 5), (h2, 5)], [(pos, s[pos - 1], COMP[s[pos - 1]], "0/1")]))

    s = win["poly32"]
    run_start = s.index("T" * 32)
    anchor = run_start  # 1-based position of the base before the run
    longer = s[:run_start] + "T" + s[run_start:]
    shorter = s[:run_start] + s[run_start + 1:]
    plans.append(("poly32", [(longer, 26), (s, 3), (shorter, 1)],
                  [(anchor, s[anchor - 1], s[anchor - 1] + "T", "1/1")]))

    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name in win:
            f.write(">%s\n" % name)
            seq = ref[name]
            for i in range(0, len(seq), 70):
                f.write(seq[i:i + 70] + "\n")
    run(["samtools", "faidx", os.path.join(out, "ref.fa")])
    run(["bwa", "index", os.path.join(out, "ref.fa")], stderr=subprocess.DEVNULL)

    fq1 = open(os.path.join(out, "r1.fq"), "w")
    fq2 = open(os.path.join(out, "r2.fq"), "w")
    seed = 101
    for name, haps, _truth in plans:
        for h, (seq, fold) in enumerate(haps):
            prefix = os.path.join(out, "%s_h%d" % (name, h))
            with open(prefix + ".fa", "w") as f:
                f.write(">%s_h%d\n%s\n" % (name, h, seq))
            run(["art_illumina", "-ss", "HSXn", "-i", prefix + ".fa", "-p", "-l", "150", "-f", str(fold),
                 "-m", "400", "-s", "80", "-na", "-rs", str(seed), "-o", prefix + "_"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seed += 1
            for mate, dst in ((1, fq1), (2, fq2)):
                with open("%s_%d.fq" % (prefix, mate)) as src:
                    dst.write(src.read())
    fq1.close()
    fq2.close()
    bam = os.path.join(out, "sample.bam")
    mem = subprocess.Popen(["bwa", "mem", "-t", "1", "-R", r"@RG\tID:acc1\tSM:acc\tLB:acc-lib\tPL:ILLUMINA",
                            os.path.join(out, "ref.fa"), os.path.join(out, "r1.fq"), os.path.join(out, "r2.fq")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run(["samtools", "sort", "-o", bam, "-"], stdin=mem.stdout, stderr=subprocess.DEVNULL)
    if mem.wait() != 0:
        sys.exit("bwa mem failed")
    run(["samtools", "index", bam])
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        for name, _haps, truth in plans:
            for pos, r, a, gt in truth:
                f.write("%s\t%d\t%s\t%s\t%s\n" % (name, pos, r, a, gt))


if __name__ == "__main__":
    main()
