#!/bin/bash
# What the files a run names after its outputs while it works cost (the
# parts of shards, a sort's chunks), where they go: beside the file of the
# output, or in the scratch folder for a stream. One run each, on the
# example data, with its wall time and peak memory:
#
#   parts_file     ReadWriter at --traverse_param 500/50 with every shard's
#                  part spilled to a file (some 460 files) beside the BAM
#   parts_stream   the same BAM to /dev/stdout, its parts in the scratch
#                  folder
#   sort_file      LocusCollector, its chunks beside its output
#   sort_stream    LocusCollector to /dev/fd/3, its chunks in the scratch
#                  folder
#
# Usage: bench/named_temporaries.sh [DRIVER] [THREADS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$here/build/driver}
threads=${2:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/timed.sh"
run=("$driver" -t "$threads" -r "$here/data/ref.fa" -i "$here/data/sample.bam")
spilled=(env DRIVER_SHARD_PART_MEMORY=0 "${run[@]}" --traverse_param 500/50)

timed parts_file "${spilled[@]}" --algo ReadWriter "$work/r.bam"
timed parts_stream sh -c 'exec "$@" > "$0"' "$work/s.bam" "${spilled[@]}" --algo ReadWriter /dev/stdout
timed sort_file "${run[@]}" --algo LocusCollector --fun score_info "$work/score.txt"
timed sort_stream sh -c 'exec "$@" 3> "$0"' "$work/score3.txt" "${run[@]}" --algo LocusCollector --fun score_info /dev/fd/3
