#!/usr/bin/env python3
"""Genomes of a simulated tumour-normal pair, and their truth.

simulate-tn.py REF.fa OUTDIR SEED [EVENTS_PER_TYPE]

Writes OUTDIR/normal.fa (the reference with germline SNVs and one germline
deletion), OUTDIR/tumor.fa (the normal genome with somatic deletions, tandem
duplications, inversions, novel-sequence insertions and balanced
translocations between the two largest contigs) and OUTDIR/truth.vcf with
every event (SVTYPE, END, SVLEN, mate of a translocation, SOMATIC) and
OUTDIR/truth.bed with the breakpoints. The same seed gives the same files.
Somatic events stay clear of each other and of contig ends.
"""

import random
import sys


def read_fasta(path):
    seqs, order, name = {}, [], None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            order.append(name)
            seqs[name] = []
        elif name:
            seqs[name].append(line.upper())
    return order, {k: "".join(v) for k, v in seqs.items()}


COMP = str.maketrans("ACGTN", "TGCAN")


def rc(s):
    return s.translate(COMP)[::-1]


def write_fasta(path, order, seqs):
    with open(path, "w") as f:
        for name in order:
            s = seqs[name]
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


def main():
    ref_path, out, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    per_type = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    rng = random.Random(seed)
    order, ref = read_fasta(ref_path)
    big = sorted(order, key=lambda c: -len(ref[c]))
    main_contig, second = big[0], big[1]
    truth = []

    # Normal: germline SNVs and one germline deletion on the largest contig.
    normal = dict(ref)
    s = list(normal[main_contig])
    for _ in range(len(s) // 2000):
        p = rng.randrange(1000, len(s) - 1000)
        s[p] = rng.choice([b for b in "ACGT" if b != s[p]])
    normal[main_contig] = "".join(s)
    gstart = len(s) - 20000
    normal[main_contig] = normal[main_contig][:gstart] + normal[main_contig][gstart + 400:]
    truth.append((main_contig, gstart, "DEL", gstart + 400, -400, "", False))

    # Tumour: events in separate slots of the largest contig, applied right to left.
    seq = normal[main_contig]
    slots = list(range(3000, len(seq) - 30000, 9000))
    rng.shuffle(slots)
    events = []
    kinds = ["DEL", "DUP", "INV", "INS"] * per_type
    for kind, start in zip(kinds, slots):
        size = rng.choice([300, 600, 1000, 2500])
        events.append((start, kind, size))
    events.sort(reverse=True)
    for start, kind, size in events:
        end = start + size
        if kind == "DEL":
            seq = seq[:start] + seq[end:]
            truth.append((main_contig, start, "DEL", end, -size, "", True))
        elif kind == "DUP":
            seq = seq[:end] + seq[start:end] + seq[end:]
            truth.append((main_contig, start, "DUP", end, size, "", True))
        elif kind == "INV":
            seq = seq[:start] + rc(seq[start:end]) + seq[end:]
            truth.append((main_contig, start, "INV", end, size, "", True))
        else:
            novel = "".join(rng.choice("ACGT") for _ in range(size))
            seq = seq[:start] + novel + seq[start:]
            truth.append((main_contig, start, "INS", start + 1, size, "", True))
    # A balanced translocation: the tail of the largest contig swaps with the
    # tail of the second.
    cut1 = len(seq) - 12000
    # cut1 in reference coordinates: undo the somatic size changes, then the
    # germline deletion (both lie left of it).
    shift = sum(size if kind in ("DUP", "INS") else -size if kind == "DEL" else 0 for _, kind, size in events)
    cut1_ref = cut1 - shift + 400
    other = normal[second]
    cut2 = len(other) // 2
    tumor = dict(normal)
    tumor[main_contig] = seq[:cut1] + other[cut2:]
    tumor[second] = other[:cut2] + seq[cut1:]
    truth.append((main_contig, cut1_ref, "BND", cut1_ref + 1, 0, "%s:%d" % (second, cut2 + 1), True))
    truth.append((second, cut2, "BND", cut2 + 1, 0, "%s:%d" % (main_contig, cut1_ref + 1), True))

    write_fasta(out + "/normal.fa", order, normal)
    write_fasta(out + "/tumor.fa", order, tumor)
    truth.sort(key=lambda t: (order.index(t[0]), t[1]))
    with open(out + "/truth.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in order:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length">\n')
        f.write('##INFO=<ID=MATE,Number=1,Type=String,Description="Translocation mate">\n')
        f.write('##INFO=<ID=AF,Number=1,Type=Float,Description="Expected allele fraction">\n')
        f.write('##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, p, kind, end, svlen, mate, somatic in truth:
            info = "SVTYPE=%s;END=%d;SVLEN=%d;AF=%s" % (kind, end, svlen, "0.5" if somatic else "1.0")
            if mate:
                info += ";MATE=" + mate
            if somatic:
                info += ";SOMATIC"
            f.write("%s\t%d\t.\t%s\t<%s>\t.\tPASS\t%s\n" % (c, p + 1, ref[c][p], kind, info))
    with open(out + "/truth.bed", "w") as f:
        for c, p, kind, end, svlen, mate, somatic in truth:
            f.write("%s\t%d\t%d\t%s\n" % (c, p, p + 1, kind))
            if kind in ("DEL", "DUP", "INV"):
                f.write("%s\t%d\t%d\t%s\n" % (c, end - 1, end, kind))


if __name__ == "__main__":
    main()
