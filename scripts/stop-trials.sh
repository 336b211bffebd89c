#!/usr/bin/env bash
# Stop trials, outside the test command: runs that are the first process of
# a PID namespace of their own, as a container's main process is (unshare
# -p -f --mount-proc, as root or in a user namespace), each with the
# outputs of an earlier run in place, get TERM, INT or KILL at a random
# moment (uniform from their start to a tenth past the time a whole run
# takes).
# Every trial is then checked:
#   - a run that got the signal while it ran ends with status 128+N; after
#     TERM or INT it says so ("driver: stopped by SIGTERM ...");
#   - the earlier outputs are byte-identical, unless the run says it had
#     put its outputs in place when the signal came;
#   - after TERM or INT nothing of the run is left: the output folder holds
#     the earlier outputs alone, the scratch folder ($TMPDIR) nothing;
#   - one more run, not signalled and the first of its namespace too,
#     succeeds and leaves its outputs and nothing else (what a killed run
#     left goes with it).
# A signal that comes before the program's first code runs (while the
# loader maps its shared libraries, its first milliseconds) is lost on the
# first process of a namespace, which ignores every signal it has no
# handler for but KILL; from then on the program holds TERM, INT and HUP
# blocked until its handlers are set, and one that came meanwhile stops the
# run. Trials whose signal came before the handlers and was lost, and those
# whose run had ended before the signal, are counted apart and must end
# with 0.
#
# Jobs: ReadWriter, a sharded Haplotyper, Haplotyper and Pelidrax with their
# haplotype BAMs, GVCFtyper, QualCal, TNsv with its evidence files, Ondrisk
# whole, a shard of it with its evidence files, its three merges and its solver,
# on the example data and a tumour-normal pair of scripts/simulate-tn.sh
# (needs samtools and bwa).
#
#   scripts/stop-trials.sh [TRIALS] [SEED] [DRIVER] [JOBS]
#
# TRIALS per job and signal (default 20), SEED of the moments (default 1),
# DRIVER (default build/driver), JOBS a comma-separated list of job names
# (default all). STOP_TRIALS_WORK names the work folder (default a new one
# under $TMPDIR, removed at the end unless a trial went wrong). Prints one
# line per job and signal with the counts, then every bad trial, whose
# files are kept in the work folder's bad/. Exit status 1 when a trial went
# wrong, 2 when no PID namespace can be made here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
trials=${1:-20}
seed=${2:-1}
driver=$(readlink -f "${3:-$repo/build/driver}")
only=${4:-}
[ -x "$driver" ] || { echo "stop-trials: not an executable: $driver" >&2; exit 2; }

# The first process of a new PID namespace: as root, or in a user
# namespace of our own.
ns=(unshare -p -f --mount-proc)
if ! "${ns[@]}" true 2>/dev/null; then
  ns=(unshare -r -p -f --mount-proc)
  "${ns[@]}" true 2>/dev/null || { echo "stop-trials: this machine makes no PID namespace (unshare -p)" >&2; exit 2; }
fi

work=${STOP_TRIALS_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/stop-trials.XXXXXX")}
mkdir -p "$work"
work=$(readlink -f "$work")
in=$work/in
mkdir -p "$in" "$work/bad"

# --- inputs ---------------------------------------------------------------
if [ ! -e "$in/.made" ]; then
  echo "stop-trials: making the inputs in $in" >&2
  cp "$repo/data/ref.fa" "$in/ref.fa"
  samtools faidx "$in/ref.fa"
  bwa index "$in/ref.fa" 2>/dev/null
  for f in sample.bam sample.bam.bai truth.vcf.gz truth.vcf.gz.tbi; do cp "$repo/data/$f" "$in/$f"; done
  (cd "$in" && bash "$repo/scripts/simulate-tn.sh" ref.fa sv 7 30 60 2 >/dev/null 2>&1)
  (
    cd "$in"
    "$driver" -t 4 -r ref.fa -i sample.bam --algo Haplotyper --emit_mode gvcf sample.g.vcf.gz
    pair=(-t 4 -r ref.fa -i sv/tumor.bam -i sv/normal.bam)
    "$driver" "${pair[@]}" --shard NC_016833.1:1-110000 --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL \
      --sv_data_tmp_output part1.data.vcf.gz --sv_mate_tmp_output part1.mate.vcf.gz part1.vcf.gz
    "$driver" "${pair[@]}" --shard NC_016833.1:110001-215774,NC_016823.1,NC_016834.1 --algo Ondrisk \
      --tumor_sample TUMOR --normal_sample NORMAL \
      --sv_data_tmp_output part2.data.vcf.gz --sv_mate_tmp_output part2.mate.vcf.gz part2.vcf.gz
    "$driver" --algo Ondrisk --merge small.vcf.gz part1.vcf.gz part2.vcf.gz
    "$driver" --algo Ondrisk --merge_sv_data data.vcf.gz part1.data.vcf.gz part2.data.vcf.gz
    "$driver" --algo Ondrisk --merge_sv_mate mate.vcf.gz part1.mate.vcf.gz part2.mate.vcf.gz
  ) 2>/dev/null
  touch "$in/.made"
fi

# --- jobs: the arguments of each, run in the folder run/ beside in/, writing run/out/
all_jobs=(readwriter haplotyper-shard haplotyper-bam pelidrax-bam gvcftyper qualcal tnsv ondrisk ondrisk-shard
          ondrisk-merge ondrisk-merge-data ondrisk-merge-mate ondrisk-solver)
job_args() {
  local pair=(-t 4 -r $in/ref.fa -i $in/sv/tumor.bam -i $in/sv/normal.bam)
  local samples=(--tumor_sample TUMOR --normal_sample NORMAL)
  case "$1" in
    readwriter) args=(-t 4 -r $in/ref.fa -i $in/sample.bam --algo ReadWriter out/reads.bam) ;;
    haplotyper-shard)
      args=(-t 4 -r $in/ref.fa -i $in/sample.bam --shard NC_016833.1:1-110000 --algo Haplotyper out/part1.vcf.gz) ;;
    haplotyper-bam)
      args=(-t 4 -r $in/ref.fa -i $in/sample.bam --algo Haplotyper --bam_output out/hap.bam out/calls.vcf.gz) ;;
    pelidrax-bam)
      args=(-t 4 -r $in/ref.fa -i $in/sample.bam --algo Pelidrax --bam_output out/hap.bam out/calls.vcf.gz) ;;
    tnsv)
      args=("${pair[@]}" --algo TNsv "${samples[@]}" --data_tmp_output out/data.vcf.gz
            --mate_tmp_output out/mate.vcf.gz out/sv) ;;
    gvcftyper) args=(-t 4 -r $in/ref.fa --algo GVCFtyper out/joint.vcf.gz $in/sample.g.vcf.gz) ;;
    qualcal) args=(-t 4 -r $in/ref.fa -i $in/sample.bam --algo QualCal -k $in/truth.vcf.gz out/recal.table) ;;
    ondrisk)
      args=("${pair[@]}" --algo Ondrisk "${samples[@]}" --sv_map_cmd "$repo/scripts/sv-map-bwa.sh" out/calls.vcf.gz) ;;
    ondrisk-shard)
      args=("${pair[@]}" --shard NC_016833.1:1-110000 --algo Ondrisk "${samples[@]}"
            --sv_data_tmp_output out/part1.data.vcf.gz --sv_mate_tmp_output out/part1.mate.vcf.gz out/part1.vcf.gz) ;;
    ondrisk-merge) args=(--algo Ondrisk --merge out/small.vcf.gz $in/part1.vcf.gz $in/part2.vcf.gz) ;;
    ondrisk-merge-data)
      args=(--algo Ondrisk --merge_sv_data out/data.vcf.gz $in/part1.data.vcf.gz $in/part2.data.vcf.gz) ;;
    ondrisk-merge-mate)
      args=(--algo Ondrisk --merge_sv_mate out/mate.vcf.gz $in/part1.mate.vcf.gz $in/part2.mate.vcf.gz) ;;
    ondrisk-solver)
      args=("${pair[@]}" --algo Ondrisk "${samples[@]}" --sv_map_cmd "$repo/scripts/sv-map-bwa.sh" --sv_solver
            --pre_output $in/small.vcf.gz --sv_data_tmp_output $in/data.vcf.gz --sv_mate_tmp_output $in/mate.vcf.gz
            out/sharded.vcf.gz) ;;
    *) echo "stop-trials: no job $1" >&2; exit 2 ;;
  esac
}

# Milliseconds, without starting a process.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# Waits $1 milliseconds, without starting a process (which takes as long
# as the shortest runs here): a read that times out on a pipe nobody writes.
exec {never}<> <(:)
wait_ms() { read -r -t "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))" -u "$never" _ || true; }

# Starts the job as the first process of a new PID namespace, SIGINT at its
# default (a background job of a script starts with it ignored); sets
# outer (unshare's id) and first (the run's id here).
start_job() {
  env --default-signal=INT TMPDIR="$run/tmp" "${ns[@]}" "$driver" "${args[@]}" >"$run/stdout" 2>"$run/stderr" &
  outer=$!
  first=
  while [ -z "$first" ] && [ -e "/proc/$outer" ]; do
    read -r first _ 2>/dev/null <"/proc/$outer/task/$outer/children" || true
  done
}

# Sets state to that of process $1 just before a signal: gone (ended),
# early (no handler for signal number $2 yet) or running. Bash alone: a
# process started here would take longer than the shortest runs.
look_at() {
  local stat key value caught=
  state=gone
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  case "${stat%% *}" in Z | X) return 0 ;; esac
  while read -r key value; do
    if [ "$key" = SigCgt: ]; then caught=$value; fi
  done 2>/dev/null <"/proc/$1/status"
  [ -n "$caught" ] || return 0
  state=running
  if [ "$2" != 9 ] && (( (0x$caught >> ($2 - 1) & 1) == 0 )); then state=early; fi
}

listing() { (cd "$1" && ls -A | sort); }

bad_lines=()
bad() {
  bad_lines+=("$job $sig trial $t (delay ${delay_ms} ms, $state): $1")
  local keep="$work/bad/$job-$sig-$t"
  rm -rf "$keep"
  cp -a "$run" "$keep"
  failed=1
}

RANDOM=$seed
status=0
printf '%-20s %-4s %6s %6s %6s %6s %6s %6s %6s\n' job sig trials stopped done early left later bad
for job in "${all_jobs[@]}"; do
  if [ -n "$only" ] && [[ ",$only," != *",$job,"* ]]; then continue; fi
  job_args "$job"
  run=$work/run
  golden=$work/golden/$job
  # The earlier outputs, and how long a whole run takes.
  rm -rf "$run" "$golden"
  mkdir -p "$run/out" "$run/tmp" "$golden"
  cd "$run"
  start_job
  began=$(now_ms)
  wait "$outer" || { echo "stop-trials: $job fails unsignalled:" >&2; cat "$run/stderr" >&2; exit 1; }
  whole_ms=$(( $(now_ms) - began ))
  cp -a "$run/out/." "$golden/"
  expected=$(listing "$golden")
  for sig in TERM INT KILL; do
    signo=$(kill -l "$sig")
    n=0 stopped=0 over=0 early=0 left=0 later=0 badcount=0
    for t in $(seq 1 "$trials"); do
      rm -rf "$run/out" "$run/tmp"
      mkdir -p "$run/tmp"
      cp -a "$golden" "$run/out"
      delay_ms=$(( RANDOM % (whole_ms + whole_ms / 10 + 1) ))
      failed=0
      start_job
      wait_ms "$delay_ms"
      state=gone
      if [ -n "$first" ]; then
        look_at "$first" "$signo"
        kill -s "$sig" "$first" 2>/dev/null || state=gone
      fi
      rc=0
      wait "$outer" || rc=$?
      n=$((n + 1))
      err=$(cat "$run/stderr")
      complete=0
      # util-linux 2.38's unshare cannot pass a death by a signal on: it
      # says so and ends with 1.
      if [ "$rc" = 1 ] && grep -q '^unshare: sigprocmask unblock failed' <<<"$err"; then rc=$((128 + signo)); fi
      # A signal that came while the process was ending, after its last
      # line (the run's summary, printed once its outputs are in place), had
      # nothing left to stop; a KILL still ends it with its status.
      ended_by_kill=0
      if [ "$state" = running ] && grep -q '^overall: ' <<<"$err" && ! grep -q '^driver: stopped by ' <<<"$err"; then
        if [ "$rc" = 0 ]; then
          state=gone
        elif [ "$sig" = KILL ] && [ "$rc" = $((128 + signo)) ]; then
          state=gone ended_by_kill=1
        fi
      fi
      case "$state" in
        gone | early)
          # Early: the handlers may have come between the look and the
          # signal, which then stops the run as it should.
          if [ "$state" = early ] && [ "$rc" = $((128 + signo)) ] && grep -q "^driver: stopped by SIG$sig " <<<"$err"; then
            stopped=$((stopped + 1))
          else
            if [ "$state" = gone ]; then over=$((over + 1)); else early=$((early + 1)); fi
            [ "$rc" = 0 ] || [ "$ended_by_kill" = 1 ] || bad "ended with status $rc"
            complete=1
          fi ;;
        running)
          stopped=$((stopped + 1))
          [ "$rc" = $((128 + signo)) ] || bad "ended with status $rc, not $((128 + signo))"
          if [ "$sig" != KILL ]; then
            grep -q "^driver: stopped by SIG$sig " <<<"$err" || bad "no line saying what stopped it"
            if grep -q "after its outputs were complete" <<<"$err"; then complete=1; fi
          fi ;;
      esac
      if [ "$complete" = 0 ]; then
        for f in $expected; do
          cmp -s "$golden/$f" "$run/out/$f" || bad "earlier output $f changed"
        done
      fi
      if [ "$sig" != KILL ] || [ "$state" != running ]; then
        [ "$(listing "$run/out")" = "$expected" ] || bad "left in out/: $(listing "$run/out" | tr '\n' ' ')"
        [ -z "$(listing "$run/tmp")" ] || bad "left in \$TMPDIR: $(listing "$run/tmp" | tr '\n' ' ')"
      elif [ "$(listing "$run/out")" != "$expected" ] || [ -n "$(listing "$run/tmp")" ]; then
        left=$((left + 1))
      fi
      # One more run removes what this one left.
      if "${ns[@]}" env TMPDIR="$run/tmp" "$driver" "${args[@]}" >/dev/null 2>"$run/later.err"; then
        [ "$(listing "$run/out")" = "$expected" ] && [ -z "$(listing "$run/tmp")" ] ||
          { later=$((later + 1)); bad "left after one more run: $(listing "$run/out" | tr '\n' ' ') / $(listing "$run/tmp" | tr '\n' ' ')"; }
      else
        bad "one more run failed: $(tail -1 "$run/later.err")"
      fi
      [ "$failed" = 0 ] || badcount=$((badcount + 1))
    done
    printf '%-20s %-4s %6d %6d %6d %6d %6d %6d %6d\n' "$job" "$sig" "$n" "$stopped" "$over" "$early" "$left" "$later" \
      "$badcount"
    [ "$badcount" = 0 ] || status=1
  done
  cd "$work"
done
echo "stopped: signalled while running; done: ended (or was ending, its summary written) before the signal;"
echo "early: the signal came before the program's first code (as the loader mapped its libraries), and was lost";
echo "left: files a KILL left (the next run removes them); later: files left after one more run"
for line in "${bad_lines[@]+"${bad_lines[@]}"}"; do echo "BAD $line"; done
if [ "$status" = 0 ] && [ -z "${STOP_TRIALS_WORK:-}" ]; then rm -rf "$work"; fi
exit "$status"
