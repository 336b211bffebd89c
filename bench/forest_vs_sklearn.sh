#!/bin/bash
# The forest trainer of the tumour-normal filter next to scikit-learn.
#
# Quality (always): numpy makes 20,000 rows of 20 features (a separable
# signal plus noise, 30% missing in two informative features), split 80/20
# in python. Our trainer grows 100 trees and 1 tree on the 80% (its own
# 80/20 split inside, for the cutoff); on the held-out 20% the script prints
# both AUCs next to RandomForestClassifier(n_estimators=100, max_depth=15,
# min_samples_split=5, max_features='sqrt') with missing values imputed by
# the training medians. It also recomputes Youden's J from the TP/TN/FP/FN
# blocks of the tuning report and checks that the chosen cutoff is its
# first argmax.
#
# Speed (unless ROWS=0): 100 trees on ROWS (default 1,000,000) rows x 20
# features at 8 threads, the training time of ours (rows in memory) next to
# sklearn's fit(n_jobs=8); prints the ratio (sklearn / ours: above 1 means
# we are faster). No assertion on time.
#
# Usage: bench/forest_vs_sklearn.sh [BUILD_DIR]   (ROWS=... THREADS=...)
set -euo pipefail
. "$(dirname "$0")/jobs.sh"

build=${1:-build}
rows=${ROWS:-1000000}
threads=${THREADS:-$(at_most 8)}
tool=$build/tests/foresttrain
[ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
py=/usr/bin/python3
"$py" -c "import sklearn, numpy" || { echo "$py lacks sklearn or numpy (python3-sklearn)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" - "$work" "$tool" "$threads" "$rows" <<'PY'
import re, subprocess, sys, time
import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.impute import SimpleImputer
from sklearn.metrics import roc_auc_score

work, tool, threads, big = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
F = 20

def make(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, F))
    w = np.array([1.5, -1.2, 1.0, 0.8, -0.6])
    signal = x[:, :5] @ w + 0.7 * x[:, 5] * x[:, 6]
    y = (signal + rng.normal(scale=1.0, size=n) > 0.3).astype(float)
    for j in (0, 1):
        x[rng.random(n) < 0.3, j] = np.nan
    return x, y

def write(path, x, y):
    np.hstack([x, y[:, None]]).astype('<f8').tofile(path)

def ours(x, y, xt, yt, trees, tag):
    write(f"{work}/{tag}.train", x, y)
    write(f"{work}/{tag}.test", xt, yt)
    out = subprocess.run([tool, f"{work}/{tag}.train", str(F), str(trees), str(threads), "2046",
                          f"{work}/{tag}.tuning", f"{work}/{tag}.test", f"{work}/{tag}.probs"],
                         check=True, capture_output=True, text=True).stdout
    seconds = float(re.search(r"seconds (\S+)", out).group(1))
    cutoff = float(re.search(r"cutoff (\S+)", out).group(1))
    return np.loadtxt(f"{work}/{tag}.probs"), seconds, cutoff

def sk(x, y, xt):
    imp = SimpleImputer(strategy="median").fit(x)
    rf = RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, max_features="sqrt",
                                n_jobs=threads, random_state=0)
    t0 = time.perf_counter()
    rf.fit(imp.transform(x), y)
    seconds = time.perf_counter() - t0
    return rf.predict_proba(imp.transform(xt))[:, 1], seconds

x, y = make(20000, 1)
cut = 16000
p100, s100, cutoff = ours(x[:cut], y[:cut], x[cut:], y[cut:], 100, "q100")
p1, _, _ = ours(x[:cut], y[:cut], x[cut:], y[cut:], 1, "q1")
ps, ss = sk(x[:cut], y[:cut], x[cut:])
a100, a1, ask = roc_auc_score(y[cut:], p100), roc_auc_score(y[cut:], p1), roc_auc_score(y[cut:], ps)
print(f"quality: 20000 rows x {F} features, held-out {len(y) - cut} rows")
print(f"  AUC ours 100 trees {a100:.4f}   ours 1 tree {a1:.4f}   sklearn 100 trees {ask:.4f}   "
      f"(ours - sklearn {a100 - ask:+.4f})")

# Youden's J from the tuning report's blocks (the 49 grid cutoffs come first).
text = open(f"{work}/q100.tuning").read()
blocks = re.findall(r"TP (\d+), TN (\d+), FP (\d+), FN (\d+)\n============cutoff is  (\S+)", text)[:49]
best, chosen = 0.0, 0.0
for tp, tn, fp, fn, c in blocks:
    tp, tn, fp, fn = map(int, (tp, tn, fp, fn))
    j = np.float32(tp / (tp + fn)) + np.float32(tn / (tn + fp)) - np.float32(1)
    if j > best:
        best, chosen = j, float(c)
reported = float(re.search(r"Best cutoff chosen is (\S+)", text).group(1))
print(f"  cutoff chosen {reported:g}, argmax of Youden's J recomputed {chosen:g}, J {best:.4f}")
ok = a100 > a1 and abs(reported - chosen) < 1e-6
if not ok:
    print("FAILED: the 100-tree AUC must beat the one-tree AUC and the cutoff must be the argmax of J")

if big > 0:
    xb, yb = make(big, 2)
    _, sb, _ = ours(xb, yb, xb[:1000], yb[:1000], 100, "big")
    _, sbs = sk(xb, yb, xb[:1000])
    print(f"speed: 100 trees on {big} rows x {F} features, {threads} threads")
    print(f"  train seconds: ours {sb:.2f}   sklearn fit {sbs:.2f}   ratio sklearn/ours {sbs / sb:.2f}")
sys.exit(0 if ok else 1)
PY
