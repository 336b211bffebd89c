#!/bin/sh
# The reference of the simulated tumour-normal pairs, made in DIR: DIR/ref.fa
# (the first 80 kb of the example reference's first contig and its second
# contig, so that a simulation takes seconds) with its .fai.
#   tests/algo/somatic/make-sim-ref.sh DIR
# inputs: data/ref.fa
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
samtools faidx "$root/data/ref.fa" NC_016833.1:1-80000 NC_016823.1 | sed s/:1-80000// >"$1/ref.fa"
samtools faidx "$1/ref.fa"
