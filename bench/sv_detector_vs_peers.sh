#!/bin/bash
# Times the structural-variant detector ("_SVCall" of the test driver:
# evidence collection and detection in one run) against two peers on a
# simulated tumour-normal pair, and scores every call set against the truth
# with scripts/score-sv.py (somatic events per type and size bin, breakend
# calls by bracket form, and the events with an end in a repeat: reads of
# the tumour within 50 bases of mean mapping quality below 5).
#
#   bench/sv_detector_vs_peers.sh BUILD_DIR [REF.fa] [THREADS] [SET_DIR]
#
# REF defaults to the 5.7 Mb reference of the bacterial benchmark set
# (bench/inputs.sh, made on first use); the
# pair (30x normal, 60x tumour, ten events of each type) is simulated once
# into SET_DIR (default /tmp/sv-bench), with its own copy of REF.
#
# Peers (scripts/install-deps.sh installs them):
#   delly call -g ref.fa -o t.bcf tumor.bam normal.bam, then
#   delly filter -f somatic -s samples.tsv (TUMOR tumor, NORMAL control);
#   lumpyexpress -B tumor.bam,normal.bam, keeping calls whose NORMAL SU is 0.
# Ours runs in syn mode and outside it with --sv_type DEL,INV,DUP, each without
# and with realignment by bwa mem (scripts/sv-map-bwa.sh); then in its default
# mode (breakends confirmed by read-pair clustering, --pairend_mode 1) next
# to its record mode (--pairend_mode 0: translocations as breakend pairs,
# insertions as <INS>), each also with the signed distance
# term of the insertion score (--pair_distance_signed), scored over every
# type with the germline events that come out PASS counted.
# Each run is timed with /usr/bin/time: wall clock, CPU, peak memory.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
build=$1
ref=${2:-}
threads=${3:-$(at_most 2)}
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/inputs.sh"
[ -n "$ref" ] || ref=$(bench_input bacterial)/ref.fa
set_dir=${4:-/tmp/sv-bench}
. "$here/bench/sv_set.sh"
sv_set "$set_dir" "$ref"
ref=$set_dir/ref.fa
# SV_BENCH_WORK=DIR keeps the call sets there.
sv_work "${SV_BENCH_WORK:-}"
score() {  # label calls
  echo "== $1"
  python3 "$here/scripts/score-sv.py" --forms --repeat-bam "$set_dir/tumor.bam" "$set_dir/truth.vcf.gz" "$2"
}

ours=("$build/tests/driver_test" -t "$threads" -r "$ref" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam"
      --algo _SVCall --tumor_sample TUMOR --normal_sample NORMAL)
t ours_syn "${ours[@]}" --syn_mode 1 "$tmp/syn.vcf.gz"
t ours_del_inv_dup "${ours[@]}" --sv_type DEL,INV,DUP "$tmp/ours.vcf.gz"
# The same two with the leftover candidates realigned by bwa mem.
map=(--sv_map_cmd "$here/scripts/sv-map-bwa.sh")
t ours_syn_map "${ours[@]}" --syn_mode 1 "${map[@]}" "$tmp/syn_map.vcf.gz"
t ours_del_inv_dup_map "${ours[@]}" --sv_type DEL,INV,DUP "${map[@]}" "$tmp/ours_map.vcf.gz"

# Default mode (read-pair clustering) and record mode, each with both forms
# of the insertion score's distance term.
t ours_default "${ours[@]}" "$tmp/default.vcf.gz"
t ours_record "${ours[@]}" --pairend_mode 0 "$tmp/record.vcf.gz"
t ours_default_signed "${ours[@]}" --pair_distance_signed "$tmp/default_signed.vcf.gz"
t ours_record_signed "${ours[@]}" --pairend_mode 0 --pair_distance_signed "$tmp/record_signed.vcf.gz"

sv_peers "$set_dir" "$ref" "$threads"

printf 'run\twall_s\tuser_s\tsys_s\tpeak_KB\n'
cat "$tmp/times"
awk -F'\t' '{w[$1]=$2; c[$1]=$3+$4; m[$1]=$5} END {
  dw = w["delly_call"] + w["delly_filter"]; dc = c["delly_call"] + c["delly_filter"];
  dm = m["delly_call"] > m["delly_filter"] ? m["delly_call"] : m["delly_filter"];
  for (r in w) if (r ~ /^ours/) {
    printf "%s / delly: wall %.2f, CPU %.2f, peak memory %.2f; / lumpyexpress: wall %.2f, CPU %.2f, peak memory %.2f\n",
      r, w[r] / dw, c[r] / dc, m[r] / dm, w[r] / w["lumpyexpress"], c[r] / c["lumpyexpress"], m[r] / m["lumpyexpress"]
  }
}' "$tmp/times"
score "ours (syn mode)" "$tmp/syn.vcf.gz"
score "ours (--sv_type DEL,INV,DUP)" "$tmp/ours.vcf.gz"
score "ours (syn mode, bwa mem realignment)" "$tmp/syn_map.vcf.gz"
score "ours (--sv_type DEL,INV,DUP, bwa mem realignment)" "$tmp/ours_map.vcf.gz"
score "ours (record mode, --pairend_mode 0)" "$tmp/record.vcf.gz"
score "delly (somatic filter)" "$tmp/delly.bcf"
score "lumpyexpress (NORMAL SU 0)" "$tmp/lumpy.vcf"
# Every type, and the PASS calls that match a germline event (an event the
# normal carries as well): true PASS calls against all events minus those
# against the somatic ones.
score_all() {  # label calls
  echo "== $1"
  python3 "$here/scripts/score-sv.py" "$set_dir/truth.vcf.gz" "$2"
  local all somatic
  all=$(python3 "$here/scripts/score-sv.py" --pass-only --all-truth "$set_dir/truth.vcf.gz" "$2" |
        awk -F'\t' '$2 == "all" {n += $7} END {print n + 0}')
  somatic=$(python3 "$here/scripts/score-sv.py" --pass-only "$set_dir/truth.vcf.gz" "$2" |
            awk -F'\t' '$2 == "all" {n += $7} END {print n + 0}')
  echo "germline events called PASS: $((all - somatic))"
}
score_all "ours (default: read-pair clustering)" "$tmp/default.vcf.gz"
score_all "ours (--pairend_mode 0: record mode)" "$tmp/record.vcf.gz"
score_all "ours (default, signed insertion distance term)" "$tmp/default_signed.vcf.gz"
score_all "ours (--pairend_mode 0, signed insertion distance term)" "$tmp/record_signed.vcf.gz"
score_all "delly (somatic filter)" "$tmp/delly.bcf"
score_all "lumpyexpress (NORMAL SU 0)" "$tmp/lumpy.vcf"
