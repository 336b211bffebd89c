#!/usr/bin/python3
"""Writes the het pileup file of one sample from a samtools mpileup pass.

Usage:
  het_oracle.py --ref REF.fa --bam IN.bam --targets TARGETS.bed --out OUT --normal
      [--sample SM] [--min-map-qual 30] [--min-base-qual 20]
      [--min-raw-reads 15] [--pthresh 0.05]
  het_oracle.py --ref REF.fa --bam IN.bam --targets TARGETS.bed --out OUT
      --normal-het NORMAL_OUT [--sample SM] [...same minimums...]

It runs, on IN.bam alone,
  samtools mpileup -B -x -A -d 0 -q MIN_MAP_QUAL -Q MIN_BASE_QUAL
      --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -l TARGETS.bed -f REF.fa
and counts, per position, the A, C, G and T bases of the base column ('.'
and ',' are the reference base); every other read base letter counts as N.
Deletions, reference skips, read start and end marks (with the mapping
quality character after '^') and the inserted or deleted sequences after
'+n' and '-n' add nothing.

Site counts of a position (reference base r, d = A + C + G + T):
  - a reference base other than A, C, G or T gives no site;
  - fewer than MIN_RAW_READS raw reads (d + N) give no site;
  - reference count = the counter of r, alternative count = d - that;
  - --normal: with m the largest of A, C, G and T, m = 0 or m = d gives no
    site; otherwise the site is kept when 2 * scipy.stats.binom.cdf(d - m,
    d, 0.5) (not capped at 1) is strictly greater than PTHRESH;
  - the tumour (no --normal): only positions that are sites of the normal
    file NORMAL_OUT (written before by the --normal form) are looked at, and
    a position whose counts are both 0 gives no line.

OUT gets one line per site, "contig\\t1-based position\\treference count\\t
alternative count\\n", in mpileup's order; the normal file begins with the
header line "CONTIG\\tPOSITION\\tREF_COUNT\\tALT_COUNT".

--sample SM keeps only the reads of read groups whose SM is SM (the other
read groups of IN.bam's header are passed to mpileup with -G).

Where mpileup cannot tell what TNcnv sees (neither occurs in the tests'
inputs): reads without a read group are counted by mpileup and skipped by
TNcnv; a read base '=' is shown as '.' (the reference base) by mpileup and
counted as N by TNcnv.

Exit status 0 on success; samtools errors pass through with its status.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from scipy.stats import binom

HEADER = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
COUNTER = {"A": 0, "C": 1, "G": 2, "T": 3}


def count_bases(column, ref_index):
    """Five counters (A, C, G, T, N) of one mpileup base column."""
    counts = [0, 0, 0, 0, 0]
    i = 0
    n = len(column)
    while i < n:
        c = column[i]
        if c == "^":  # read start; the next character is its mapping quality
            i += 2
            continue
        if c in "+-":  # an indel after the base: its length, then its bases
            j = i + 1
            while j < n and column[j].isdigit():
                j += 1
            i = j + int(column[i + 1:j])
            continue
        if c in ".,":
            counts[ref_index] += 1
        elif c.isalpha():
            counts[COUNTER.get(c.upper(), 4)] += 1
        # '$' (read end), '*' and '#' (deletions), '<' and '>' (skips): nothing
        i += 1
    return counts


def site_counts(counts, ref_index, min_raw_reads, test, pthresh):
    d = sum(counts[:4])
    if d + counts[4] < min_raw_reads:
        return None
    ref_count = counts[ref_index]
    if test:
        m = max(counts[:4])
        if m == 0 or m == d:
            return None
        if not 2.0 * binom.cdf(d - m, d, 0.5) > pthresh:
            return None
    if ref_count == 0 and d - ref_count == 0:
        return None
    return ref_count, d - ref_count


def other_read_groups(bam, sample):
    header = subprocess.run(["samtools", "view", "-H", bam], check=True, capture_output=True,
                            text=True).stdout
    groups = []
    for line in header.splitlines():
        if not line.startswith("@RG\t"):
            continue
        fields = dict(f.split(":", 1) for f in line.split("\t")[1:] if ":" in f)
        if fields.get("SM") != sample:
            groups.append(fields["ID"])
    return groups


def main():
    ap = argparse.ArgumentParser(description="het pileup file of one sample from samtools mpileup")
    ap.add_argument("--ref", required=True)
    ap.add_argument("--bam", required=True)
    ap.add_argument("--targets", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--normal", action="store_true", help="apply the heterozygosity test, write the header")
    ap.add_argument("--normal-het", help="the normal file: the only positions a tumour file looks at")
    ap.add_argument("--sample", help="count only the read groups of this SM")
    ap.add_argument("--min-map-qual", type=int, default=30)
    ap.add_argument("--min-base-qual", type=int, default=20)
    ap.add_argument("--min-raw-reads", type=int, default=15)
    ap.add_argument("--pthresh", type=float, default=0.05)
    a = ap.parse_args()
    if a.normal == bool(a.normal_het):
        ap.error("give exactly one of --normal and --normal-het")

    normal_sites = None
    if a.normal_het:
        normal_sites = set()
        with open(a.normal_het) as f:
            for line in f:
                if line.startswith("CONTIG"):
                    continue
                contig, pos = line.split("\t")[:2]
                normal_sites.add((contig, int(pos)))

    cmd = ["samtools", "mpileup", "-B", "-x", "-A", "-d", "0", "-q", str(a.min_map_qual), "-Q",
           str(a.min_base_qual), "--ff", "UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY", "-l", a.targets, "-f",
           a.ref]
    exclude = None
    if a.sample is not None:
        groups = other_read_groups(a.bam, a.sample)
        if groups:
            exclude = tempfile.NamedTemporaryFile("w", suffix=".rg", delete=False)
            exclude.write("".join(g + "\n" for g in groups))
            exclude.close()
            cmd += ["-G", exclude.name]
    cmd.append(a.bam)

    lines = [HEADER] if a.normal else []
    try:
        errors = tempfile.TemporaryFile("w+")
        with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors, text=True) as p:
            for line in p.stdout:
                fields = line.rstrip("\n").split("\t")
                contig, pos, ref = fields[0], int(fields[1]), fields[2].upper()
                if ref not in COUNTER:
                    continue
                if normal_sites is not None and (contig, pos) not in normal_sites:
                    continue
                ref_index = COUNTER[ref]
                counts = [0, 0, 0, 0, 0]
                # One (depth, bases, qualities) group per sample of the file.
                for k in range(4, len(fields), 3):
                    for i, v in enumerate(count_bases(fields[k], ref_index)):
                        counts[i] += v
                site = site_counts(counts, ref_index, a.min_raw_reads, a.normal, a.pthresh)
                if site is not None:
                    lines.append(f"{contig}\t{pos}\t{site[0]}\t{site[1]}\n")
        if p.returncode != 0:
            errors.seek(0)
            sys.stderr.write(errors.read())
            sys.stderr.write(f"het_oracle.py: samtools mpileup failed with status {p.returncode}\n")
            return p.returncode
    finally:
        if exclude is not None:
            os.unlink(exclude.name)
    with open(a.out, "w") as f:
        f.write("".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
