"""Scheduler statistics of a running process's threads, for the bench scripts."""
import os


def thread_times(pid):
    """{tid: (seconds on a CPU, seconds runnable but waiting for one)} of every
    thread of pid that can still be read (threads come and go meanwhile)."""
    times = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return times
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run, queued, _ = f.read().split()
        except (OSError, ValueError):
            continue
        times[tid] = (int(run) / 1e9, int(queued) / 1e9)
    return times
