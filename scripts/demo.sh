#!/usr/bin/env bash
# Installs what is missing, builds the driver and runs the main job on the
# small example data in data/. Outputs go to demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target driver
mkdir -p demo-out
# Copies the example reads into a new coordinate-sorted BAM with its index.
./build/driver -r data/ref.fa -i data/sample.bam --algo ReadWriter demo-out/sample.out.bam
samtools quickcheck demo-out/sample.out.bam
samtools idxstats demo-out/sample.out.bam
# Duplicate marking in two passes: the score-info file, then the marked BAM.
./build/driver -i data/sample.bam --algo LocusCollector --fun score_info demo-out/score.txt.gz
./build/driver -i data/sample.bam --algo Dedup --score_info demo-out/score.txt.gz demo-out/sample.dedup.bam
samtools flagstat demo-out/sample.dedup.bam
# Variant calling: the Haplotyper's VCF of the example sample, read back by
# bcftools.
./build/driver -t "$(nproc)" -r data/ref.fa -i data/sample.bam --algo Haplotyper demo-out/sample.vcf.gz
bcftools view -H demo-out/sample.vcf.gz | wc -l
