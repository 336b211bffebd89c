#!/usr/bin/env python3
"""Writes a VCF of single breakends for the breakend solver's tests.

  svsolver_gen.py OUT.vcf JUNCTIONS SEED

For each simulated junction (a translocation or an inversion: the sides of
its two ends are drawn independently) two single-breakend records: ALT
"B<ins>." or ".<ins>B", INFO BNDHAP "sequence|CIGAR" and a GT:AD sample.
A junction joins A's side and B's side of one sequence Z with 0-10 inserted
bases or 0-15 bases of micro-homology; each end's haplotype holds part of its
own side and, as inserted bases, part of what lies beyond its junction.
Decoys: tandem repeats, low support, short haplotypes, lower-case bases,
mated-breakend, symbolic and plain ALTs, records with two alleles. Contigs
and lengths are those of the small test reference.
"""
import random
import sys

CONTIGS = [("NC_016833.1", 215774), ("NC_016823.1", 5153), ("NC_016834.1", 8953)]
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def revcomp(s):
    return "".join(COMP[c] for c in reversed(s))


def bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def cigar(rng, n, junction_first):
    """A CIGAR over n query bases; the operation at the junction end is a
    short match, the rest matches with the odd insertion and deletion."""
    ops = []
    j = min(n, rng.randint(1, 3))
    left = n - j
    body = []
    while left > 0:
        r = rng.random()
        if r < 0.08 and left > 1:
            k = rng.randint(1, min(3, left - 1))
            body.append((k, "I"))
            left -= k
        elif r < 0.16:
            body.append((rng.randint(1, 4), "D"))
        else:
            k = rng.randint(1, left)
            body.append((k, "M"))
            left -= k
    if body and body[-1][1] == "D":
        body.append((0, "M"))
    ops = [(j, "M")] + body if junction_first else body + [(j, "M")]
    text, last = "", None
    merged = []
    for k, op in ops:
        if k == 0:
            continue
        if merged and merged[-1][1] == op:
            merged[-1] = (merged[-1][0] + k, op)
        else:
            merged.append((k, op))
    return "".join("%d%s" % (k, op) for k, op in merged)


def breakend(rng, hap, ins, side):
    """REF, ALT and BNDHAP value of a breakend whose haplotype (inserted bases
    first) is hap."""
    if side == 0:
        seq = hap[ins:]
        ref = seq[0] if seq else "N"
        alt = "." + hap[:ins] + ref
        cig = cigar(rng, len(seq), True) if seq else ""
    else:
        rc = revcomp(hap)
        seq, insb = rc[:len(rc) - ins], rc[len(rc) - ins:]
        ref = seq[-1] if seq else "N"
        alt = ref + insb + "."
        cig = cigar(rng, len(seq), False) if seq else ""
    if rng.random() < 0.05:
        seq = seq.lower()
    return ref, alt, seq + "|" + cig


def main():
    args = sys.argv[1:]
    plain = "--plain" in args
    if plain:
        args.remove("--plain")
    out, count, seed = args[0], int(args[1]), int(args[2])
    # --plain: exactly `count` breakends, every one of which the solver
    # admits, and no decoys.
    singles = count % 2 if plain else 0
    if plain:
        count //= 2
    rng = random.Random(seed)
    used = {c: set() for c, _ in CONTIGS}

    def place():
        while True:
            c, n = rng.choice(CONTIGS) if rng.random() < 0.3 else CONTIGS[0]
            p = rng.randint(100, n - 100)
            if p not in used[c]:
                used[c].add(p)
                return c, p

    recs = []

    def add(ref, alt, hapval, support, extra=""):
        c, p = place()
        info = "SVTYPE=BND;DP=%d;MQ=%.1f" % (rng.randint(10, 60), rng.uniform(20, 60))
        if hapval is not None:
            info += ";BNDHAP=" + hapval
        recs.append((c, p, ref, alt, info + extra, "0/1:%d,%d" % (rng.randint(0, 30), support)))

    for _ in range(count):
        ap, bq = bases(rng, 90), bases(rng, 90)
        h = rng.randint(1, 15) if rng.random() < 0.4 else 0
        t = 0 if h else rng.randint(0, 10)
        m, ins = bases(rng, h), bases(rng, t)
        z = ap + m + ins + bq
        ja, jb = len(ap) + h, len(ap) + (t if t else 0)
        if h:
            jb = len(ap)  # both ends claim the micro-homology
        low = 20 if plain else 15
        la, lb = rng.randint(low, 70), rng.randint(low, 70)
        ka, kb = rng.randint(0, 40), rng.randint(0, 40)
        hap_a = revcomp(z[max(ja - la, 0):ja + ka])
        hap_b = z[max(jb - kb, 0):jb + lb]
        ins_a, ins_b = min(ka, len(z) - ja), min(kb, jb)
        for hap, k in ((hap_a, ins_a), (hap_b, ins_b)):
            side = rng.randint(0, 1)
            ref, alt, val = breakend(rng, hap, k, side)
            support = rng.choice([3, 4, 5, 8, 12]) if plain or rng.random() > 0.05 else 2
            add(ref, alt, val, support)

    for _ in range(singles):
        ref, alt, val = breakend(rng, bases(rng, 40), 5, 1)
        add(ref, alt, val, 5)
    # Decoys.
    for _ in range(0 if plain else max(1, count // 10)):
        unit = bases(rng, rng.randint(1, 6))
        hap = (unit * 30)[:rng.randint(24, 40)] + bases(rng, 30)
        ref, alt, val = breakend(rng, hap, rng.randint(0, 5), rng.randint(0, 1))
        add(ref, alt, val, 5)
        ref, alt, val = breakend(rng, bases(rng, rng.randint(5, 19)), 0, rng.randint(0, 1))
        add(ref, alt, val, 5)
        c2, p2 = rng.choice(CONTIGS)[0], rng.randint(1, 5000)
        add("A", "A[%s:%d[" % (c2, p2), None, 5)
        add("C", "<DEL>", None, 5, ";END=%d" % 0)
        add("G", "T", None, 5)
    recs = [r for r in recs if not r[4].endswith(";END=0")] + [
        (c, p, r, a, i.replace(";END=0", ";END=%d" % (p + 50)), s) for c, p, r, a, i, s in recs if i.endswith(";END=0")]
    # Records with two alleles: two breakends of the same base, or a
    # breakend and a plain base.
    for _ in range(0 if plain else max(1, count // 20)):
        hap1, hap2 = bases(rng, 40), bases(rng, 40)
        r1, a1, v1 = breakend(rng, hap1, 3, 1)
        r2, a2, v2 = breakend(rng, hap2, 2, 0)
        a2 = a2[:-1] + r1
        c, p = place()
        recs.append((c, p, r1, a1 + "," + a2, "SVTYPE=BND;BNDHAP=%s,%s" % (v1, v2), "0/1:4,3,5"))
        c, p = place()
        recs.append((c, p, r1, a1 + ",G", "SVTYPE=BND;BNDHAP=%s," % v1, "0/1:4,3,5"))

    order = {c: i for i, (c, _) in enumerate(CONTIGS)}
    recs.sort(key=lambda r: (order[r[0]], r[1]))
    with open(out, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, n in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        f.write('##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">\n')
        f.write('##INFO=<ID=BNDHAP,Number=.,Type=String,Description="Breakend haplotype">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for i, (c, p, ref, alt, info, sample) in enumerate(recs):
            f.write("%s\t%d\tbnd%d\t%s\t%s\t%d\tPASS\t%s\tGT:AD\t%s\n" % (c, p, i, ref, alt, rng.randint(10, 99), info, sample))


if __name__ == "__main__":
    main()
