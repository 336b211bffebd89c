#!/usr/bin/env python3
"""Coverage files from `samtools depth -a` and their window means.

coverage_oracle.py write PREFIX < depth.tsv   writes PREFIX_<contig>.bpu
coverage_oracle.py mean PREFIX SEED COUNT     random windows "contig a b mean"
A window [a, b) of 1-based positions; position 0 and positions past the
file count 0; the mean divides by the full window.
"""

import os
import random
import struct
import sys


def write(prefix):
    counts = {}
    for line in sys.stdin:
        contig, pos, depth = line.split("\t")
        counts.setdefault(contig, []).append((int(pos), int(depth)))
    for contig, rows in counts.items():
        rows.sort()
        with open("%s_%s.bpu" % (prefix, contig), "wb") as f:
            for pos, depth in rows:
                f.write(struct.pack("<I", depth))


def mean(prefix, seed, count):
    rng = random.Random(seed)
    files = sorted(p for p in os.listdir(os.path.dirname(prefix) or ".") if p.endswith(".bpu"))
    for _ in range(count):
        name = rng.choice(files)
        contig = name[len(os.path.basename(prefix)) + 1:-4]
        data = open(os.path.join(os.path.dirname(prefix), name), "rb").read()
        n = len(data) // 4
        vals = struct.unpack("<%dI" % n, data)
        a = rng.choice([0, 1, rng.randint(0, n + 10), n - 5, n, n + 1])
        b = a + rng.choice([1, 10, 200, 5000])
        total = sum(vals[p - 1] for p in range(max(a, 1), min(b - 1, n) + 1))
        print("%s %d %d %.9g" % (contig, a, b, total / (b - a)))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        mean(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
