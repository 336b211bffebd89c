#!/usr/bin/env python3
"""Timeline of one driver run: where the wall time goes between start and exit.

Usage: bench/run_timeline.py [--bucket MS] T COMMAND [ARG...]

Runs COMMAND (standard output discarded) and, every 2 ms, reads every
thread's scheduler statistics (/proc/PID/task/TID/schedstat: time on a CPU,
time runnable but waiting for one). Each line the command writes to standard
error is stamped with the time it arrived. It prints:

- marks: when the first stderr line came (dynamic loading and static set-up
  done, the run's set-up begins), when more than one thread first ran at
  once (the pool is working), when the first and last progress lines came
  (first and last shard handed off), when the pool last had at least T/2
  threads on a CPU, and the exit;
- phases between these marks, with the CPUs used in each;
- one row per bucket (default 100 ms): CPUs on a CPU and CPUs waiting in
  the run queue, so a run's ramp-up and tail show at a glance.

T is the run's thread count (-t T). On a shared machine the run-queue column
says how much of a slow phase was the machine's load, not the program.
"""
import subprocess
import sys
import threading
import time

from schedstat import thread_times


def main():
    args = sys.argv[1:]
    bucket = 0.1
    if len(args) >= 2 and args[0] == "--bucket":
        bucket = float(args[1]) / 1000
        args = args[2:]
    if len(args) < 2:
        sys.exit(__doc__.strip().splitlines()[2])
    top = int(args[0])
    start = time.monotonic()
    child = subprocess.Popen(args[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []  # (seconds, text)

    def read_stderr():
        for line in child.stderr:
            lines.append((time.monotonic() - start, line.rstrip("\n")))

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    samples = []  # (seconds, {tid: (run s, queued s)})
    while child.poll() is None:
        now = time.monotonic() - start
        snap = thread_times(child.pid)
        samples.append((now, snap))
        time.sleep(0.002)
    wall = time.monotonic() - start
    reader.join(timeout=5)
    if child.returncode != 0:
        for _, text in lines[-5:]:
            print(text, file=sys.stderr)
        sys.exit(f"command failed with status {child.returncode}")

    # Per interval between samples: CPUs on a CPU and CPUs in the run queue.
    intervals = []  # (t0, t1, running CPUs, queued CPUs)
    last = {}
    prev_t = 0.0
    for t, snap in samples:
        run = queued = 0.0
        for tid, (r, q) in snap.items():
            r0, q0 = last.get(tid, (0.0, 0.0))
            run += r - r0
            queued += q - q0
        last.update(snap)
        if t > prev_t:
            intervals.append((prev_t, t, run, queued))
        prev_t = t
    cpu = sum(r for r, _ in last.values())

    def cpus_between(a, b):
        run = queued = 0.0
        for t0, t1, r, q in intervals:
            if t1 <= a or t0 >= b:
                continue
            share = (min(t1, b) - max(t0, a)) / (t1 - t0)
            run += r * share
            queued += q * share
        span = b - a
        return (run / span, queued / span) if span > 0 else (0.0, 0.0)

    # Marks, over 20 ms windows so one sample's jitter does not count.
    win = 0.02
    first_line = lines[0][0] if lines else None
    progress = [t for t, text in lines if text.startswith("progress ")]
    parallel = None
    last_half = None
    t = 0.0
    while t < wall:
        r, _ = cpus_between(t, t + win)
        if parallel is None and r > 1.5:
            parallel = t
        if r >= top / 2:
            last_half = t + win
        t += win
    marks = [("start", 0.0)]
    if first_line is not None:
        marks.append(("first stderr line (set-up begins)", first_line))
    if parallel is not None:
        marks.append(("more than one thread running", parallel))
    if progress:
        marks.append(("first progress line", progress[0]))
    if last_half is not None:
        marks.append((f"last {top / 2:g}+ CPUs in use", last_half))
    if progress:
        marks.append(("last progress line (last shard handed off)", progress[-1]))
    marks.append(("exit", wall))
    marks.sort(key=lambda m: m[1])
    print(f"wall {wall:.3f} s, cpu {cpu:.2f} s, {cpu / wall:.2f} CPUs on average")
    print("marks:")
    for name, at in marks:
        print(f"  {at:8.3f} s  {name}")
    print("phases (CPUs on a CPU / waiting for one):")
    for (name0, a), (name1, b) in zip(marks, marks[1:]):
        if b - a <= 0:
            continue
        r, q = cpus_between(a, b)
        print(f"  {a:7.3f}-{b:7.3f} s  {b - a:6.3f} s  {r:5.2f} / {q:5.2f}  to: {name1}")
    print(f"buckets of {bucket * 1000:g} ms (CPUs on a CPU / waiting for one):")
    t = 0.0
    while t < wall:
        r, q = cpus_between(t, min(t + bucket, wall))
        print(f"  {t:7.3f} s  {r:5.2f} / {q:5.2f}  {'#' * int(round(r * 4))}")
        t += bucket


if __name__ == "__main__":
    main()
