#!/bin/bash
# Compares the copy-number segmentation with R's DNAcopy (Debian package
# r-bioc-dnacopy, a peer for this script only): the stopping boundary, the
# outlier smoothing and trimmed SD, breakpoints on decisive steps (the random
# streams differ, so only decisive changes are compared), the two undo steps,
# and the time to segment 200,000 probes.
#
# Usage: bench/cbs_vs_dnacopy.sh [BUILD_DIR]   (a build with -DBUILD_BENCH=ON)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tool=$build/bench/SegmentsBench
[ -x "$tool" ] || { echo "missing $tool (configure with -DBUILD_BENCH=ON and build SegmentsBench)" >&2; exit 1; }
command -v Rscript >/dev/null || { echo "Rscript not found: install r-bioc-dnacopy (it brings R)" >&2; exit 1; }
Rscript -e 'suppressMessages(library(DNAcopy))' >/dev/null 2>&1 ||
  { echo "R package DNAcopy not found: install r-bioc-dnacopy" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== stopping boundary"
for set in "10000 0.01 0.05" "1000 0.05 0.05"; do
  read -r nperm alpha eta <<<"$set"
  "$tool" boundary "$nperm" "$alpha" "$eta" "$work/ours.bdry"
  Rscript -e "suppressMessages(library(DNAcopy)); writeLines(as.character(getbdry($eta, $nperm, floor($nperm * $alpha) + 1)), '$work/r.bdry')"
  python3 - "$work/ours.bdry" "$work/r.bdry" "$set" <<'PY'
import sys
a = [int(x) for x in open(sys.argv[1])]
b = [int(float(x)) for x in open(sys.argv[2])]
diff = sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))
print(f"({sys.argv[3]}): {len(a)} entries, {diff} differ")
PY
done

# Signals: steps of 0.8 at SD 0.2 on 5 contigs, segments of 20 to 200 probes,
# with a few outliers; one line "contig value" per probe, plus the truth.
python3 - "$work" <<'PY'
import random, sys
random.seed(3)
w = sys.argv[1]
sig, truth = [], []
for c in range(1, 6):
    level, n = 0.0, 0
    while n < 2000:
        k = random.randint(20, 200)
        truth.append((f"chr{c}", len([1 for s in sig if s[0] == f"chr{c}"])))
        for _ in range(k):
            v = level + random.gauss(0, 0.2)
            if random.random() < 0.01:
                v += random.choice([-2, 2])
            sig.append((f"chr{c}", v))
        n += k
        level += random.choice([-0.8, 0.8])
open(f"{w}/signal.txt", "w").write("".join(f"{c} {v:.10f}\n" for c, v in sig))
open(f"{w}/truth.txt", "w").write("".join(f"{c} {i}\n" for c, i in truth))
PY

cat > "$work/cmp.R" <<'R'
suppressMessages(library(DNAcopy))
args <- commandArgs(TRUE)
w <- args[1]
d <- read.table(file.path(w, "signal.txt"), col.names = c("chrom", "value"), stringsAsFactors = FALSE)
pos <- ave(seq_along(d$chrom), d$chrom, FUN = seq_along)
cna <- CNA(d$value, d$chrom, pos, data.type = "logratio", sampleid = "s")
sm <- smooth.CNA(cna, smooth.region = 10, outlier.SD.scale = 4, smooth.SD.scale = 2, trim = 0.025)
# smooth.CNA sorts by chromosome; our tool keeps the input order, which is
# sorted already (chr1 .. chr5).
writeLines(format(c(DNAcopy:::trimmed.variance(d$value, 0.025)^0.5, sm$s), digits = 17), file.path(w, "r.smooth"))
for (undo in c("none", "prune", "sdundo")) {
  set.seed(1)
  seg <- segment(sm, alpha = 0.01, nperm = 10000, p.method = "hybrid", min.width = 2, kmax = 25, nmin = 200,
                 eta = 0.05, trim = 0.025, undo.splits = undo, undo.prune = 0.05, undo.SD = 3, verbose = 0)
  o <- seg$output
  write.table(data.frame(o$chrom, o$loc.start - 1), file.path(w, paste0("r.", undo)), row.names = FALSE,
              col.names = FALSE, quote = FALSE)
}
R
start=$(date +%s.%N)
Rscript "$work/cmp.R" "$work"
echo "DNAcopy, smoothing and three segmentations: $(echo "$(date +%s.%N) - $start" | bc) s"

echo "== smoothing and trimmed SD"
"$tool" smooth "$work/signal.txt" "$work/ours.smooth"
python3 - "$work/ours.smooth" "$work/r.smooth" <<'PY'
import sys
a = [float(x) for x in open(sys.argv[1])]
b = [float(x) for x in open(sys.argv[2])]
print(f"trimmed SD: ours {a[0]:.15g}, DNAcopy {b[0]:.15g}")
print(f"largest difference of the smoothed values: {max(abs(x - y) for x, y in zip(a[1:], b[1:])):.3g}")
PY

echo "== breakpoints (segment starts, per contig probe index)"
for undo in none prune sdundo; do
  if [ "$undo" = none ]; then "$tool" segment "$work/signal.txt" "$work/ours.seg"; else
    "$tool" segment "$work/signal.txt" "$work/ours.seg" "$undo"; fi
  python3 - "$work/ours.seg" "$work/r.$undo" "$work/truth.txt" "$undo" <<'PY'
import sys
first = {}
ours = []
for line in open(sys.argv[1]):
    c, b, e, n, m = line.split("\t")
    first.setdefault(c, int(b))
    ours.append((c, int(b) - first[c]))
r = [(l.split()[0], int(l.split()[1])) for l in open(sys.argv[2])]
truth = [(l.split()[0], int(l.split()[1])) for l in open(sys.argv[3])]
print(f"{sys.argv[4]}: ours {len(ours)} segments, DNAcopy {len(r)}, truth {len(truth)}; "
      f"ours == DNAcopy: {sorted(ours) == sorted(r)}; ours == truth: {sorted(ours) == sorted(truth)}")
PY
done

echo "== time to segment 200,000 probes"
"$tool" --benchmark_filter=BM_Segment200k
