# tncnv_simulated.py DRIVER SIMDIR CALLDIR WORKDIR: runs "TNcnv" on the
# simulated tumour and its matched normal against the "CNV" calls of the
# tumour in CALLDIR (calls.seg and calls.seg.tn.tsv), and checks:
#   - the run exits 0 and writes exactly the het files, .seg, .af.param and
#     .cr.param;
#   - the het files equal those of het_oracle.py beside this script (a
#     samtools mpileup pass per sample), byte for byte;
#   - all five files are identical for -t 8 twice and -t 1;
#   - a run without reads, given the tumour het file, writes the same .seg
#     and no het file;
#   - per simulated event, printed beside the expected values: the event's
#     minor-allele-fraction modes are ordered as expected and lie below every
#     segment outside the events; the gains' copy-ratio modes lie above
#     those segments' and the loss's below.
# Exits 1 when a check fails.
import math
import os
import shutil
import subprocess
import sys

PURITY = 0.7
OUTPUTS = ["_normal.het", "_tumor.het", ".seg", ".af.param", ".cr.param"]

driver, sim, calls, work = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
ok = True


def fail(message):
    global ok
    print("FAIL:", message)
    ok = False


def tncnv(name, threads, reads=True, extra=()):
    out = f"{work}/{name}/out"
    os.makedirs(os.path.dirname(out))
    args = [driver, "-r", f"{sim}/ref.fa", "--interval", f"{sim}/targets.bed", "-t", str(threads)]
    if reads:
        args += ["-i", f"{sim}/tumor.bam", "-i", f"{sim}/normal.bam"]
    args += ["--algo", "TNcnv", "--tumor_sample", "tumor", "--normal_sample", "normal", "--tan_normal",
             f"{calls}/calls.seg.tn.tsv", "--cnv", f"{calls}/calls.seg", *extra, out]
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        print(r.stderr)
        fail(f"run {name} exited {r.returncode}")
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


out = tncnv("t8", 8)
files = sorted(os.listdir(os.path.dirname(out)))
if files != sorted("out" + s for s in OUTPUTS):
    fail(f"outputs {files}")

oracle = os.path.join(os.path.dirname(os.path.abspath(__file__)), "het_oracle.py")
if os.path.exists(oracle):
    common = ["--ref", f"{sim}/ref.fa", "--targets", f"{sim}/targets.bed"]
    normal = f"{work}/oracle_normal.het"
    tumor = f"{work}/oracle_tumor.het"
    subprocess.run(["/usr/bin/python3", oracle, *common, "--bam", f"{sim}/normal.bam", "--out", normal, "--normal"],
                   check=True)
    subprocess.run(["/usr/bin/python3", oracle, *common, "--bam", f"{sim}/tumor.bam", "--out", tumor, "--normal-het",
                    normal], check=True)
    for ours, theirs in ((out + "_normal.het", normal), (out + "_tumor.het", tumor)):
        if read(ours) != read(theirs):
            fail(f"{ours} differs from the oracle's {theirs}")
    print(f"het files equal the oracle's ({len(read(normal).splitlines()) - 1} sites)")
else:
    fail("het_oracle.py is not beside this script")

for name, threads in (("t8again", 8), ("t1", 1)):
    other = tncnv(name, threads)
    for s in OUTPUTS:
        if read(out + s) is None or read(out + s) != read(other + s):
            fail(f"out{s} differs between -t 8 and the {name} run")

rerun = tncnv("tumor_het", 8, reads=False, extra=["--tumor_het", out + "_tumor.het"])
if read(rerun + ".seg") != read(out + ".seg"):
    fail("the run from the tumour het file wrote another .seg")
if any(f.endswith(".het") for f in os.listdir(os.path.dirname(rerun))):
    fail("the run without reads wrote het files")

# Segments: contig, start, end, copy-ratio mode (log2), MAF mode.
segs = []
with open(out + ".seg") as f:
    header = f.readline().rstrip("\n").split("\t")
    cr = header.index("Segment_Mean_Post_Mode")
    maf = header.index("MAF_Post_Mode")
    for line in f:
        x = line.rstrip("\n").split("\t")
        segs.append((x[1], int(x[2]), int(x[3]), float(x[cr]), float(x[maf])))

events = []
with open(f"{sim}/truth.tsv") as f:
    f.readline()
    for line in f:
        c, b, e, h1, h2, log2 = line.split("\t")[:6]
        b, e, h1, h2 = int(b), int(e), int(h1), int(h2)
        cn, minor = h1 + h2, min(h1, h2)
        expected_maf = (PURITY * minor + 1 - PURITY) / (PURITY * cn + 2 * (1 - PURITY))
        overlap = [(min(e, s[2]) - max(b, s[1]), s) for s in segs if s[0] == c and s[2] > b and s[1] < e]
        if not overlap:
            fail(f"no segment over the event {c}:{b}-{e}")
            continue
        seg = max(overlap)[1]
        events.append((c, b, e, cn, float(log2), expected_maf, seg))
outside = [s for s in segs if not any(s[0] == c and s[2] > b and s[1] < e for c, b, e, *_ in events)]
if not outside:
    fail("no segment outside the events")
    outside = [("", 0, 0, 0.0, 0.5)]

for c, b, e, cn, log2, expected_maf, s in events:
    print(f"event {c}:{b}-{e} copies {cn}: segment {s[1]}-{s[2]}, MAF mode {s[4]:.3f} (expected {expected_maf:.3f}, "
          f"off {s[4] - expected_maf:+.3f}), copy ratio mode {s[3]:.3f} log2 (expected {log2:.3f}, "
          f"off {s[3] - log2:+.3f})")
print("segments outside the events: MAF modes {:.3f} to {:.3f}, copy ratio modes {:.3f} to {:.3f}".format(
    min(s[4] for s in outside), max(s[4] for s in outside), min(s[3] for s in outside), max(s[3] for s in outside)))
by_expected = sorted(events, key=lambda v: v[5])
if [v[6][4] for v in by_expected] != sorted(v[6][4] for v in by_expected):
    fail("the events' MAF modes are not in the order of their expected values")
for c, b, e, cn, log2, expected_maf, s in events:
    if not s[4] < min(o[4] for o in outside):
        fail(f"MAF mode of {c}:{b}-{e} is not below the segments outside the events")
    if cn > 2 and not s[3] > max(o[3] for o in outside):
        fail(f"copy ratio mode of the gain {c}:{b}-{e} is not above the segments outside the events")
    if cn < 2 and not s[3] < min(o[3] for o in outside):
        fail(f"copy ratio mode of the loss {c}:{b}-{e} is not below the segments outside the events")
within = sum(1 for v in events if abs(v[6][4] - v[5]) <= 0.05)
close = sum(1 for v in events if abs(v[6][3] - v[4]) <= 0.1)
print(f"goals: MAF within 0.05 for {within} of {len(events)} events, copy ratio within 0.1 (log2) for {close}")
sys.exit(0 if ok else 1)
