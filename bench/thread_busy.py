#!/usr/bin/env python3
"""How busy a run's busiest threads keep themselves, whatever the machine's load.

Usage: bench/thread_busy.py T COMMAND [ARG...]

Runs COMMAND (its output discarded) and samples every thread's scheduler
statistics (/proc/PID/task/TID/schedstat) every 5 ms: time on a CPU and time
runnable but waiting for one. The rest of a thread's life it slept by itself
(waiting for a lock, a condition, a future, I/O). For the T threads with the
most CPU time (the driver's pool threads with -t T) it prints their on-CPU,
run-queue and sleep seconds and busy = on-CPU / (on-CPU + sleep).

On a quiet machine busy is close to the CPU utilisation CPU s / (wall s x T)
that bench/readwriter_vs_samtools.sh reports; on a shared machine, where the
threads wait for a CPU most of the time, utilisation says little about the
program and busy still shows how long its threads sat idle.
"""
import subprocess
import sys
import time

from schedstat import thread_times


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    top = int(sys.argv[1])
    child = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    threads = {}  # tid -> [first seen, last seen, on-CPU s, run-queue s]
    while child.poll() is None:
        now = time.monotonic() - start
        for tid, (run, queued) in thread_times(child.pid).items():
            t = threads.setdefault(tid, [now, now, 0.0, 0.0])
            t[1], t[2], t[3] = now, run, queued
        time.sleep(0.005)
    wall = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"command failed with status {child.returncode}")
    pool = sorted(threads.values(), key=lambda t: -t[2])[:top]
    run = sum(t[2] for t in pool)
    queued = sum(t[3] for t in pool)
    sleep = sum(max(0.0, t[1] - t[0] - t[2] - t[3]) for t in pool)
    cpu = sum(t[2] for t in threads.values())
    busy = 100 * run / (run + sleep) if run + sleep > 0 else 0
    print(f"wall {wall:.2f} s, cpu {cpu:.2f} s; {len(pool)} busiest threads: on-CPU {run:.2f} s, "
          f"run queue {queued:.2f} s, asleep {sleep:.2f} s, busy {busy:.1f}%")


if __name__ == "__main__":
    main()
