#!/usr/bin/env python3
"""Variant design and genomes of scripts/simulate-tumor-normal.sh.

Writes, from a reference and a seed, the germline and somatic variant sets,
the resource VCFs, and one FASTA per simulated genome with the list
genomes.txt (name, fasta, depth, art seed) that the shell script simulates.
"""
import argparse
import os
import random

BINS = [0.05, 0.1, 0.2, 0.4, 0.5]
SLOT = 350          # germline on even slots, somatic on odd ones: 175 apart
KMER = 31


def read_fasta(path):
    names, seqs, cur = [], {}, []
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('>'):
                if names:
                    seqs[names[-1]] = ''.join(cur).upper()
                names.append(line[1:].split()[0])
                cur = []
            else:
                cur.append(line)
    if names:
        seqs[names[-1]] = ''.join(cur).upper()
    return names, seqs


def unique_context(seq, pos, counts):
    """True when every k-mer within 75 bases of pos occurs once in the reference."""
    lo, hi = max(0, pos - 75), min(len(seq) - KMER, pos + 75)
    if hi <= lo:
        return False
    for i in range(lo, hi, 5):
        k = seq[i:i + KMER]
        if 'N' in k or counts.get(k, 0) > 1:
            return False
    return True


def other_base(rng, b):
    return rng.choice([x for x in 'ACGT' if x != b])


def make_variant(rng, seq, pos, kind, maxlen):
    """(pos, ref, alt) 0-based, left-anchored for indels."""
    if kind == 'snv':
        return (pos, seq[pos], other_base(rng, seq[pos]))
    n = rng.randint(1, maxlen)
    if kind == 'del':
        return (pos, seq[pos:pos + n + 1], seq[pos])
    if rng.random() < 0.5:   # a tandem duplication of the following bases
        ins = seq[pos + 1:pos + 1 + n]
    else:
        ins = ''.join(rng.choice('ACGT') for _ in range(n))
    return (pos, seq[pos], seq[pos] + ins)


def apply(seq, variants):
    out, last = [], 0
    for pos, ref, alt in sorted(variants):
        out.append(seq[last:pos])
        out.append(alt)
        last = pos + len(ref)
    out.append(seq[last:])
    return ''.join(out)


def write_fasta(path, names, seqs):
    with open(path, 'w') as f:
        for n in names:
            f.write('>%s\n' % n)
            s = seqs[n]
            for i in range(0, len(s), 70):
                f.write(s[i:i + 70] + '\n')


def vcf_header(f, names, seqs, infos, samples=()):
    f.write('##fileformat=VCFv4.2\n')
    for n in names:
        f.write('##contig=<ID=%s,length=%d>\n' % (n, len(seqs[n])))
    for i in infos:
        f.write(i + '\n')
    cols = '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO'
    if samples:
        cols += '\tFORMAT\t' + '\t'.join(samples)
    f.write(cols + '\n')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('mode')
    ap.add_argument('--ref', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--seed', type=int, default=11)
    ap.add_argument('--tumor-depth', type=float, default=60)
    ap.add_argument('--normal-depth', type=float, default=30)
    ap.add_argument('--contamination', type=float, default=-1)
    ap.add_argument('--depth', type=float, default=30)
    ap.add_argument('--tumor-contaminant', type=float, default=0)
    ap.add_argument('--somatic-share', type=float, default=1)
    ap.add_argument('--rate', type=float, default=0)
    ap.add_argument('files', nargs='*')
    a = ap.parse_intermixed_args()
    if a.mode == 'contam':
        return contamination(a)
    if a.mode == 'gg':
        return gg_errors(a)
    rng = random.Random(a.seed)
    names, seqs = read_fasta(a.ref)
    counts = {}
    for n in names:
        s = seqs[n]
        for i in range(len(s) - KMER + 1):
            k = s[i:i + KMER]
            counts[k] = counts.get(k, 0) + 1

    germline = []   # (contig, pos, ref, alt, gt)
    somatic = []    # (contig, pos, ref, alt, af)
    nsom = 0
    for n in names:
        s = seqs[n]
        for slot in range(1, len(s) // SLOT - 1):
            pos = slot * SLOT + rng.randint(-20, 20)
            if pos < 200 or pos + 200 > len(s) or not unique_context(s, pos, counts):
                continue
            if slot % 2 == 0:
                kind = rng.choice(['snv'] * 8 + ['del', 'ins'])
                gt = rng.choice(['0|1', '1|0', '1|1'])
                germline.append((n,) + make_variant(rng, s, pos, kind, 3) + (gt,))
            elif a.somatic_share >= 1 or rng.random() < a.somatic_share:
                af = BINS[nsom % len(BINS)]
                kind = ['snv', 'snv', 'snv', 'del' if (nsom // 5) % 2 else 'ins'][(nsom // 5) % 4]
                somatic.append((n,) + make_variant(rng, s, pos, kind, 10) + (af,))
                nsom += 1

    def haplotype(index, extra=()):
        out = {}
        for n in names:
            vs = [(p, r, al) for (c, p, r, al, gt) in germline if c == n and gt.split('|')[index] == '1']
            vs += [(p, r, al) for (c, p, r, al) in extra if c == n]
            out[n] = apply(seqs[n], vs)
        return out

    genomes = []   # (name, fasta, depth, seed)
    for i, hap in enumerate(['normal_h1', 'normal_h2']):
        write_fasta(os.path.join(a.work, hap + '.fa'), names, haplotype(i))
        genomes.append((hap, hap + '.fa', a.normal_depth / 2, a.seed * 100 + i + 1))
    # With a contaminant, its share of the tumour reads comes out of every
    # tumour genome alike, so a somatic allele of fraction f shows f * (1 - c).
    own = 1.0 - a.tumor_contaminant
    write_fasta(os.path.join(a.work, 'tumor_h2.fa'), names, haplotype(1))
    genomes.append(('tumor_h2', 'tumor_h2.fa', own * a.tumor_depth / 2, a.seed * 100 + 3))
    previous = 0.0
    for j, b in enumerate(BINS):
        layer = [(c, p, r, al) for (c, p, r, al, af) in somatic if af >= b]
        name = 'tumor_l%d' % j
        write_fasta(os.path.join(a.work, name + '.fa'), names, haplotype(0, layer))
        genomes.append((name, name + '.fa', own * a.tumor_depth * (b - previous), a.seed * 100 + 10 + j))
        previous = b
    if a.tumor_contaminant > 0:
        contaminant_genomes(a, rng, names, seqs, germline, genomes)
    with open(os.path.join(a.work, 'genomes.txt'), 'w') as f:
        for g in genomes:
            f.write('%s\t%s\t%g\t%d\n' % g)

    key = lambda v: (names.index(v[0]), v[1])
    germline.sort(key=key)
    somatic.sort(key=key)
    with open(os.path.join(a.out, 'germline.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'],
                   ['NORMAL', 'TUMOR'])
        for c, p, r, al, gt in germline:
            f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\t%s\n' % (c, p + 1, r, al, gt, gt))
    with open(os.path.join(a.out, 'somatic.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##INFO=<ID=AF,Number=A,Type=Float,Description="Designed tumour allele fraction">'])
        for c, p, r, al, af in somatic:
            f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%g\n' % (c, p + 1, r, al, af))
    with open(os.path.join(a.out, 'dbsnp.vcf'), 'w') as f:
        vcf_header(f, names, seqs, [])
        for i, (c, p, r, al, gt) in enumerate(germline):
            f.write('%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n' % (c, p + 1, 1000 + i, r, al))
    with open(os.path.join(a.out, 'cosmic.vcf'), 'w') as f:
        vcf_header(f, names, seqs, [])
        for i, (c, p, r, al, af) in enumerate(somatic):
            if i % 3 == 0:
                f.write('%s\t%d\tCOSM%d\t%s\t%s\t.\t.\t.\n' % (c, p + 1, 5000 + i, r, al))
    pon = [(c, p, r, al) for i, (c, p, r, al, af) in enumerate(somatic) if i % 5 == 0]
    pon += [(c, p, r, al) for i, (c, p, r, al, gt) in enumerate(germline) if i % 4 == 0]
    with open(os.path.join(a.out, 'pon.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count in normals">'])
        for c, p, r, al in sorted(pon, key=key):
            f.write('%s\t%d\t.\t%s\t%s\t.\t.\tAC=2\n' % (c, p + 1, r, al))
    with open(os.path.join(a.out, 'af.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">'])
        rows = [(c, p, r, al, 0.5 if gt == '1|1' else 0.25) for c, p, r, al, gt in germline]
        for c, p, r, al, af in somatic[::7]:   # decoys: somatic sites given a small population frequency
            rows.append((c, p, r, al, 0.001))
        for c, p, r, al, af in sorted(rows, key=key):
            f.write('%s\t%d\t.\t%s\t%s\t.\t.\tAF=%g\n' % (c, p + 1, r, al, af))


POP_ALT = 0.3      # population frequency of every simulated alternate allele


def contaminant_genomes(a, rng, names, seqs, germline, genomes):
    """Another individual whose reads make a_tumor_contaminant of the tumour:
    at the patient's germline SNVs each of its alleles is the alternate one
    with the population frequency; between the slots it carries SNVs of its
    own (contaminant.vcf, the alleles a tumour caller must not call). Writes
    pop.vcf (population frequencies at every such SNV) and gt.vcf (the
    patient's phased genotypes there, 0|0 at the contaminant's own sites)."""
    sites = []   # (contig, pos, ref, alt, patient gt, contaminant alleles)
    for c, p, r, al, gt in germline:
        if len(r) == 1 and len(al) == 1:
            sites.append((c, p, r, al, gt, [1 if rng.random() < POP_ALT else 0 for _ in range(2)]))
    for n in names:
        s = seqs[n]
        for slot in range(1, len(s) // SLOT - 1):
            pos = slot * SLOT + SLOT // 2 + rng.randint(-20, 20)
            if rng.random() >= 0.4 or s[pos] not in 'ACGT':
                continue
            gb = rng.choice([[0, 1], [1, 0], [1, 1]])
            sites.append((n, pos, s[pos], other_base(rng, s[pos]), '0|0', gb))
    key = lambda v: (names.index(v[0]), v[1])
    sites.sort(key=key)
    for h in range(2):
        hap = {}
        for n in names:
            hap[n] = apply(seqs[n], [(p, r, al) for (c, p, r, al, gt, gb) in sites if c == n and gb[h] == 1])
        name = 'contaminant_h%d' % (h + 1)
        write_fasta(os.path.join(a.work, name + '.fa'), names, hap)
        genomes.append((name, name + '.fa', a.tumor_depth * a.tumor_contaminant / 2, a.seed * 100 + 30 + h))
    with open(os.path.join(a.out, 'contaminant.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'], ['CONTAMINANT'])
        for c, p, r, al, gt, gb in sites:
            if gt == '0|0':
                f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d|%d\n' % (c, p + 1, r, al, gb[0], gb[1]))
    with open(os.path.join(a.out, 'pop.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##INFO=<ID=CEU,Number=1,Type=String,Description="Population allele frequencies">'])
        for c, p, r, al, gt, gb in sites:
            f.write('%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%.4f,%s=%.4f}\n' % (c, p + 1, r, al, r, 1 - POP_ALT, al, POP_ALT))
    with open(os.path.join(a.out, 'gt.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'], ['NORMAL'])
        for c, p, r, al, gt, gb in sites:
            f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' % (c, p + 1, r, al, gt))


def gg_errors(a):
    """A systematic sequencer miscall: the base read right after GG is read
    as T (G where it is a T) with probability a.rate, whatever its quality.
    Rewrites each FASTQ given in place, the draws seeded by a.seed."""
    rng = random.Random(a.seed)
    count = 0
    for path in a.files:
        tmp = path + '.gg'
        with open(path) as fin, open(tmp, 'w') as fout:
            for i, line in enumerate(fin):
                if i % 4 == 1:
                    b = list(line)
                    j = line.find('GG')
                    while 0 <= j < len(line) - 3:   # the newline is not a base
                        if rng.random() < a.rate:
                            b[j + 2] = 'G' if line[j + 2] == 'T' else 'T'
                            count += 1
                        j = line.find('GG', j + 1)
                    line = ''.join(b)
                fout.write(line)
        os.replace(tmp, path)
    print('context_errors_after_GG\t%d' % count)


def contamination(a):
    """Two individuals A and B drawn from per-site population frequencies;
    A's reads mixed with a fraction of B's. Writes pop.vcf (INFO
    "CEU={REF=f,ALT=g}"), gt.vcf (A's genotypes) and the four haplotypes."""
    rng = random.Random(a.seed)
    names, seqs = read_fasta(a.ref)
    sites = []   # (contig, pos, ref, alt, alt frequency, A genotype, B genotype)
    for n in names:
        s = seqs[n]
        for pos in range(300, len(s) - 300, 150):
            pos += rng.randint(-30, 30)
            if s[pos] not in 'ACGT':
                continue
            # Mostly the alternate allele is the minor one: those sites serve.
            f = rng.uniform(0.05, 0.5) if rng.random() < 0.8 else rng.uniform(0.5, 0.95)
            ga = [1 if rng.random() < f else 0 for _ in range(2)]
            gb = [1 if rng.random() < f else 0 for _ in range(2)]
            sites.append((n, pos, s[pos], other_base(rng, s[pos]), f, ga, gb))
    genomes = []
    for who, col in (('A', 5), ('B', 6)):
        share = (1 - a.contamination) if who == 'A' else a.contamination
        for h in range(2):
            hap = {}
            for n in names:
                vs = [(p, r, al) for (c, p, r, al, f, ga, gb) in sites
                      if c == n and (ga if who == 'A' else gb)[h] == 1]
                hap[n] = apply(seqs[n], vs)
            name = 'mix_%s%d' % (who, h + 1)
            write_fasta(os.path.join(a.work, name + '.fa'), names, hap)
            if a.depth * share / 2 > 0:
                genomes.append((name, name + '.fa', a.depth * share / 2, a.seed * 100 + 20 + len(genomes)))
    with open(os.path.join(a.work, 'genomes.txt'), 'w') as f:
        for g in genomes:
            f.write('%s\t%s\t%g\t%d\n' % g)
    with open(os.path.join(a.out, 'pop.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##INFO=<ID=CEU,Number=1,Type=String,Description="Population allele frequencies">'])
        for c, p, r, al, fr, ga, gb in sites:
            f.write('%s\t%d\t.\t%s\t%s\t.\t.\tAC=1;CEU={%s=%.4f,%s=%.4f}\n' % (c, p + 1, r, al, r, 1 - fr, al, fr))
    with open(os.path.join(a.out, 'gt.vcf'), 'w') as f:
        vcf_header(f, names, seqs, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'], ['A'])
        for c, p, r, al, fr, ga, gb in sites:
            f.write('%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d/%d\n' % (c, p + 1, r, al, min(ga), max(ga)))


if __name__ == '__main__':
    main()
