#!/bin/bash
# "CNV" next to cnvkit on the larger simulated capture set of
# tests/data/cnv/simulate.sh (--large --bwa: 4 contigs of 1 Mb, 2000 targets, twelve
# normals and a tumour at purity 0.7 with four events).
#
#   bench/cnv_vs_cnvkit.sh [WORKDIR]      (default $CNV_BENCH_WORK or /tmp/cnv-bench)
#
# Times panel creation and calling at 1 and 8 threads (at most JOBS,
# bench/jobs.sh), then
#   cnvkit batch tumor.bam --normal n*.bam --targets targets.bed --fasta ref.fa
#   cnvkit call tumor.cns --purity 0.7
# on the same BAMs, and prints for both, against the truth, per event the
# overlapping segments (ends in targets from the event's, calls, log2 means
# beside the expected) and the share of neutral calls on targets outside
# events (tests/algo/cnv/cnv_evaluate.py; the targets are those of our
# tangent table). cnvkit's log2 means are those of its segments before the
# purity call, which rescales them.
#
# cnvkit is a peer for this bench only: the Debian package "cnvkit" (with R),
# not installed by scripts/install-deps.sh. Without it the script stops.
# DRIVER names the driver (default build/driver); CNVKIT_PROCESSES the
# processes of cnvkit batch (default 8, at most JOBS). The simulated data stay in WORKDIR/sim
# and are made again only when missing.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
driver=${DRIVER:-$root/build/driver}
work=${1:-${CNV_BENCH_WORK:-/tmp/cnv-bench}}
processes=${CNVKIT_PROCESSES:-$(at_most 8)}
many=$(at_most 8)
python=/usr/bin/python3

cnvkit=$(command -v cnvkit.py || command -v cnvkit || true)
if [ -z "$cnvkit" ]; then
  echo "cnvkit not found: this bench compares with the Debian package cnvkit (apt-get install cnvkit)," \
       "which scripts/install-deps.sh does not install" >&2
  exit 1
fi
[ -x "$driver" ] || { echo "driver not found at $driver (build it, or set DRIVER)" >&2; exit 1; }

sim=$work/sim
mkdir -p "$work"
if [ ! -s "$sim/truth.tsv" ]; then
  echo "== making the simulated data in $sim"
  /usr/bin/time -f "simulation: %e s wall, %U s user, %S s sys" "$root/tests/data/cnv/simulate.sh" "$sim" --large --bwa \
    --threads "$(at_most 2)"
fi
normals=()
for i in $(seq 1 12); do normals+=(-i "$sim/n$i.bam"); done

timed() {  # timed LABEL COMMAND...: runs it, its standard error to WORKDIR/LABEL.log, prints the wall time
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" 2> "$work/$label.log" > /dev/null || { tail -20 "$work/$label.log" >&2; echo "$label failed" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v l="$label" -v s="$start" -v e="$end" 'BEGIN { printf "%-34s %8.2f s\n", l, e - s }'
}

echo "== timings (wall clock)"
for t in 1 "$many"; do
  d=$work/driver-t$t
  rm -rf "$d"; mkdir -p "$d/call"
  timed "driver panel, -t $t" "$driver" -r "$sim/ref.fa" "${normals[@]}" -t $t --algo CNV --target "$sim/targets.bed" \
    --create_pon "$d/pon.h5"
  timed "driver calling, -t $t" "$driver" -r "$sim/ref.fa" -i "$sim/tumor.bam" -t $t --algo CNV --pon "$d/pon.h5" \
    "$d/call/calls.seg"
done
for f in pon.h5.targetWeights call/calls.seg call/calls.seg.tn.tsv; do
  cmp -s "$work/driver-t1/$f" "$work/driver-t$many/$f" || echo "note: $f differs between -t 1 and -t $many"
done

k=$work/cnvkit
rm -rf "$k"; mkdir -p "$k"
timed "cnvkit batch, -p $processes" "$cnvkit" batch "$sim/tumor.bam" --normal "$sim"/n{1,2,3,4,5,6,7,8,9,10,11,12}.bam \
  --targets "$sim/targets.bed" --fasta "$sim/ref.fa" --output-reference "$k/reference.cnn" --output-dir "$k" \
  -p "$processes"
timed "cnvkit call --purity 0.7" "$cnvkit" call "$k/tumor.cns" --purity 0.7 -o "$k/tumor.call.cns"
# Log2 means before the purity rescaling, calls after it.
$python - "$k/tumor.cns" "$k/tumor.call.cns" "$k/tumor.eval.cns" <<'EOF'
import sys
seg, called, out = sys.argv[1:4]
rows = [l.rstrip("\n").split("\t") for l in open(seg)]
calls = [l.rstrip("\n").split("\t") for l in open(called)]
h, hc = rows[0], calls[0]
cn = {(r[hc.index("chromosome")], r[hc.index("start")], r[hc.index("end")]): r[hc.index("cn")] for r in calls[1:]}
with open(out, "w") as f:
    f.write("\t".join(h + ["cn"]) + "\n")
    for r in rows[1:]:
        key = (r[h.index("chromosome")], r[h.index("start")], r[h.index("end")])
        f.write("\t".join(r + [cn.get(key, "")]) + "\n")
EOF

tn=$work/driver-t$many/call/calls.seg.tn.tsv
echo "== driver against the truth"
$python "$root/tests/algo/cnv/cnv_evaluate.py" "$tn" "$sim/truth.tsv" "$work/driver-t$many/call/calls.seg" || true
echo "== cnvkit against the truth (log2 means before the purity call, calls after it)"
$python "$root/tests/algo/cnv/cnv_evaluate.py" "$tn" "$sim/truth.tsv" "$k/tumor.eval.cns" --cnvkit || true
