#!/usr/bin/env python3
"""The case loop that the damaged-input and corruption loops share
(tests/fuzz/corrupt.py), with cases that stand in for theirs:

- a case whose input cannot be made (the command that makes it fails, or
  passes the time limit as on a loaded machine) is skipped, counted as such,
  and the loop goes on; the command that passed the limit is killed with
  what it started;
- whatever ends the loop early (SIGTERM, Ctrl-C's SIGINT, to the process or
  to one of its worker threads, as the kernel may hand it on; an error of
  the loop's own) the counts of every case that ended are printed, the
  commands that run are killed and the loop ends with status 2.

It holds with several copies of it running at once on a loaded machine:
nothing in it waits for a time it must keep.

Usage: damaged_loop_test.py SOURCE_ROOT   (exit 0 when every case behaves)
"""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # A zombie is no process that runs.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def pids_in(path):
    try:
        with open(path) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


# How long a loaded machine may take to start cases, stop a loop or end a
# killed command. Only a failing case waits for it: the sleeping commands
# outlast it, so a loop that does not stop cannot pass.
PATIENCE = 120
SLEEP = 4 * PATIENCE


def wait_until(ready):
    deadline = time.time() + PATIENCE
    while not ready() and time.time() < deadline:
        time.sleep(0.05)
    return ready()


def end_commands(pids):
    """Whether every command of pids ended (a killed one may take a moment
    on a loaded machine); those still running are killed."""
    ended = wait_until(lambda: not any(alive(p) for p in pids_in(pids)))
    for p in pids_in(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    return ended


def to_a_worker(pid, sig):
    """Sends sig to a thread of process pid other than its main thread, as
    the kernel may hand a signal to the process."""
    workers = [int(t) for t in os.listdir("/proc/%d/task" % pid) if int(t) != pid]
    libc = ctypes.CDLL(None, use_errno=True)
    if not workers or libc.tgkill(pid, workers[0], sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill of a worker thread of %d" % pid)


# A loop of count cases over jobs threads, run by python3 -c: case n < quick
# ends at once, case n == failing raises an error of the loop's own, the
# others start a command that writes its process id to PIDS and sleeps.
LOOP = r"""
import sys
sys.path.insert(0, sys.argv[1])
import corrupt
count, jobs, quick, failing, pids, sleep = (int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                                           sys.argv[6], sys.argv[7])

def one(kind, n):
    if n == failing:
        raise ValueError("case %d went wrong" % n)
    if n >= quick:
        corrupt.run(["sh", "-c", "echo $$ >> " + pids + "; exec sleep " + sleep])
    return {"n": n, "kind": kind, "verdict": "same"}

results, stopped = corrupt.run_cases(["a"], {"a": 1}, 1, count, jobs, one,
                                     lambda kind, n, why: {"n": n, "kind": kind, "verdict": "skipped"})
corrupt.print_counts(results, ["a"], "verdict", corrupt.VERDICTS, 6)
sys.exit(corrupt.report(results, [], None, None, corrupt.print_stop(results, count, stopped)))
"""


def skipped_cases(fuzz):
    sys.path.insert(0, fuzz)
    import corrupt
    corrupt.TIMEOUT = 2
    with tempfile.TemporaryDirectory() as d:
        pids = os.path.join(d, "pids")

        def one(kind, n):
            if n == 1:
                corrupt.must(["false"])
            if n == 3:
                # A pipeline whose first command outlives the shell.
                corrupt.must(["sh", "-c", "sh -c 'echo $$ >> %s; exec sleep %d' & echo $$ >> %s; wait" %
                              (pids, SLEEP, pids)])
            return {"n": n, "kind": kind, "outcome": "unaffected"}

        results, stopped = corrupt.run_cases(["k"], {"k": 1}, 1, 6, 2, one,
                                             lambda kind, n, why: {"n": n, "kind": kind, "outcome": "skipped",
                                                                   "why": why})
        check(stopped is None, "the loop ran to its end: %s" % stopped)
        check([r["outcome"] for r in results] == ["unaffected", "skipped", "unaffected", "skipped", "unaffected",
                                                  "unaffected"], "cases skipped where no input: %s" % results)
        check("false failed (1)" in results[1]["why"], "the failed command named: %s" % results[1]["why"])
        check("failed (-1000): timeout" in results[3]["why"], "the time limit named: %s" % results[3]["why"])
        ended = end_commands(pids)
        check(len(pids_in(pids)) == 2 and ended,
              "the command past its limit killed with what it started: %s" % pids_in(pids))


def stopped_loops(fuzz):
    cases = [
        # name, how the stop comes (a signal to the process or to one of its
        # worker threads, or an error of the loop's own), count, jobs, quick,
        # failing, stop line
        ("SIGTERM", (os.kill, signal.SIGTERM), 40, 2, 5, -1, "stopped by SIGTERM after 5 of 40 cases"),
        ("Ctrl-C", (os.kill, signal.SIGINT), 40, 3, 4, -1, "stopped by SIGINT after 4 of 40 cases"),
        ("SIGTERM to a worker", (to_a_worker, signal.SIGTERM), 40, 2, 5, -1, "stopped by SIGTERM after 5 of 40 cases"),
        ("Ctrl-C to a worker", (to_a_worker, signal.SIGINT), 40, 3, 4, -1, "stopped by SIGINT after 4 of 40 cases"),
        ("error", None, 40, 2, 3, 3, "stopped by an error of the loop: ValueError: case 3 went wrong after 3 of 40"),
    ]
    for name, stop, count, jobs, quick, failing, line in cases:
        with tempfile.TemporaryDirectory() as d:
            pids = os.path.join(d, "pids")
            p = subprocess.Popen([sys.executable, "-B", "-c", LOOP, fuzz, str(count), str(jobs), str(quick), str(failing),
                                  pids, str(SLEEP)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                if stop is not None:
                    # Every job at work on a case that sleeps.
                    if not wait_until(lambda: len(pids_in(pids)) >= jobs):
                        check(False, "%s: the cases did not start: %s" % (name, pids_in(pids)))
                        continue
                    stop[0](p.pid, stop[1])
                try:
                    out, err = p.communicate(timeout=PATIENCE)
                except subprocess.TimeoutExpired:
                    check(False, "%s: the loop did not stop" % name)
                    continue
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
                ended = end_commands(pids)
            out = out.decode()
            check(p.returncode == 2, "%s: status %d, not 2: %s" % (name, p.returncode, err.decode()[-500:]))
            check(line in out, "%s: no line '%s' in:\n%s" % (name, line, out))
            # kind, cases, then the verdicts: error, same, ...
            all_line = [l.split() for l in out.splitlines() if l.startswith("all ")]
            check(len(all_line) == 1 and all_line[0][1] == str(quick) and all_line[0][3] == str(quick),
                  "%s: the counts of the cases that ended: %s" % (name, all_line))
            check(ended, "%s: commands left running: %s" % (name, pids_in(pids)))


def main():
    # The loop's modules are imported from the source tree, which stays
    # as it is.
    sys.dont_write_bytecode = True
    fuzz = os.path.join(sys.argv[1], "tests", "fuzz")
    skipped_cases(fuzz)
    stopped_loops(fuzz)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
