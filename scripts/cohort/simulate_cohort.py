#!/usr/bin/env python3
"""Simulates a cohort of diploid samples on one reference with the data set's
own simulator (data/simulate.py): one pool of truth variants is drawn, every
other variant is shared by all samples (each with its own genotype), the rest
are private to one sample. Each sample then gets its own fragments and reads
(its own seed), as the shipped sample was made.

Usage: simulate_cohort.py REF.fa OUTDIR SEED NAME...
Writes OUTDIR/NAME.truth.vcf, NAME.L{1,2}_R{1,2}.fq, NAME.readgroups.tsv and
the rest of the simulator's outputs for every NAME.
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data"))
import simulate  # noqa: E402


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    ref, out, seed, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    contigs = simulate.read_fasta(ref)
    pool, confident = simulate.simulate_variants(random.Random(seed), contigs, 1.0 / 600, 300)
    rng = random.Random(seed + 17)
    per_sample = [[] for _ in names]
    for i, v in enumerate(pool):
        if i % 2 == 0:
            owners = range(len(names))
        else:
            owners = [rng.randrange(len(names))]
        for k in owners:
            gt = v.gt
            if k != 0 and len(v.alts) == 1:
                gt = rng.choice([(0, 1), (1, 0), (1, 1)])
            per_sample[k].append(simulate.Var(v.contig, v.pos, v.ref, v.alts, gt, v.kind, v.tags))
    real_main = simulate.main
    for k, name in enumerate(names):
        simulate.simulate_variants = lambda _rng, _c, _r, _m, vs=per_sample[k]: (vs, confident)
        sys.argv = ["simulate.py", "--ref", ref, "--out", out, "--name", name, "--library", name + "-lib1",
                    "--seed", str(seed * 10 + k), "--coverage", "30", "--instrument", "SIMSEQ1:17:HCOHORT%d" % k,
                    "--chunks-per-lane", "1"]
        real_main()


if __name__ == "__main__":
    main()
