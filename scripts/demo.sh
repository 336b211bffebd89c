#!/usr/bin/env bash
# Installs what is missing, builds the driver and runs the main job on the
# small example data in data/. Outputs go to demo-out/. JOBS: how many
# processors the build and the runs use (default every one).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "$0: JOBS wants a positive number, got '$jobs'" >&2; exit 2 ;; esac
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target driver
mkdir -p demo-out
# Copies the example reads into a new coordinate-sorted BAM with its index.
./build/driver -t "$jobs" -r data/ref.fa -i data/sample.bam --algo ReadWriter demo-out/sample.out.bam
samtools quickcheck demo-out/sample.out.bam
samtools idxstats demo-out/sample.out.bam
# Duplicate marking in two passes: the score-info file, then the marked BAM.
./build/driver -t "$jobs" -i data/sample.bam --algo LocusCollector --fun score_info demo-out/score.txt.gz
./build/driver -t "$jobs" -i data/sample.bam --algo Dedup --score_info demo-out/score.txt.gz demo-out/sample.dedup.bam
samtools flagstat demo-out/sample.dedup.bam
# Variant calling: the Haplotyper's VCF of the example sample, read back by
# bcftools.
./build/driver -t "$jobs" -r data/ref.fa -i data/sample.bam --algo Haplotyper demo-out/sample.vcf.gz
bcftools view -H demo-out/sample.vcf.gz | wc -l
