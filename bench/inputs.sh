# shellcheck shell=bash
# Sourced by the bench scripts for their default inputs:
#
#   source "$(dirname "$0")/inputs.sh"
#   dir=$(bench_input human)        # or: bench_input bacterial
#
# bench_input KIND prints the folder of the benchmark set KIND, which holds
# ref.fa(.fai), sample.bam(.bai) (not duplicate-marked), truth.vcf.gz(.tbi),
# confident.bed, dups.tsv and sim-summary.txt: "human" is 5 Mb of human
# chromosome 20 (scripts/bench-data/make-human.sh), "bacterial" a 5.7 Mb
# bacterial genome (scripts/bench-data/make-bacterial.sh), each a simulated
# 30x sample with its truth. The folder is bench_data_dir/KIND; the first use
# makes the set there (a few minutes, said on standard error, the maker's log
# beside it in KIND.log), later ones find its DONE file and return at once.
# Runs that start at the same time wait for one another's make.
#
# bench_data_dir prints the folder of the sets, "$BENCH_DATA" when set (a
# user points it at a disk with room: the two sets take some 200 MB; give it
# absolute, as some scripts change folder first), else build/bench-data in
# the source tree. Scripts keep there what they derive
# from a set once and reuse (a simulated tumour-normal pair, say).

_bench_inputs_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_data_dir() {
  realpath -m -- "${BENCH_DATA:-$_bench_inputs_root/build/bench-data}"
}

bench_input() {
  local kind=${1:-} root dir log
  case $kind in
    human | bacterial) ;;
    *) echo "bench_input: unknown benchmark set '$kind' (human or bacterial)" >&2; return 2 ;;
  esac
  root=$(bench_data_dir)
  dir=$root/$kind
  if [ ! -f "$dir/DONE" ]; then
    mkdir -p "$root" || return 1
    log=$root/$kind.log
    (
      flock 9
      [ -f "$dir/DONE" ] && exit 0
      echo "bench_input: making the $kind benchmark set in $dir (first use only; a few minutes, log: $log)" >&2
      start=$SECONDS
      # The maker's samtools threads: JOBS (bench/jobs.sh), else every processor.
      if ! THREADS=${JOBS:-$(nproc)} bash "$_bench_inputs_root/scripts/bench-data/make-$kind.sh" "$dir" >"$log" 2>&1; then
        tail -n 5 "$log" >&2
        echo "bench_input: making the $kind benchmark set failed; see $log" >&2
        exit 1
      fi
      echo "bench_input: made the $kind benchmark set in $((SECONDS - start)) s" >&2
    ) 9>"$root/.$kind.lock" || return 1
  fi
  printf '%s\n' "$dir"
}

# bench_mark_duplicates DRIVER THREADS BAM OUT_BAM: BAM with its duplicates
# marked as a user would before calling (LocusCollector, then Dedup), into
# OUT_BAM (and its index); the scores file and any error go beside OUT_BAM.
bench_mark_duplicates() {
  local driver=$1 threads=$2 bam=$3 out=$4
  "$driver" -t "$threads" -i "$bam" --algo LocusCollector "$out.score.txt.gz" >/dev/null 2>"$out.err" &&
    "$driver" -t "$threads" -i "$bam" --algo Dedup --score_info "$out.score.txt.gz" "$out" >/dev/null 2>"$out.err" ||
    { cat "$out.err" >&2; echo "bench_mark_duplicates: marking the duplicates of $bam failed" >&2; return 1; }
}
