#!/usr/bin/python3
"""The contamination estimate of one sample (all reads, "META"), written apart
from the C++ code: sites from the population and genotype VCFs, bases from
`samtools mpileup -B -x -s`, then the site model and the estimate.

  contamination_oracle.py ref.fa mix.bam pop.vcf.gz gt.vcf.gz [precision]

Prints the base report rows (without the header) and then the table row.
"""
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
from scipy.special import betainc


def main():
    ref, bam, pop, gt = sys.argv[1:5]
    precision = float(sys.argv[5]) if len(sys.argv) > 5 else 0.1
    sites = {}
    q = subprocess.run(['bcftools', 'query', '-f', '%CHROM\t%POS\t%REF\t%ALT\t%INFO/CEU\n', pop],
                       capture_output=True, text=True, check=True).stdout
    for line in q.splitlines():
        c, p, r, a, info = line.split('\t')
        if len(r) != 1 or len(a) != 1:
            continue
        m = re.match(r'\{(.)=([^,]*),(.)', info)
        a1, f, a2 = m.group(1), float(m.group(2)), m.group(3)
        major, minor, maf = (a1, a2, 1 - f) if f > 0.5 else (a2, a1, f)
        sites[(c, int(p))] = [major, minor, maf, None]
    q = subprocess.run(['bcftools', 'query', '-f', '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n', gt],
                       capture_output=True, text=True, check=True).stdout
    hom = []
    for line in q.splitlines():
        c, p, r, a, g = line.split('\t')
        key = (c, int(p))
        if len(r) == 1 and len(a) == 1 and g in ('1/1', '1|1') and key in sites:
            sites[key][3] = a
            hom.append(key)
    listing = tempfile.NamedTemporaryFile('w', suffix='.sites', delete=False)
    with listing as f:
        for c, p in hom:
            f.write('%s\t%d\n' % (c, p))
    mp = subprocess.run(['samtools', 'mpileup', '-B', '-x', '-s', '-Q', '0', '-d', '1000000', '-f', ref,
                         '-l', listing.name, bam], capture_output=True, text=True, check=True).stdout
    os.unlink(listing.name)
    n = int(math.ceil(100 / precision)) + 1
    c_grid = 1 - np.arange(n) / n
    records = []
    for line in mp.splitlines():
        c, p, refbase, depth, bases, quals, mapqs = line.split('\t')[:7]
        key = (c, int(p))
        if key not in sites or sites[key][3] is None:
            continue
        major, minor, maf, galt = sites[key]
        calls = []
        i = 0
        while i < len(bases):
            ch = bases[i]
            if ch == '^':
                i += 2
                continue
            if ch == '$':
                i += 1
                continue
            if ch in '+-':
                j = i + 1
                while bases[j].isdigit():
                    j += 1
                i = j + int(bases[i + 1:j])
                continue
            if ch in '.,':
                calls.append(refbase.upper())
            else:
                calls.append(ch.upper())
            i += 1
        counts = {b: 0 for b in 'ACGT'}
        used = []
        for b, qc, mq in zip(calls, quals, mapqs):
            # Bases of quality and mapping quality 20 or more are selected.
            if b in counts and ord(qc) - 33 >= 20 and ord(mq) - 33 >= 20:
                counts[b] += 1
                used.append((b, ord(qc) - 33))
        if minor != galt:
            continue
        matching = counts.get(minor, 0)
        mismatching = counts.get(major, 0)
        print('META\t%s\t%d\t\t%s\t%s\t%s\t%s%s\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d' %
              (c, int(p), refbase.upper(), major, minor, minor, minor, maf, mismatching, matching, counts['A'],
               counts['C'], counts['G'], counts['T']))
        bins = np.zeros(n)
        for b, qual in used:
            e = 1.0 if qual == 0 else 10 ** (qual / -10)
            if b == minor:
                bins += np.log(c_grid * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - c_grid) * (1 - e))
            elif b == major:
                bins += np.log(c_grid * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - c_grid) * e / 3)
        pval = 1 - betainc(mismatching + 1, matching + 1, 0.5)
        records.append((pval, bins))
    order = sorted(range(len(records)), key=lambda i: -records[i][0])   # stable
    m = int(math.floor(len(records) * 0.01))
    dropped = 0
    while dropped < m and records[order[dropped]][0] >= 0.95:
        dropped += 1
    s = np.zeros(n)
    for i in order[dropped:]:
        s += records[i][1]
    k = int(np.argmax(s))
    w = 10 ** (s - s[k])
    w /= w.sum()
    lo = hi = k
    acc = w[k]
    if acc >= 0.95:
        lo, hi = (0, 1) if k == 0 else (k - 1, k)
    while acc < 0.95:
        if lo == 0:
            hi += 1
            acc += w[hi]
        elif hi == n - 1:
            lo -= 1
            acc += w[lo]
        elif w[lo] < w[hi]:
            hi += 1
            acc += w[hi]
        else:
            lo -= 1
            acc += w[lo]
    est, low, high = 100 * (n - k) / n, 100 * (n - hi) / n, 100 * (n - lo) / n
    print('META\tCEU\tn/a\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d' % (est, high - low, low, high, len(records) - dropped))


if __name__ == '__main__':
    main()
