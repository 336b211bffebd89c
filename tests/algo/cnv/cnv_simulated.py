# cnv_simulated.py DRIVER SIMDIR WORKDIR: builds a panel of the twelve
# simulated normals, calls the tumour against it and compares the segments
# with the truth. Prints per event the overlapping segments (ends in targets
# from the event's, calls, log2 means beside the expected) and the share of
# neutral calls outside events; exits 1 when a gain or loss is not called
# with its sign on most of its targets, the copy-neutral event is not
# neutral on most of its targets, or the outputs are not exactly the three
# files.
import math
import os
import subprocess
import sys

driver, sim, work = sys.argv[1:4]
import shutil
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
normals = sum((["-i", f"{sim}/n{i}.bam"] for i in range(1, 13)), [])
pon = f"{work}/pon.h5"
subprocess.run([driver, "-r", f"{sim}/ref.fa", *normals, "-t", "2", "--algo", "CNV", "--target",
                f"{sim}/targets.bed", "--create_pon", pon], check=True, stderr=subprocess.DEVNULL)
calls = f"{work}/call/calls.seg"
os.makedirs(os.path.dirname(calls), exist_ok=True)
subprocess.run([driver, "-r", f"{sim}/ref.fa", "-i", f"{sim}/tumor.bam", "-t", "2", "--algo", "CNV", "--pon", pon,
                calls], check=True, stderr=subprocess.DEVNULL)
ok = True
files = sorted(os.listdir(os.path.dirname(calls)))
if files != ["calls.seg", "calls.seg.targetWeights", "calls.seg.tn.tsv"]:
    print("outputs:", files)
    ok = False

# Targets of the calls (those of the tangent table), in order.
targets = []
for line in open(calls + ".tn.tsv"):
    if line.startswith("#") or line.startswith("contig"):
        continue
    f = line.split("\t")
    targets.append((f[0], int(f[1]) - 1, int(f[2])))
segs = []
for line in open(calls):
    if line.startswith("Sample"):
        continue
    s, c, b, e, n, m, call = line.rstrip("\n").split("\t")
    segs.append((c, int(b) - 1, int(e), int(n), float(m), call))


def seg_of(t):
    for s in segs:
        if s[0] == t[0] and s[1] <= t[1] and t[2] <= s[2]:
            return s
    return None


inside = set()
for line in list(open(f"{sim}/truth.tsv"))[1:]:
    c, b, e, h1, h2, log2, maf = line.split("\t")[:7]
    b, e, cn, log2 = int(b), int(e), int(h1) + int(h2), float(log2)
    idx = [i for i, t in enumerate(targets) if t[0] == c and t[2] > b and t[1] < e]
    inside.update(idx)
    want = "+" if cn > 2 else "-" if cn < 2 else "0"
    right = sum(1 for i in idx if (seg_of(targets[i]) or (0,) * 6)[5] == want)
    print(f"event {c}:{b}-{e} copies {h1}+{h2} expected log2 {log2:.3f}: {right} of {len(idx)} targets called '{want}'")
    for s in segs:
        if s[0] == c and s[2] > b and s[1] < e:
            first = [i for i, t in enumerate(targets) if t[0] == c and t[1] >= s[1]][0]
            print(f"  segment {s[1]}-{s[2]}: start {first - idx[0]:+d} targets from the event's, "
                  f"{s[3]} targets, call {s[5]}, log2 mean {math.log2(s[4]):.3f} (expected {log2:.3f})")
    if not idx or right * 2 <= len(idx):
        ok = False
outside = [i for i in range(len(targets)) if i not in inside]
neutral = sum(1 for i in outside if (seg_of(targets[i]) or (0,) * 6)[5] == "0")
print(f"neutral calls outside events: {neutral} of {len(outside)} ({100.0 * neutral / max(1, len(outside)):.1f}%)")
sys.exit(0 if ok else 1)
