#!/usr/bin/env bash
# Open-file-limit loop, outside the test command: runs every algorithm on
# data/ (with the arguments it needs; the files some of them read, made
# first: Dedup's score file, calls, a gVCF, VarCal's recalibration,
# population frequencies, an interval list) for
# -t 1, 2 and 4, over the BAM and the CRAM input, with the shards' parts in
# files (DRIVER_SHARD_PART_MEMORY=0) and in memory, and a --temp_dir,
# stepping `ulimit -n` from 6 up to the limit at which the run completes.
# Which file a limit meets depends on the threads' timing, so the loop is
# meant to be run several times and with several copies at once (the load
# changes the timing). A run under a limit it did not complete in must end
# with status 1, its "Error: The run opened too many files at once" line
# and none of its files left in its output or temporary folders; any other
# ending is printed as a bad case:
#
#   status=S       a status other than 0 or 1 (a fault: 255, a signal)
#   hang           no end within OPEN_FILES_SECONDS (default 120)
#   words          status 1 without the refusal's line (the limits above it
#                  are not tried)
#   left           files left in the output or temporary folder
#   no-complete    no limit up to MAX let the run complete
#
#   scripts/open-file-limits.sh [ROUNDS] [COPIES] [FILTER]
#
# ROUNDS (default 1) times, COPIES (default 8) copies of the loop run at
# once, each from a case of its own on; FILTER (an extended regular
# expression) keeps the cases whose line it matches (default: all). DRIVER
# (default build/driver) is the program tried; OPEN_FILES_MAX (default 64)
# the highest limit stepped to; OPEN_FILES_TMPDIR (default /dev/shm) holds
# the scratch files. Prints the bad cases as they are met, then the sweeps
# that ended and the bad cases by algorithm and by kind (also on Ctrl-C or a
# SIGTERM to the script, which stops the loop). Exit status 1 when a case
# was bad, else 2 when the loop was stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1}
copies=${2:-8}
filter=${3:-}
driver=$(realpath "${DRIVER:-build/driver}")
max=${OPEN_FILES_MAX:-64}
seconds=${OPEN_FILES_SECONDS:-120}
data=$PWD/data

scratch_root=${OPEN_FILES_TMPDIR:-/dev/shm}
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_root/driver-open-files.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# What some algorithms read, made once without a limit.
fix=$scratch/fixtures
mkdir -p "$fix"
quiet() { "$@" >/dev/null 2>"$fix/last.err" || { cat "$fix/last.err" >&2; exit 2; }; }
quiet "$driver" -r "$data/ref.fa" -i "$data/sample.bam" --algo LocusCollector --fun score_info "$fix/score.txt.gz"
quiet "$driver" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper "$fix/calls.vcf.gz" \
  --algo Haplotyper --emit_mode gvcf "$fix/g.vcf.gz"
quiet "$driver" -r "$data/ref.fa" --algo VarCal --vcf "$fix/calls.vcf.gz" --resource "$data/truth.vcf.gz" \
  --resource_param res,known=true,training=true,truth=true,prior=15 --annotation QD --annotation MQ \
  --bad_lod_thresh 0 --tranches_file "$fix/calls.tranches" "$fix/recal.vcf.gz"
awk '{print $1 "\t" $2 "\t" $3 "\ttarget_" NR}' "$data/intervals.bed" >"$fix/targets.bed"
# Population frequencies at the known single-base sites.
zcat "$data/truth.vcf.gz" | awk 'BEGIN { OFS = "\t" }
  /^##/ { print; next }
  /^#CHROM/ { print "##INFO=<ID=CEU,Number=.,Type=String,Description=\"Allele frequencies in CEU\">"
              print $1, $2, $3, $4, $5, $6, $7, $8; next }
  length($4) == 1 && length($5) == 1 { print $1, $2, $3, $4, $5, $6, $7, "CEU={" $4 "=0.6," $5 "=0.4}" }' |
  bgzip >"$fix/pop.vcf.gz"
tabix -p vcf "$fix/pop.vcf.gz"
# The intervals as an interval list: the reads' header, then 1-based lines.
{
  samtools view -H "$data/sample.bam"
  awk '{print $1 "\t" $2 + 1 "\t" $3 "\t+\ttarget_" NR}' "$data/intervals.bed"
} >"$fix/targets.interval_list"

# One case a line: its name, whether it reads the BAM or CRAM input, and
# its words after --algo; @O stands for its output folder, @F for the
# files made above, @D for data/.
cases=$scratch/cases
cat >"$cases" <<'EOF'
Haplotyper|in|Haplotyper --bam_output @O/b.bam @O/calls.vcf.gz
Haplotyper-gvcf|in|Haplotyper --emit_mode gvcf -d @D/truth.vcf.gz @O/g.vcf.gz
Pelidrax|in|Pelidrax --bam_output @O/b.bam @O/calls.vcf.gz
Genotyper|in|Genotyper -d @D/truth.vcf.gz @O/gt.vcf.gz
TNsv|in|TNsv --tumor_sample small1 --data_tmp_output @O/d.vcf.gz --mate_tmp_output @O/m.vcf.gz @O/sv
TNhaplotyper|in|TNhaplotyper --tumor_sample small1 --cosmic @D/truth.vcf.gz @O/tnh.vcf.gz
TNhaplotyper2|in|TNhaplotyper2 --tumor_sample small1 --germline_vcf @D/truth.vcf.gz @O/tn2.vcf.gz
TNsnv|in|TNsnv --tumor_sample small1 --dbsnp @D/truth.vcf.gz --call_stats_out @O/stats.txt @O/tnsnv.vcf.gz
Ondrisk|in|Ondrisk --tumor_sample small1 --dbsnp @D/truth.vcf.gz @O/ond.vcf.gz
Metrics|in|MeanQualityByCycle @O/mq.txt --algo QualDistribution @O/qd.txt --algo GCBias --summary @O/gcs.txt @O/gc.txt --algo BaseDistributionByCycle @O/bd.txt
Stats|in|AlignmentStat @O/as.txt --algo InsertSizeMetricAlgo @O/is.txt --algo QualityYield @O/qy.txt --algo WgsMetricsAlgo @O/wgs.txt
SequenceArtifactMetricsAlgo|in|SequenceArtifactMetricsAlgo --dbsnp @D/truth.vcf.gz @O/art
HsMetricAlgo|in|HsMetricAlgo --targets_list @F/targets.interval_list --baits_list @F/targets.interval_list @O/hs.txt
CoverageMetrics|in|CoverageMetrics @O/cov
ContaminationAssessment|in|ContaminationAssessment --pop_vcf @F/pop.vcf.gz --genotype_vcf @D/truth.vcf.gz @O/ca.txt
ReadWriter-bam|in|ReadWriter @O/o.bam
ReadWriter-cram|in|ReadWriter @O/o.cram
LocusCollector|in|LocusCollector --fun score_info @O/score.txt.gz
Dedup|in|Dedup --score_info @F/score.txt.gz --metrics @O/dm.txt @O/d.bam
QualCal|in|QualCal -k @D/truth.vcf.gz @O/recal.table
Realigner|in|Realigner -k @D/truth.vcf.gz @O/re.bam
RNASplitReadsAtJunction|in|RNASplitReadsAtJunction --reassign_mapq 255:60 @O/rna.bam
CNV|in|CNV --target @F/targets.bed --create_coverage @O/cov.tsv
Python|in|Python @D/../tests/algo/python/scripts/count.py Algo @O/n.txt
VarCal|-|VarCal --vcf @F/calls.vcf.gz --resource @D/truth.vcf.gz --resource_param res,known=true,training=true,truth=true,prior=15 --annotation QD --annotation MQ --bad_lod_thresh 0 --tranches_file @O/t.tranches @O/recal.vcf.gz
ApplyVarCal|-|ApplyVarCal --vcf @F/calls.vcf.gz --recal @F/recal.vcf.gz --tranches_file @F/calls.tranches --sensitivity 99 @O/a.vcf.gz
GVCFtyper|-|GVCFtyper @O/joint.vcf.gz @F/g.vcf.gz
CollectVCMetrics|-|CollectVCMetrics --vcf @F/calls.vcf.gz --dbsnp @D/truth.vcf.gz @O/vcm
SVSolver|-|SVSolver -v @F/calls.vcf.gz @O/svs.vcf.gz
EOF
if [ -n "$filter" ]; then grep -E "$filter" "$cases" >"$cases.kept" || true; mv "$cases.kept" "$cases"; fi

# One copy's loop over every case from the first-th on (then round to
# those before it: the copies begin apart, and meet every case sooner), its
# bad cases on stdout as "BAD algo kind n=N t=T in=IN mem=M: first lines of
# its error".
loop() {
  local w=$1 first=$2 name reads words t in mem n out status args env
  while IFS='|' read -r name reads words; do
    for t in 1 2 4; do
      for in in bam cram; do
        if [ "$reads" = - ] && [ "$in" = cram ]; then continue; fi
        for mem in 0 default; do
          for ((n = 6; n <= max; n++)); do
            rm -rf "$w" && mkdir -p "$w/out" "$w/tmp" "$w/scratch"
            args=${words//@O/$w/out}; args=${args//@F/$fix}; args=${args//@D/$data}
            env=(TMPDIR="$w/scratch")
            if [ "$mem" = 0 ]; then env+=(DRIVER_SHARD_PART_MEMORY=0); fi
            local input=()
            if [ "$reads" = in ]; then input=(-i "$data/sample.$in"); fi
            # shellcheck disable=SC2086  # args is the case's words
            out=$( (ulimit -n "$n" && exec timeout "$seconds" env "${env[@]}" "$driver" -t "$t" --traverse_param 20000/1000 \
              -r "$data/ref.fa" "${input[@]}" --temp_dir "$w/tmp" --algo $args) 2>&1 >/dev/null) && status=0 || status=$?
            if [ "$status" = 0 ]; then break; fi
            # Under the lowest limits the program's libraries do not load.
            if grep -q "error while loading shared libraries" <<<"$out"; then continue; fi
            local what="n=$n t=$t in=$in mem=$mem: $(grep -m 3 -iE 'error|fault|abort|terminate' <<<"$out" | tr '\n' ' ' | cut -c1-400)"
            if [ "$status" = 124 ]; then
              echo "BAD $name hang $what"
            elif [ "$status" != 1 ]; then
              echo "BAD $name status=$status $what"
            elif ! grep -q "^Error: The run opened too many files at once" <<<"$out"; then
              # Higher limits meet the same failure where it is the case's
              # own (a fixture it cannot use): one line for them.
              echo "BAD $name words $what"
              break
            elif [ -n "$(ls -A "$w/out" "$w/tmp" | grep -v ':$' | grep -v '^$' || true)" ]; then
              echo "BAD $name left $what [$(ls -A "$w/out" "$w/tmp" | tr '\n' ' ')]"
            fi
          done
          if [ "$n" -gt "$max" ]; then echo "BAD $name no-complete t=$t in=$in mem=$mem"; fi
          echo "$name" >>"$swept"
        done
      done
    done
  done < <(tail -n +"$first" "$cases"; head -n $((first - 1)) "$cases")
}

results=$scratch/results swept=$scratch/swept
: >"$results"
: >"$swept"
# The sweeps that ended and their bad cases, by algorithm.
summary() {
  echo "sweeps (one algorithm, -t, input, parts' place: ulimit -n stepped up) and bad cases by algorithm:"
  join -a 1 -e 0 -o 0,1.2,2.2 <(sort "$swept" | uniq -c | awk '{print $2, $1}' | sort) \
    <(awk '{print $2}' "$results" | sort | uniq -c | awk '{print $2, $1}' | sort) |
    awk '{printf "  %-28s %5d sweeps %6d bad\n", $1, $2, $3}'
  awk '{print $3}' "$results" | sed 's/status=[0-9]*/status/' | sort | uniq -c | awk '{printf "  %s: %d\n", $2, $1}'
}
trap 'summary; exit 2' INT TERM
for ((r = 1; r <= rounds; r++)); do
  pids=()
  for ((c = 1; c <= copies; c++)); do
    loop "$scratch/w$r.$c" $(((c - 1) * $(wc -l <"$cases") / copies + 1)) | tee -a "$results" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
done

summary
[ -s "$results" ] && exit 1
exit 0
