#!/bin/sh
# The simulated tumour-normal pair of the detector's run tests, made in DIR:
# DIR/ref.fa (the example reference, with its .fai and bwa index) and DIR/set
# (scripts/simulate-tn.sh with seed 11, the normal at 10x, the tumour at 24x).
#   tests/algo/sv/make-sim-pair.sh DIR
# inputs: data/ref.fa scripts/simulate-tn.sh scripts/simulate-tn.py
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
dir=$1
cp "$root/data/ref.fa" "$dir/ref.fa"
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
"$root/scripts/simulate-tn.sh" "$dir/ref.fa" "$dir/set" 11 10 24
