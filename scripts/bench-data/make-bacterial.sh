#!/usr/bin/env bash
# Makes the bacterial benchmark set in OUTDIR: the 5.7 Mb genome of
# Klebsiella pneumoniae subsp. pneumoniae MGH 78578 (chromosome CP000647.1
# and five plasmids, 6 contigs, no N), a simulated diploid sample "large1"
# at 30x (569,490 read pairs of 2x150, two lanes, PCR and optical
# duplicates) aligned with bwa mem, its truth (7,115 records: 6,121 SNP and
# 994 indel records) and confident regions. About 96 MB; some 1.5 minutes
# on 2 cores, under 1 GB of memory, 1 GB of scratch space in OUTDIR/.work.
#
# Usage: scripts/bench-data/make-bacterial.sh OUTDIR
#        scripts/bench-data/make-bacterial.sh --packages
# --packages prints the Debian packages it needs (run `apt-get update` once
# first: the genome comes from the package kleborate-examples). What the set
# holds, the steps and the environment: scripts/bench-data/make-set.sh.
# bench/inputs.sh (`bench_input bacterial`) runs it on first use.
set -euo pipefail

set_name=bacterial
deb_pkg=kleborate-examples
deb_ver=2.3.1-2
src_path=usr/share/doc/kleborate/examples/data/MGH78578.fna.xz
src_sha=0a0ebeedf5f630821e6a5007969b86aff724e219b0fbcd601ce928103ddf6c7b
ref_sha=1bfdadfcb82155aff56086b9412c071ef6feabf223f3ed68927c0d5b9f29a728
seed=11
sample=large1
library=large1-lib1
instrument=SIMSEQ1:23:HLARGEXX
coverage=30
chunks=4          # art_illumina chunks per lane (each has its own seed)

# Every contig with its header line as shipped.
extract_ref() {
  python3 - "$1" "$2" <<'PY'
import lzma, sys
out = open(sys.argv[2], "w")
seq = []
def flush():
    s = "".join(seq).upper()
    for i in range(0, len(s), 70):
        out.write(s[i:i + 70] + "\n")
with lzma.open(sys.argv[1], "rt") as f:
    for line in f:
        if line.startswith(">"):
            if seq:
                flush()
            seq = []
            out.write(line)
        else:
            seq.append(line.strip())
flush()
out.close()
PY
}

expected_sums() {
  cat <<'SUMS'
1bfdadfcb82155aff56086b9412c071ef6feabf223f3ed68927c0d5b9f29a728  ref.fa
5535d0499c4b402af85541f067babb451fc87c9fe71739cb4eec57daa6f137d0  ref.fa.fai
8caf2e0a4831f1e40e19fe4f7e5e1f1ac4a836f2902d360fb30455326f1eb63f  sample.bam
5ab567c5063b0cc936e90e55a5a1a2eda171fb00f7f7d6e443d43ab5aaff1cf5  sample.bam.bai
fa234e4a77f3b88f55616972610e16b8d8484e3fc3a934fa3fddd1bff48a1dfb  truth.vcf.gz
91af796affc5a655c409b1295a38b5def6b0bc99fe78d422cb03bb005c1be96c  truth.vcf.gz.tbi
81167a8088e8c1e46ef5da14154db1729fa5c9d08e977b5639296849d11ea3d3  confident.bed
36409f8f9cf9d1c910c42f86e7dcf6d74526a46797603961c99109f99a95e087  dups.tsv
412164da3e239d7b68a3eebf04232437312cd7748ea1b769a7b5c9c78d0a3b58  sim-summary.txt
SUMS
}

. "$(dirname "$0")/make-set.sh"
