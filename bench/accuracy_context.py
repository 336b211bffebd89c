#!/usr/bin/env python3
"""Splits a caller's errors against a truth VCF by local context.

Both files are normalised and matched exactly as score-vcf.py does (its own
load() is used, so the counts agree with its table): a false call is a query
allele the truth lacks, a miss a truth allele the query lacks, a genotype
error a matched allele with another copy count. Each error gets the first
context that holds, looked up in the reference around the allele (its
reference span widened by one base each side):

  homopolymer  a run of one base of at least 8 bp touches the span
  STR          a tandem repeat of a 2-6 bp unit, at least 12 bp long
  VNTR         a tandem repeat of a 7-120 bp unit, at least two copies and
               40 bp, with at most one mismatch in ten bases between copies
  low MQ       at the position, at least a third of the reads (samtools
               mpileup -Q 0 -q 0) have mapping quality below 20
  other        none of these

Prints one table line per caller, SNP and indel apart:
  caller type kind homopolymer STR VNTR lowMQ other total
and with --list every error (caller, kind, context, CHROM, POS, REF, ALT).

Usage: accuracy_context.py SCORE_VCF_PY TRUTH REF BED BAM LABEL=VCF... [--list] [--min-qual LABEL=Q ...]
"""
import bisect
import importlib.util
import subprocess
import sys


def load_scorer(path):
    spec = importlib.util.spec_from_file_location("score_vcf", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def homopolymer(seq, b, e):
    for i in range(max(0, b - 8), min(len(seq), e + 1)):
        j = i
        while j < len(seq) and seq[j] == seq[i]:
            j += 1
        if j - i >= 8 and i < e and j > b:
            return True
    return False


def tandem(seq, b, e, units, min_len, min_copies):
    """True when a tandem repeat of a unit length in units overlaps [b, e).

    For a unit p the copies agree where seq[i] == seq[i + p]; runs of such
    agreement are joined across a single disagreement when both sides are at
    least 9 long (one mismatch in ten), and the repeat spans the joined run
    plus one unit."""
    lo, hi = max(0, b - 400), min(len(seq), e + 400)
    for p in units:
        runs = []
        i = lo
        while i + p < hi:
            if seq[i] != seq[i + p]:
                i += 1
                continue
            j = i
            while j + p < hi and seq[j] == seq[j + p]:
                j += 1
            if runs and runs[-1][1] + 1 == i and runs[-1][1] - runs[-1][2] >= 9 and j - i >= 9:
                runs[-1][1] = j
                runs[-1][2] = i
            else:
                runs.append([i, j, i])
            i = j
        for a, z, _ in runs:
            span = z - a + p
            if span >= min_len and span >= min_copies * p and a < e and a + span > b:
                return True
    return False


def low_mq(bam, ref, sites):
    """sites: list of (chrom, pos1); returns the set of those with many reads below MQ 20."""
    if not sites:
        return set()
    bed = "\n".join("%s\t%d\t%d" % (c, p - 1, p) for c, p in sorted(set(sites))) + "\n"
    out = subprocess.run(["samtools", "mpileup", "-B", "-Q", "0", "-q", "0", "-s", "--output-MQ",
                          "-l", "/dev/stdin", "-f", ref, bam],
                         input=bed, capture_output=True, text=True).stdout
    low = set()
    for line in out.splitlines():
        f = line.split("\t")
        if len(f) < 7:
            continue
        mqs = [ord(ch) - 33 for ch in f[6]]
        if mqs and 3 * sum(1 for q in mqs if q < 20) >= len(mqs):
            low.add((f[0], int(f[1])))
    return low


CONTEXTS = ("homopolymer", "STR", "VNTR", "lowMQ", "other")


def main():
    args = sys.argv[1:]
    show = "--list" in args
    args = [a for a in args if a != "--list"]
    min_q = {}
    if "--min-qual" in args:
        i = args.index("--min-qual")
        for a in args[i + 1:]:
            k, v = a.split("=", 1)
            min_q[k] = float(v)
        args = args[:i]
    scorer_path, truth_path, ref_path, bed_path, bam = args[:5]
    calls = [a.split("=", 1) for a in args[5:]]
    sv = load_scorer(scorer_path)
    regions = sv.read_bed(bed_path)
    seqs = read_fasta(ref_path)
    truth = sv.load(truth_path, ref_path, regions, True)
    errors = []
    for label, path in calls:
        query = sv.load(path, ref_path, regions, True, min_q.get(label))
        for k in query.keys() - truth.keys():
            errors.append((label, "FP", k))
        for k in truth.keys() - query.keys():
            errors.append((label, "FN", k))
        for k in truth.keys() & query.keys():
            if truth[k] is not None and truth[k] != query[k]:
                errors.append((label, "GT", k))
    lowset = low_mq(bam, ref_path, [(k[0], k[1]) for _l, _k, k in errors])

    def context(k):
        c, p, r, a = k
        seq = seqs[c]
        b, e = p - 2, p - 1 + len(r) + 1
        if homopolymer(seq, b, e):
            return "homopolymer"
        if tandem(seq, b, e, range(2, 7), 12, 3):
            return "STR"
        if tandem(seq, b, e, range(7, 121), 40, 2):
            return "VNTR"
        if (c, p) in lowset:
            return "lowMQ"
        return "other"

    table = {}
    listed = []
    for label, kind, k in errors:
        t = "SNP" if len(k[2]) == 1 and len(k[3]) == 1 else "INDEL"
        ctx = context(k)
        row = table.setdefault((label, t, kind), dict.fromkeys(CONTEXTS, 0))
        row[ctx] += 1
        listed.append((label, kind, ctx) + k)
    print("%-12s %-5s %-4s %11s %5s %5s %5s %5s %5s" % (("caller", "type", "kind") + CONTEXTS + ("total",)))
    for label, _p in calls:
        for t in ("SNP", "INDEL"):
            for kind in ("FP", "FN", "GT"):
                row = table.get((label, t, kind), dict.fromkeys(CONTEXTS, 0))
                print("%-12s %-5s %-4s %11d %5d %5d %5d %5d %5d" %
                      ((label, t, kind) + tuple(row[c] for c in CONTEXTS) + (sum(row.values()),)))
    if show:
        for x in sorted(listed, key=lambda x: (x[0], x[3], x[4])):
            print("%s\t%s\t%s\t%s\t%d\t%s\t%s" % x)


if __name__ == "__main__":
    main()
