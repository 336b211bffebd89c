# cnv_tangent_check.py PON TABLE TN: recomputes with numpy, from the panel
# file (read with h5py) and the coverage table of a calling run, the tangent
# values of the run's .tn.tsv, and checks every printed value: it must be
# the "%g" text of a value within 1e-9 of the recomputed one. Prints the
# largest difference; exits 1 on any mismatch.
#
# The recomputation: the sample's counts in the panel's target order (a
# target the table lacks counts 0), divided by the panel's factor of each
# target (a target without a usable factor counts 0); log2 of the ratio to
# the mean, floored at log2(1e-9); the median subtracted; the projection on
# the reduced panel, fitted without the floored targets, subtracted.
import sys

import h5py
import numpy as np

pon_path, table_path, tn_path = sys.argv[1:4]


def texts(ds):
    return [v.decode() if isinstance(v, bytes) else str(v) for v in ds[()]]


with h5py.File(pon_path, "r") as f:
    names = texts(f["/reduced_pon/axis1"])
    reduced = np.asarray(f["/reduced_pon/block0_values"][()], dtype=float)      # l x m
    pinv = np.asarray(f["/reduced_pon_pinv/block0_values"][()], dtype=float)    # l x m
    factor_names = texts(f["/target_factors/index"])
    factor_values = np.asarray(f["/target_factors/values"][()], dtype=float)
m = len(names)
assert reduced.shape[1] == m and pinv.shape == reduced.shape, (reduced.shape, pinv.shape, m)
factors = {}
for n, v in zip(factor_names, factor_values):
    factors.setdefault(n, v)

counts = {}
with open(table_path) as f:
    for line in f:
        if line.startswith("#") or line.startswith("contig\t"):
            continue
        fields = line.rstrip("\n").split("\t")
        if len(fields) != 5:
            sys.exit(f"{table_path}: expected one sample column: {line!r}")
        counts[fields[3]] = float(fields[4])

x = np.zeros(m)
for i, n in enumerate(names):
    factor = factors.get(n, 0.0)
    if factor > 0 and np.isfinite(factor):
        x[i] = counts.get(n, 0.0) / factor
floor = np.log2(1e-9)
ratio = x / x.mean()
t = np.where(ratio < 1e-9, floor, np.log2(np.maximum(ratio, 1e-300)))
t = t - np.median(t)
z = np.where(t <= floor + 1, 0.0, t)
beta = pinv @ z
tangent = t - reduced.T @ beta
expected = dict(zip(names, tangent))

printed = {}
with open(tn_path) as f:
    for line in f:
        if line.startswith("contig\t"):
            continue
        fields = line.rstrip("\n").split("\t")
        printed[fields[3]] = fields[4]
bad = []
if sorted(printed) != sorted(expected):
    bad.append(f"targets differ: {len(printed)} printed, {len(expected)} in the panel")
largest = 0.0
for n, text in printed.items():
    v = expected.get(n)
    if v is None:
        continue
    largest = max(largest, abs(float(text) - v))
    if text not in ("%g" % v, "%g" % (v - 1e-9), "%g" % (v + 1e-9)):
        bad.append(f"{n}: printed {text}, numpy {v!r}")
print(f"{len(printed)} tangent values, {m} panel targets; largest difference between printed and numpy values "
      f"{largest:.3g} (printed with 6 significant digits)")
for b in bad[:20]:
    print(b)
sys.exit(1 if bad else 0)
