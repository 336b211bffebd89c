#!/usr/bin/python3
"""Record-level checks of Ondrisk's annotations, for
bench/ondrisk_annotations.sh (needs python3-scipy: run with /usr/bin/python3):

  ondrisk_annotations.py values VCF...             INFO/FORMAT values that are
                                                   nan or inf, per file;
  ondrisk_annotations.py keys VCF                  records carrying each
                                                   annotation key;
  ondrisk_annotations.py ad VCF REF TUMOR NORMAL   FORMAT AD at clean SNVs
                                                   against bcftools mpileup
                                                   -B -x -a AD -q 20 -Q 15;
  ondrisk_annotations.py ad-selected VCF REF TUMOR NORMAL SOMATIC GERMLINE
                                                   the same at clean SNVs away
                                                   from other truth variants,
                                                   against the base counts of
                                                   all reads and of the reads
                                                   the caller can select;
  ondrisk_annotations.py pvalues VCF...            PV, PV2 (and PVLOWMQ,
                                                   PVLOWMQ2) recomputed with
                                                   scipy.stats.fisher_exact;
  ondrisk_annotations.py repeats VCF REF           INFO RU/RPA/STR against a
                                                   repeat counter on REF;
  ondrisk_annotations.py str-filter VCF            str_contraction against
                                                   RU and RPA;
  ondrisk_annotations.py syn WORK                  the syn-level rules over
                                                   WORK/{l0,l1,l2,l3,l4,
                                                   given1,given3,given4}.vcf.gz.
"""
import bisect
import gzip
import math
import os
import re
import subprocess
import sys
import tempfile

import scipy.stats

from somatic_score import reference as read_fasta

# A site is clean when it is an SNV record with no other record this close.
CLEAN_DISTANCE = 10
# The caller's read selection at a lone SNV: the call span padded by WINDOW
# bases on either side, reads keeping at least SELECTED_LENGTH bases in it.
WINDOW = 20
SELECTED_LENGTH = 30
# No other truth variant this close: the SNV is alone in its window.
ISOLATED = 300


class Record:
    def __init__(self, line, samples):
        f = line.rstrip('\n').split('\t')
        self.chrom, self.pos, self.ref, self.alts = f[0], int(f[1]), f[3], f[4].split(',')
        self.filters = f[6].split(';')
        self.info = {}
        for kv in f[7].split(';'):
            k, _, v = kv.partition('=')
            self.info[k] = v if _ else None
        keys = f[8].split(':') if len(f) > 8 else []
        self.format = {s: dict(zip(keys, col.split(':'))) for s, col in zip(samples, f[9:])}

    def key(self):
        return (self.chrom, self.pos, self.ref, ','.join(self.alts))

    def is_snv(self):
        return len(self.alts) == 1 and len(self.ref) == 1 and len(self.alts[0]) == 1


def read_vcf(path):
    samples, out = [], []
    with gzip.open(path, 'rt') as f:
        for line in f:
            if line.startswith('##'):
                continue
            if line.startswith('#'):
                samples = line.rstrip('\n').split('\t')[9:]
                continue
            out.append(Record(line, samples))
    return samples, out


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


# --- values -------------------------------------------------------------------

NOT_FINITE = re.compile(r'^[+-]?(nan|inf|infinity)$', re.IGNORECASE)


def check_values(paths):
    for path in paths:
        samples, records = read_vcf(path)
        bad = []
        for r in records:
            values = [('INFO/' + k, v) for k, v in r.info.items() if v is not None]
            values += [('%s/%s' % (s, k), v) for s in samples for k, v in r.format[s].items()]
            for name, v in values:
                if any(NOT_FINITE.match(x) for x in v.split(',')):
                    bad.append('%s:%d %s=%s' % (r.chrom, r.pos, name, v))
        print('%s: %d records, %d nan/inf values%s' % (path.split('/')[-1], len(records), len(bad),
                                                      (' (first: %s)' % ', '.join(bad[:5])) if bad else ''))


FORMAT_KEYS = ('AD', 'QSS', 'ALT_F1R2', 'ALT_F2R1', 'REF_F1R2', 'REF_F2R1', 'FOXOG', 'BaseQRankSumPS',
               'ClippingRankSumPS', 'MQRankSumPS', 'ReadPosRankSumPS', 'ReadPosEndDistPS', 'NBQPS', 'PGT', 'PID')
INFO_KEYS = ('FS', 'SOR', 'PV', 'PV2', 'RU', 'RPA', 'STR')


def check_keys(path):
    """How many records carry each annotation (per sample for FORMAT keys;
    a value of "." counts as absent)."""
    samples, records = read_vcf(path)
    print('%s: %d records' % (path.split('/')[-1], len(records)))
    cells = []
    for k in FORMAT_KEYS:
        n = [sum(1 for r in records if r.format[s].get(k, '.') != '.') for s in samples]
        cells.append('%s %s' % (k, '/'.join(map(str, n))))
    for k in INFO_KEYS:
        cells.append('%s %d' % (k, sum(1 for r in records if k in r.info)))
    for i in range(0, len(cells), 6):
        print('  ' + ', '.join(cells[i:i + 6]))


# --- ad -----------------------------------------------------------------------

def clean_snvs(records):
    by_chrom = {}
    for r in records:
        by_chrom.setdefault(r.chrom, []).append(r)
    out = []
    for rs in by_chrom.values():
        rs.sort(key=lambda r: r.pos)
        for i, r in enumerate(rs):
            near = (i > 0 and r.pos - rs[i - 1].pos <= CLEAN_DISTANCE) or \
                   (i + 1 < len(rs) and rs[i + 1].pos - r.pos <= CLEAN_DISTANCE)
            if r.is_snv() and not near:
                out.append(r)
    return out


def check_ad(vcf, ref, tumor_bam, normal_bam):
    samples, records = read_vcf(vcf)
    sites = clean_snvs(records)
    sites_file = vcf + '.clean.sites'
    with open(sites_file, 'w') as f:
        for r in sites:
            f.write('%s\t%d\n' % (r.chrom, r.pos))
    pileup = subprocess.run(
        "bcftools mpileup -B -x -a AD -q 20 -Q 15 -f %s -T %s %s %s 2>/dev/null | "
        "bcftools query -f '%%CHROM\\t%%POS\\t%%ALT[\\t%%SAMPLE=%%AD]\\n'" % (ref, sites_file, tumor_bam, normal_bam),
        shell=True, check=True, capture_output=True, text=True).stdout
    theirs = {}
    for line in pileup.splitlines():
        f = line.split('\t')
        alts = f[2].split(',')
        for cell in f[3:]:
            s, _, ad = cell.partition('=')
            theirs[(f[0], int(f[1]), s)] = (alts, [int(x) if x != '.' else 0 for x in ad.split(',')])
    print('clean SNVs (SNV records with no other record within %d bases): %d of %d records'
          % (CLEAN_DISTANCE, len(sites), len(records)))
    worst = []
    for s in samples:
        d_ref, d_alt, within, n = [], [], 0, 0
        for r in sites:
            ours = r.format[s].get('AD')
            t = theirs.get((r.chrom, r.pos, s))
            if ours is None or t is None or '.' in ours:
                continue
            o = [int(x) for x in ours.split(',')]
            alts, ad = t
            mp = [ad[0], ad[alts.index(r.alts[0]) + 1] if r.alts[0] in alts else 0]
            tol = max(1.0, 0.05 * (mp[0] + mp[1]))
            dr, da = o[0] - mp[0], o[1] - mp[1]
            d_ref.append(dr)
            d_alt.append(da)
            n += 1
            if abs(dr) <= tol and abs(da) <= tol:
                within += 1
            worst.append((max(abs(dr), abs(da)) / tol, s, r.chrom, r.pos, o, mp))
        if not n:
            print('%s: no site compared' % s)
            continue
        print('%s: %d sites, both AD values within one read or 5%% of the mpileup depth at %d (%.1f%%)'
              % (s, n, within, 100.0 * within / n))
        for name, d in (('REF', d_ref), ('ALT', d_alt)):
            d.sort()
            buckets = [('<-5', lambda x: x < -5), ('-5..-2', lambda x: -5 <= x <= -2), ('-1', lambda x: x == -1),
                       ('0', lambda x: x == 0), ('+1', lambda x: x == 1), ('+2..+5', lambda x: 2 <= x <= 5),
                       ('>+5', lambda x: x > 5)]
            print('  %s ours - mpileup: 5%% %d, median %d, 95%% %d, min %d, max %d; %s'
                  % (name, percentile(d, 0.05), percentile(d, 0.5), percentile(d, 0.95), d[0], d[-1],
                     ', '.join('%s: %d' % (b, sum(1 for x in d if test(x))) for b, test in buckets)))
    worst.sort(reverse=True)
    for w in worst[:5]:
        print('  furthest: %s %s:%d ours %s, mpileup %s' % (w[1], w[2], w[3], ','.join(map(str, w[4])),
                                                            ','.join(map(str, w[5]))))


CIGAR = re.compile(r'(\d+)([MIDNSHP=XB])')


def read_counts(bam, sites, seqs):
    """Per site (chrom, pos) the [REF, ALT] base counts of the reads of BAM
    as bcftools mpileup -B -x -q 20 -Q 15 takes them (no duplicate,
    secondary, QC-failed or unmapped read): in all reads ('all'), in the
    reads that keep at least SELECTED_LENGTH bases inside the site's window
    of WINDOW bases on either side ('selected'), and in those of them with
    no other mismatch of base quality 20 or more inside the window
    ('modelled': a 41-base clip with such a mismatch fails the caller's
    well-modelled test)."""
    by_chrom = {}
    for r in sites:
        by_chrom.setdefault(r.chrom, []).append(r)
    fd, bed = tempfile.mkstemp(suffix='.bed')
    with os.fdopen(fd, 'w') as f:
        for r in sites:
            f.write('%s\t%d\t%d\n' % (r.chrom, r.pos - 1, r.pos))
    counts = {(r.chrom, r.pos): {'all': [0, 0], 'selected': [0, 0], 'modelled': [0, 0]} for r in sites}
    positions = {c: sorted(r.pos - 1 for r in rs) for c, rs in by_chrom.items()}
    alleles = {(r.chrom, r.pos - 1): (r.ref, r.alts[0]) for r in sites}
    view = subprocess.Popen(['samtools', 'view', '-F', '0x704', '-q', '20', '-L', bed, bam],
                            stdout=subprocess.PIPE, text=True)
    for line in view.stdout:
        f = line.split('\t', 11)
        chrom, start, cigar, seq, qual = f[2], int(f[3]) - 1, f[5], f[9], f[10]
        ops = [(int(n), op) for n, op in CIGAR.findall(cigar)]
        end = start + sum(n for n, op in ops if op in 'MDN=X')
        ps = positions.get(chrom, [])
        ref_seq = seqs.get(chrom, '')
        i = bisect.bisect_left(ps, start)
        while i < len(ps) and ps[i] < end:
            s = ps[i]
            i += 1
            wb, we = s - WINDOW, s + WINDOW + 1
            r, q, offset, kept, errors = start, 0, None, 0, 0
            for k, (n, op) in enumerate(ops):
                if op in 'M=X':
                    if r <= s < r + n:
                        offset = q + s - r
                    kept += max(0, min(r + n, we) - max(r, wb))
                    for x in range(max(r, wb), min(r + n, we)):
                        if x != s and seq[q + x - r].upper() != ref_seq[x] and ord(qual[q + x - r]) - 33 >= 20:
                            errors += 1
                    r, q = r + n, q + n
                elif op in 'DN':
                    r += n
                elif op == 'I':
                    kept += n if wb <= r < we else 0
                    q += n
                elif op == 'S':
                    kept += n if (k == 0 and wb <= start) or (k > 0 and we >= end) else 0
                    q += n
            if offset is None or ord(qual[offset]) - 33 < 15:
                continue
            ref, alt = alleles[(chrom, s)]
            base = seq[offset].upper()
            j = 0 if base == ref else 1 if base == alt else None
            if j is None:
                continue
            c = counts[(chrom, s + 1)]
            c['all'][j] += 1
            if kept >= SELECTED_LENGTH:
                c['selected'][j] += 1
                if not errors:
                    c['modelled'][j] += 1
    view.wait()
    os.unlink(bed)
    return counts


KINDS = {'all': 'all reads',
         'selected': 'the reads with >= %d bases in the window' % SELECTED_LENGTH,
         'modelled': 'those of them without another mismatch of base quality >= 20 there'}


def check_ad_selected(vcf, ref, tumor_bam, normal_bam, somatic, germline):
    """AD against base counts of the reads the caller can select at a lone
    SNV (at least SELECTED_LENGTH bases in the window of WINDOW bases either
    side), at clean SNVs with no other truth variant within ISOLATED bases
    (so that the window is the lone SNV's)."""
    samples, records = read_vcf(vcf)
    truth = {}
    for path in (somatic, germline):
        for r in read_vcf(path)[1]:
            truth.setdefault(r.chrom, []).append(r.pos)
    for ps in truth.values():
        ps.sort()

    def isolated(r):
        ps = truth.get(r.chrom, [])
        i = bisect.bisect_left(ps, r.pos - ISOLATED)
        return all(p == r.pos for p in ps[i:bisect.bisect_right(ps, r.pos + ISOLATED)])

    sites = [r for r in clean_snvs(records) if isolated(r)]
    seqs = read_fasta(ref)
    print('clean SNVs with no other truth variant within %d bases: %d' % (ISOLATED, len(sites)))
    for s, bam in zip(samples, (tumor_bam, normal_bam)):
        counts = read_counts(bam, sites, seqs)
        for kind in ('all', 'selected', 'modelled'):
            within, n, exact = 0, 0, 0
            for r in sites:
                ours = r.format[s].get('AD')
                if ours is None or '.' in ours:
                    continue
                o = [int(x) for x in ours.split(',')]
                c = counts[(r.chrom, r.pos)][kind]
                tol = max(1.0, 0.05 * sum(c))
                n += 1
                within += abs(o[0] - c[0]) <= tol and abs(o[1] - c[1]) <= tol
                exact += o == c
            print('%s: AD against the base counts of %s: %d sites, %d (%.1f%%) within one read or 5%%, %d equal'
                  % (s, KINDS[kind],
                     n, within, 100.0 * within / max(n, 1), exact))


# --- pvalues ------------------------------------------------------------------

TARGET_TOTAL = 2000


def one_sided(c00, c01, c10, c11):
    """The one-sided p-value as the callers take it: the tail on the far side
    of the observed table from the most probable one (the smaller tail when
    the observed table is the most probable); tables above twice the target
    total are scaled down to it first, cells truncated."""
    n = c00 + c01 + c10 + c11
    if n > 2 * TARGET_TOTAL:
        scale = TARGET_TOTAL / n
        c00, c01, c10, c11 = (int(c * scale) for c in (c00, c01, c10, c11))
    table = [[c00, c01], [c10, c11]]
    less = scipy.stats.fisher_exact(table, alternative='less').pvalue
    greater = scipy.stats.fisher_exact(table, alternative='greater').pvalue
    # c00 is hypergeometric over the margins; one step either way along the
    # diagonal tells which side the mode is on.
    h = scipy.stats.hypergeom(c00 + c01 + c10 + c11, c00 + c10, c00 + c01)
    p0 = h.pmf(c00)
    if c01 > 0 and c10 > 0 and h.pmf(c00 - 1) > p0 * (1 + 1e-10):
        return min(1.0, greater)
    if c00 > 0 and c11 > 0 and h.pmf(c00 + 1) > p0 * (1 + 1e-10):
        return min(1.0, less)
    return min(1.0, less, greater)


def on_half(p, digits):
    """p lies (within 1e-12) half a unit of the last of digits decimals
    from the two roundings."""
    scaled = p * 10 ** digits
    return abs(scaled - math.floor(scaled) - 0.5) < 1e-12 * 10 ** digits


def half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def alt_counts(depth, printed_af):
    """The alternate counts depth x AF can round to (half away from zero) for
    every AF that prints as printed_af with three decimals."""
    af = float(printed_af)
    lo, hi = half_away(depth * max(0.0, af - 0.0005)), half_away(depth * (af + 0.0005))
    return range(int(lo), int(hi) + 1)


def check_pvalues(paths):
    for path in paths:
        samples, records = read_vcf(path)
        if len(samples) < 2:
            print('%s: tumour only, no p-value' % path.split('/')[-1])
            continue
        tumor, normal = samples[0], samples[1]
        stats = {}

        def tally(key, printed, candidates, total, exact_first):
            digits = len(printed.split('.')[1]) if '.' in printed else 0
            ok = any(('%.*f' % (digits, p)) == printed for p in candidates)
            s = stats.setdefault(key, {'small': [0, 0, 0], 'large': [0, 0, 0], 'bad': [], 'ties': 0,
                                       'digits': digits})
            row = s['small' if total <= 2 * TARGET_TOTAL else 'large']
            row[0] += 1
            if ('%.*f' % (digits, exact_first)) == printed:
                row[1] += 1
            if ok:
                row[2] += 1
            elif any(on_half(p, digits) and abs(p - float(printed)) <= 0.5 * 10 ** -digits + 1e-12
                     for p in candidates):
                # The exact p-value ends in a 5 just past the printed digits:
                # which way it prints depends on the last bits of the sum.
                s['ties'] += 1
            elif len(s['bad']) < 5:
                s['bad'].append('%s:%d %s=%s scipy %s' % (r.chrom, r.pos, key, printed,
                                                          '/'.join('%.*f' % (digits, p) for p in candidates[:3])))

        for r in records:
            t, n = r.format[tumor], r.format[normal]
            for suffix in ('', 'LOWMQ'):
                pv, pv2 = r.info.get('PV' + suffix), r.info.get('PV%s2' % suffix if suffix else 'PV2')
                if pv is None and pv2 is None:
                    continue
                td, nd = int(t['AFDP' + suffix]), int(n['AFDP' + suffix])
                if pv2 is not None:
                    table = (td, nd, int(t['ALTHC' + suffix]), int(n['ALTHC' + suffix]))
                    p = one_sided(*table)
                    tally('PV%s2' % suffix if suffix else 'PV2', pv2, [p], sum(table), p)
                if pv is not None:
                    tumour_alts = alt_counts(td, t['AF' + suffix])
                    normal_alts = alt_counts(nd, n['AF' + suffix])
                    first = one_sided(td, nd, half_away(td * float(t['AF' + suffix])),
                                      half_away(nd * float(n['AF' + suffix])))
                    candidates = [first] + [one_sided(td, nd, a, b) for a in tumour_alts for b in normal_alts]
                    tally('PV' + suffix, pv, candidates, td + nd + max(tumour_alts) + max(normal_alts), first)
        name = path.split('/')[-1]
        if not stats:
            print('%s: no p-value in %d records' % (name, len(records)))
        for key in ('PV', 'PV2', 'PVLOWMQ', 'PVLOWMQ2'):
            if key not in stats:
                continue
            s = stats[key]
            for size, label in (('small', 'total <= %d' % (2 * TARGET_TOTAL)), ('large', 'larger (scaled)')):
                c = s[size]
                if c[0]:
                    line = '%s %s (%d decimals), tables %s: %d, equal to scipy %d' % (name, key, s['digits'], label,
                                                                                   c[0], c[1])
                    if key in ('PV', 'PVLOWMQ'):
                        line += ' (from the printed AF), %d within the printed AF\'s rounding' % c[2]
                    print(line)
            if s['ties']:
                print('  %d exact ties (the exact p-value ends in a 5 just past the printed digits, rounded apart)'
                      % s['ties'])
            for b in s['bad']:
                print('  differs: ' + b)


# --- repeats ------------------------------------------------------------------

def period(s):
    for d in range(1, len(s) // 2 + 1):
        if len(s) % d == 0 and s == s[:d] * (len(s) // d):
            return d
    return len(s)


def copies(seq, unit):
    n = 0
    while seq.startswith(unit, n * len(unit)):
        n += 1
    return n


def expected_repeat(r, seq):
    """(unit, ref count, alt count) for an indel record whose alleles (after
    the shared first base) start a tandem repeat of the reference, else None:
    the unit is the shortest period of the longer allele's bases after the
    first; each count is the number of whole units that start the allele's
    bases after the first followed by the reference after REF."""
    alt = r.alts[0]
    if len(r.alts) != 1 or len(alt) == len(r.ref) or not alt:
        return None
    rb, ab = r.ref[1:], alt[1:]
    s = rb if len(rb) > len(ab) else ab
    unit = s[:period(s)]
    if not unit:
        return None
    tail = seq[r.pos - 1 + len(r.ref):]
    rc, ac = copies(rb + tail, unit), copies(ab + tail, unit)
    if not rb.startswith(unit * (len(rb) // len(unit))) or not rc or not ac:
        return None
    return unit, rc, ac


def check_repeats(vcf, ref):
    seqs = read_fasta(ref)
    _, records = read_vcf(vcf)
    counts = {'snv/mnv': [0, 0], 'indel with repeat': [0, 0], 'indel without repeat': [0, 0]}
    bad = []
    for r in records:
        got = None
        if 'RU' in r.info or 'RPA' in r.info or 'STR' in r.info:
            rpa = r.info.get('RPA') or ''
            got = (r.info.get('RU'), tuple(int(x) for x in rpa.split(',')) if rpa else (), 'STR' in r.info)
        if len(r.alts) == 1 and len(r.alts[0]) == len(r.ref):
            want, kind = None, 'snv/mnv'
        else:
            e = expected_repeat(r, seqs[r.chrom])
            want = (e[0], (e[1], e[2]), True) if e else None
            kind = 'indel with repeat' if e else 'indel without repeat'
        counts[kind][0] += 1
        if got == want:
            counts[kind][1] += 1
        elif len(bad) < 10:
            bad.append('%s:%d %s>%s ours %s, counter %s' % (r.chrom, r.pos, r.ref, ','.join(r.alts), got, want))
    for kind, (n, agree) in counts.items():
        print('RU/RPA/STR, %s: %d records, %d agree with the repeat counter' % (kind, n, agree))
    for b in bad:
        print('  differs: ' + b)


def check_str_filter(vcf):
    """str_contraction on exactly the records whose RU is longer than one
    base and whose RPA drops by one unit from REF to ALT."""
    _, records = read_vcf(vcf)
    flagged, expected, agree = 0, 0, 0
    for r in records:
        rpa = [int(x) for x in (r.info.get('RPA') or '').split(',') if x]
        want = len(r.info.get('RU') or '') > 1 and len(rpa) == 2 and rpa[0] - rpa[1] == 1
        got = 'str_contraction' in r.filters
        flagged += got
        expected += want
        agree += got == want
    print('str_contraction: %d records flagged, %d with RU longer than one base and RPA dropping by one; '
          '%d of %d records agree' % (flagged, expected, agree, len(records)))


# --- syn ----------------------------------------------------------------------

FOUR_DECIMALS = re.compile(r'^\d+\.\d{4}$')
TWO_DECIMALS = re.compile(r'^\d+\.\d{2}$')
P_KEYS = ('PV', 'PV2', 'PVLOWMQ', 'PVLOWMQ2')


def check_syn(work):
    runs = {n: read_vcf('%s/%s.vcf.gz' % (work, n))[1] for n in
            ('l0', 'l1', 'l2', 'l3', 'l4', 'given1', 'given3', 'given4')}

    def say(ok, text):
        print('%s %s' % ('ok  ' if ok else 'FAIL', text))

    for n in ('l0', 'l1'):
        rs = runs[n]
        good = sum(1 for r in rs if all(FOUR_DECIMALS.match(r.info.get(k) or '') for k in ('PV', 'PV2')))
        lowmq = sum(1 for r in rs if 'PVLOWMQ' in r.info or 'PVLOWMQ2' in r.info)
        say(good == len(rs) and not lowmq, 'level %s: %d records, %d with PV and PV2 of four decimals, %d with '
            'PVLOWMQ/PVLOWMQ2' % (n[1], len(rs), good, lowmq))
    for n in ('l2', 'l3'):
        rs = runs[n]
        passed = sum(1 for r in rs if r.filters == ['PASS'])
        say(passed == len(rs), 'level %s: %d records, %d PASS' % (n[1], len(rs), passed))
    rs = runs['l2']
    say(not any(k in r.info for r in rs for k in P_KEYS), 'level 2: no p-value (%d records)' % len(rs))
    for n in ('l3', 'l4', 'given3', 'given4'):
        rs = runs[n]
        good = sum(1 for r in rs if all(TWO_DECIMALS.match(r.info.get(k) or '') for k in P_KEYS))
        say(good == len(rs), '%s: %d records, %d with the four p-values of two decimals' % (n, len(rs), good))
    l1 = set(r.key() for r in runs['l1'])
    for n in ('l2', 'l3'):
        keys = set(r.key() for r in runs[n])
        say(keys <= l1, '%s records all among level 1\'s: %d of %d (level 1: %d)' % (n, len(keys & l1), len(keys),
                                                                                 len(l1)))
    l3, l4 = [r.key() for r in runs['l3']], [r.key() for r in runs['l4']]
    say(l3 == l4, 'level 4 keeps the records of level 3: %d and %d records' % (len(l3), len(l4)))
    rs = runs['l4']
    most = max((len(r.filters) for r in rs), default=0)
    tally = {}
    for r in rs:
        tally[';'.join(r.filters)] = tally.get(';'.join(r.filters), 0) + 1
    say(most <= 1, 'level 4: at most %d filter per record; %s' % (
        most, ', '.join('%s %d' % (f, c) for f, c in sorted(tally.items(), key=lambda x: -x[1]))))
    given = [r.key() for r in runs['given1']]
    for n in ('given3', 'given4'):
        keys = [r.key() for r in runs[n]]
        failed = sum(1 for r in runs[n] if r.filters != ['PASS'])
        say(keys == given, 'given mode, level %s keeps every record of level 1: %d of %d (%d not PASS)'
            % (n[-1], len(set(keys) & set(given)), len(given), failed))


CHECKS = {
    'values': lambda args: check_values(args),
    'keys': lambda args: check_keys(*args),
    'ad': lambda args: check_ad(*args),
    'ad-selected': lambda args: check_ad_selected(*args),
    'pvalues': lambda args: check_pvalues(args),
    'repeats': lambda args: check_repeats(*args),
    'str-filter': lambda args: check_str_filter(*args),
    'syn': lambda args: check_syn(*args),
}

if __name__ == '__main__':
    if len(sys.argv) < 2 or sys.argv[1] not in CHECKS:
        sys.exit('usage: ondrisk_annotations.py %s ...' % '|'.join(CHECKS))
    CHECKS[sys.argv[1]](sys.argv[2:])
