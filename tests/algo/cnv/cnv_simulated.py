# cnv_simulated.py DRIVER SIMDIR WORKDIR: builds a panel of the twelve
# simulated normals, calls the tumour against it and compares the segments
# with the truth. Prints per event the overlapping segments (ends in targets
# from the event's, calls, log2 means beside the expected) and the share of
# neutral calls outside events; exits 1 when a gain or loss is not called
# with its sign on most of its targets, the copy-neutral event is not
# neutral on most of its targets, the outputs are not exactly the three
# files, or the panel's data sets and the outputs differ between 8 threads
# and 1. Leaves the panel and the calls in WORKDIR (pon.h5, call/) for the
# tangent check.
import os
import shutil
import subprocess
import sys
import time

import h5py
import numpy as np

import cnv_evaluate

driver, sim, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
normals = sum((["-i", f"{sim}/n{i}.bam"] for i in range(1, 13)), [])
ok = True


def run(args, what):
    start = time.monotonic()
    r = subprocess.run([driver, "-r", f"{sim}/ref.fa", *args], stderr=subprocess.PIPE, text=True)
    print(f"{what}: {time.monotonic() - start:.2f} s")
    if r.returncode != 0:
        sys.exit(f"{what} failed ({r.returncode}):\n{r.stderr}")
    return r.stderr


def same_panels(a, b):
    """Whether two panel files hold the same data sets with the same values."""
    def sets(path):
        out = {}
        with h5py.File(path, "r") as f:
            f.visititems(lambda name, obj: out.__setitem__(name, obj[()]) if isinstance(obj, h5py.Dataset) else None)
        return out
    x, y = sets(a), sets(b)
    if sorted(x) != sorted(y):
        return False
    return all(np.array_equal(x[k], y[k]) for k in x)


# Panel and calls at 8 threads, then again at 1: the same files.
runs = {}
for threads in ("8", "1"):
    d = f"{work}/t{threads}"
    os.makedirs(f"{d}/call")
    pon = f"{d}/pon.h5"
    err = run([*normals, "-t", threads, "--algo", "CNV", "--target", f"{sim}/targets.bed", "--create_pon", pon],
              f"panel of 12 normals, {threads} thread(s)")
    for message in ("Starting QC with 12 eigen-samples.\n", "SVD is done with ", f"Saving panel of normals to {pon}.\n"):
        if message not in err:
            print("panel run lacks:", repr(message))
            ok = False
    run(["-i", f"{sim}/tumor.bam", "-t", threads, "--algo", "CNV", "--pon", pon, f"{d}/call/calls.seg"],
        f"calling the tumour, {threads} thread(s)")
    runs[threads] = d
for name in ("pon.h5.targetWeights", "call/calls.seg", "call/calls.seg.targetWeights", "call/calls.seg.tn.tsv"):
    if open(f"{runs['8']}/{name}").read() != open(f"{runs['1']}/{name}").read():
        print(f"{name} differs between 8 threads and 1")
        ok = False
if not same_panels(f"{runs['8']}/pon.h5", f"{runs['1']}/pon.h5"):
    print("the data sets of pon.h5 differ between 8 threads and 1")
    ok = False
# For the checks that follow (and the tangent check of the same data).
pon = f"{work}/pon.h5"
calls = f"{work}/call/calls.seg"
shutil.copyfile(f"{runs['8']}/pon.h5", pon)
shutil.copytree(f"{runs['8']}/call", f"{work}/call")

files = sorted(os.listdir(os.path.dirname(calls)))
if files != ["calls.seg", "calls.seg.targetWeights", "calls.seg.tn.tsv"]:
    print("outputs:", files)
    ok = False

targets = cnv_evaluate.read_targets(calls + ".tn.tsv")
segs = cnv_evaluate.read_driver_segments(calls)
events_ok, _ = cnv_evaluate.evaluate(targets, segs, f"{sim}/truth.tsv")
sys.exit(0 if ok and events_ok else 1)
