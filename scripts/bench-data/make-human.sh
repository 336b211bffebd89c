#!/usr/bin/env bash
# Makes the human benchmark set in OUTDIR: 5 Mb of human chromosome 20
# (GRCh37 20:40,000,001-45,000,000, one contig "chr20_40M", no N), a
# simulated diploid sample "human1" at 30x (2x150, two lanes, PCR and optical
# duplicates, slippage in tandem repeats, the after-GG miscall, lane 2
# miscalibrated) aligned with bwa mem, its truth (6,249 records: 5,375 SNP
# and 874 indel records, 437 of them in short tandem repeats) and confident
# regions. Human sequence brings what the bacterial set lacks: short and
# variable tandem repeats, Alu and L1 copies, low mapping quality, GC swings.
# About 3 minutes on 4 cores.
#
# Usage: scripts/bench-data/make-human.sh OUTDIR
#        scripts/bench-data/make-human.sh --packages
# --packages prints the Debian packages it needs (run `apt-get update` once
# first: the chromosome comes from the package vt-examples). What the set
# holds, the steps and the environment: scripts/bench-data/make-set.sh.
# bench/inputs.sh (`bench_input human`) runs it on first use.
set -euo pipefail

set_name=human
deb_pkg=vt-examples
deb_ver=0.57721+ds-3
src_path=usr/share/doc/vt/examples/ref/20.fa.gz
src_sha=83c80b3fb23822ff0a66f26306e46f5db3c83d48fcff68bcddc353a3d8ef581b
ref_sha=2d5bfd86cc4cfa8928a8aeba5ad4ab8123e64ef1d6cfb75ca84bd1b39a05ef29
seed=29
sample=human1
library=human1-lib1
instrument=SIMSEQ2:7:HHUMANXX
coverage=30
chunks=4          # art_illumina chunks per lane (each has its own seed)

# Bases 40,000,001 to 45,000,000 of the chromosome, as one contig.
extract_ref() {
  python3 - "$1" "$2" <<'PY'
import gzip, sys
seq = []
with gzip.open(sys.argv[1], "rt") as f:
    for line in f:
        if not line.startswith(">"):
            seq.append(line.strip())
s = "".join(seq)[40000000:45000000].upper()
with open(sys.argv[2], "w") as out:
    out.write(">chr20_40M GRCh37 chromosome 20:40000001-45000000\n")
    for i in range(0, len(s), 70):
        out.write(s[i:i + 70] + "\n")
PY
}

expected_sums() {
  cat <<'SUMS'
2d5bfd86cc4cfa8928a8aeba5ad4ab8123e64ef1d6cfb75ca84bd1b39a05ef29  ref.fa
5a3fc589b1c32f14d67ea721cc0d0c9d74fc41bfc511749f9ed6793f2a5b081e  ref.fa.fai
6e1de493f5e9a43931fbe967ccc11bec56f90e0e3b7967295b51c019be81e6f7  sample.bam
2d4ac9f67df97d48a9a8e5e3d5cc9679dc1845dc589e17c0464b9c47849426ce  sample.bam.bai
9424b8b32e83eec5d40d31978da76864cfcbc124dd337a88beb6839553193691  truth.vcf.gz
386e4a15faa49dac8f49a6850fbe7d6163a71799e3a9b29758116e3ce46714fc  truth.vcf.gz.tbi
e7f62ad29efc20fb0f2b3d2bd8c3e32563d755cfafbfa1b83454e6574f5c63c9  confident.bed
c666f04b66361a63e767aa4e1d41da7c9ae85478935a730c433e225303b1f124  dups.tsv
1443c78efcde25f4da51799ce25f4f9ccdd86774d48fd05bdd699974d1992bcb  sim-summary.txt
SUMS
}

. "$(dirname "$0")/make-set.sh"
