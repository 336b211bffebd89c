#!/usr/bin/env python3
"""Genomes of a simulated tumour-normal pair, and their truth.

simulate-tn.py REF.fa OUTDIR SEED [EVENTS_PER_TYPE] [LAYOUT]

Writes OUTDIR/normal.fa (the reference with germline SNVs and one germline
deletion), OUTDIR/tumor.fa (the normal genome with somatic deletions, tandem
duplications, inversions, novel-sequence insertions and balanced
translocations between the two largest contigs) and OUTDIR/truth.vcf with
every event (SVTYPE, END, SVLEN, mate of a translocation, SOMATIC) and
OUTDIR/truth.bed with the breakpoints. The same seed gives the same files.
Somatic events stay clear of each other and of contig ends.

LAYOUT "slots" (the default) puts EVENTS_PER_TYPE events of each type, 300 to
2500 bases long, in 9 kb slots: it fits the small reference. LAYOUT "bins"
needs a contig of a few megabases: EVENTS_PER_TYPE events of each type spread
over three size bins (150 bp-1 kb, 1-10 kb, 10-100 kb; insertions stay
under 10 kb), germline small indels and three germline SVs in the normal,
somatic SNVs and small indels in the tumour (listed in OUTDIR/small.vcf).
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
    layout = sys.argv[5] if len(sys.argv) > 5 else "slots"
    rng = random.Random(seed)
    order, ref = read_fasta(ref_path)
    if layout == "bins":
        write_outputs(out, order, ref, *binned_genomes(rng, order, ref, per_type))
        return
    if layout != "slots":
        sys.exit("simulate-tn.py: unknown layout %s (slots or bins)" % layout)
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

    write_outputs(out, order, ref, normal, tumor, truth, [])


def bin_sizes(rng, per_type, kind):
    """Event sizes of one type over the size bins, smallest bin first."""
    bins = [(150, 1000), (1000, 10000)] if kind == "INS" else [(150, 1000), (1000, 10000), (10000, 100000)]
    counts = [per_type // len(bins)] * len(bins)
    for i in range(per_type - sum(counts)):
        counts[i] += 1
    return [rng.randrange(lo, hi) for (lo, hi), n in zip(bins, counts) for _ in range(n)]


def apply_edits(seq, edits):
    """Applies edits given in reference coordinates, right to left so that
    each one's coordinates still hold when it is applied."""
    for pos, kind, size, payload in sorted(edits, key=lambda e: -e[0]):
        end = pos + size
        if kind in ("DEL", "DELS"):
            seq = seq[:pos] + seq[end:]
        elif kind == "DUP":
            seq = seq[:end] + seq[pos:end] + seq[end:]
        elif kind == "INV":
            seq = seq[:pos] + rc(seq[pos:end]) + seq[end:]
        elif kind in ("INS", "INSS"):
            seq = seq[:pos] + payload + seq[pos:]
        else:  # SNV
            seq = seq[:pos] + payload + seq[pos + 1:]
    return seq


def length_change(kind, size):
    if kind in ("DEL", "DELS"):
        return -size
    if kind in ("DUP", "INS", "INSS"):
        return size
    return 0


def binned_genomes(rng, order, ref, per_type):
    big = sorted(order, key=lambda c: -len(ref[c]))
    main_contig, second = big[0], big[1]
    seq = ref[main_contig]
    n = len(seq)
    # Structural events, somatic and germline, laid out left to right with
    # random gaps; the last 30 kb stay free for the translocation.
    events = [(kind, size, True) for kind in ("DEL", "DUP", "INV", "INS") for size in bin_sizes(rng, per_type, kind)]
    events += [("DEL", 400, False), ("INV", 800, False), ("DUP", 1500, False)]
    rng.shuffle(events)
    room = n - 50000 - sum(size for _, size, _ in events)
    if room < 2000 * len(events):
        sys.exit("simulate-tn.py: contig %s is too short for the bins layout" % main_contig)
    weights = [rng.uniform(0.5, 1.5) for _ in events]
    sv, busy, pos = [], [], 20000
    for (kind, size, somatic), w in zip(events, weights):
        start = pos + int(room * w / sum(weights))
        sv.append((start, kind, size, somatic))
        busy.append((start - 300, start + size + 300))
        pos = start + size
    def clear(p, width):
        return all(p + width < lo or p > hi for lo, hi in busy)
    germ, soma, small = [], [], []
    for start, kind, size, somatic in sv:
        payload = "".join(rng.choice("ACGT") for _ in range(size)) if kind == "INS" else ""
        (soma if somatic else germ).append((start, kind, size, payload))
    # Small variants away from the structural events and from each other.
    def small_variants(every, somatic):
        for _ in range(n // every):
            p = rng.randrange(1000, n - 31000)
            if not clear(p, 12):
                continue
            busy.append((p - 20, p + 32))
            r = rng.random()
            if r < 0.8:
                alt = rng.choice([b for b in "ACGT" if b != seq[p]])
                edit, rec = (p, "SNV", 1, alt), (p, seq[p], alt)
            elif r < 0.9:
                ins = "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 11)))
                edit, rec = (p + 1, "INSS", len(ins), ins), (p, seq[p], seq[p] + ins)
            else:
                k = rng.randrange(1, 11)
                edit, rec = (p + 1, "DELS", k, ""), (p, seq[p:p + k + 1], seq[p])
            (soma if somatic else germ).append(edit)
            small.append((main_contig, rec[0], rec[1], rec[2], somatic))
    small_variants(2000, False)
    small_variants(25000, True)
    normal, tumor = dict(ref), dict(ref)
    normal[main_contig] = apply_edits(seq, germ)
    tseq = apply_edits(seq, germ + soma)
    # A balanced translocation: the tail of the largest contig swaps with the
    # tail of the second. The cut in tumour coordinates follows every length
    # change to its left.
    cut1_ref = n - 12000
    cut1 = cut1_ref + sum(length_change(kind, size) for pos, kind, size, _ in germ + soma if pos < cut1_ref)
    other = ref[second]
    cut2 = len(other) // 2
    tumor[main_contig] = tseq[:cut1] + other[cut2:]
    tumor[second] = other[:cut2] + tseq[cut1:]
    truth = []
    for start, kind, size, somatic in sv:
        if kind == "DEL":
            truth.append((main_contig, start, "DEL", start + size, -size, "", somatic))
        elif kind == "INS":
            truth.append((main_contig, start, "INS", start + 1, size, "", somatic))
        else:
            truth.append((main_contig, start, kind, start + size, size, "", somatic))
    truth.append((main_contig, cut1_ref, "BND", cut1_ref + 1, 0, "%s:%d" % (second, cut2 + 1), True))
    truth.append((second, cut2, "BND", cut2 + 1, 0, "%s:%d" % (main_contig, cut1_ref + 1), True))
    return normal, tumor, truth, small


def write_outputs(out, order, ref, normal, tumor, truth, small):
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
    if not small:
        return
    small.sort(key=lambda v: (order.index(v[0]), v[1]))
    with open(out + "/small.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in order:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        f.write('##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, p, r, a, somatic in small:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\n" % (c, p + 1, r, a, "SOMATIC" if somatic else "."))


if __name__ == "__main__":
    main()
