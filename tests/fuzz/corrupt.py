#!/usr/bin/env python3
"""Corruption loop: damaged inputs through the driver, outputs counted by the peers.

Each case damages one input file of a small, known-good run (a few bytes of a
.bai, .tbi, .idx, BAM or VCF file: random bytes, flipped bits, integer fields
set to edge values or moved a little, cut files) and runs the driver on it. A
case ends in one of:

  error    the run failed with a message (the expected outcome for damage
           that changes what the file says)
  same     exit 0 and the output holds the record count the peer finds
  copied   exit 0 and a damaged record that the peer cannot read either is
           passed on as it is, with the record count right (the merge of
           partial files copies record text unchanged: it checks each
           record's place and shape, not its every field)
  WRONG    exit 0 with another record count, or with an output the peer
           cannot read where the input was readable: damage passed off as a
           result
  CRASH    a signal, a sanitizer report or a timeout
  skipped  the case's input could not be made (a command that makes it
           failed or passed the time limit, as on a loaded machine)

Record counts come from samtools (reads) and bcftools (variant records); for a
damaged data file the expected count is what the peer reads from that same
damaged file (a case the peer cannot read at all expects an error).

Kinds of cases:
  bai       sample.bam with a damaged .bai; ReadWriter over the whole genome
            or over one or two intervals
  bam       damaged sample.bam (compressed bytes; record bytes recompressed,
            re-indexed or with the old index; a cut file)
  tbi, idx  sharded partial outputs of the test driver's "_VarCall" caller
            (VCF and gVCF; .tbi, linear .idx and interval-tree .idx) with one
            damaged index, merged with --merge
  vcf       the same with damaged record bytes of one partial VCF file
  vcfin     truth.vcf.gz with its .tbi or its records damaged, read window by
            window (the test driver's "_VcfEcho"); compared with the records
            bcftools reads on the reference's contigs

Usage: corrupt.py --build BUILD --data DATA --work DIR [--cases N] [--seed S]
                  [--jobs J] [--kinds bai,bam,...] [--json FILE] [--keep DIR]
Prints a summary and every WRONG or CRASH case (its files are kept under
--keep, by default DIR/kept); exits 1 when any case is WRONG or CRASH, else
2 when the loop stopped before its last case (SIGINT, SIGTERM or an error
of its own: the summary is of the cases that ended).
"""

import argparse
import concurrent.futures
import gzip
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading
import traceback

SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "LeakSanitizer")
TIMEOUT = 120
VERDICTS = ("error", "same", "copied", "WRONG", "CRASH", "skipped")

SHARDS = [
    ["--shard", "NC_016833.1:1-100502"],
    ["--shard", "NC_016833.1:100503-215774", "--shard", "NC_016823.1:1-3333"],
    ["--shard", "NC_016823.1:3334-5153,NC_016834.1"],
]
INTERVALS = [
    None,
    ["--interval", "NC_016833.1:100001-101500"],
    ["--interval", "NC_016833.1:1-60000,NC_016834.1:2000-8953"],
    ["--interval", "NC_016823.1"],
]
# name, file extension, environment, emit mode
PARTIAL_SETS = [
    ("vcf-tbi", ".vcf.gz", {}, "variant"),
    ("gvcf-tbi", ".g.vcf.gz", {}, "gvcf"),
    ("vcf-idx", ".vcf", {}, "variant"),
    ("gvcf-idx", ".g.vcf", {}, "gvcf"),
    ("vcf-itree", ".vcf", {"VCF_INDEX_TYPE": "2"}, "variant"),
    ("gvcf-itree", ".g.vcf", {"VCF_INDEX_TYPE": "2"}, "gvcf"),
]


class NotMade(Exception):
    """A command that makes a case's input failed or passed its time limit
    (a loaded machine): the case is skipped and counted as such."""


class Stopped(Exception):
    """The loop is stopping: no command starts any more."""


# Set when the loop stops; the commands running then are killed.
STOPPING = threading.Event()
_running = set()
_running_lock = threading.Lock()


def _kill(p):
    """Kills the process group of p (its session's: a command and what it
    started)."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except OSError:
        pass


def run(argv, env=None, timeout=None):
    """(status, stdout, stderr) of argv under the time limit (TIMEOUT unless
    given): status -1000 when it passed it, its process group killed. Each command runs in
    a session of its own, so that a terminal's Ctrl-C stops the loop, not
    the commands (which would end by a signal, as a crash does); the loop
    kills those that run when it stops."""
    e = dict(os.environ)
    if env:
        e.update(env)
    with _running_lock:
        if STOPPING.is_set():
            raise Stopped()
        p = subprocess.Popen(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        _running.add(p)
    try:
        try:
            out, err = p.communicate(timeout=TIMEOUT if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            _kill(p)
            p.communicate()
            return -1000, "", "timeout"
    finally:
        with _running_lock:
            _running.discard(p)
    if STOPPING.is_set():
        raise Stopped()
    return p.returncode, out.decode("latin-1"), err.decode("latin-1")


def must(argv, env=None, timeout=None):
    """stdout of argv, which makes an input: NotMade where it fails."""
    rc, out, err = run(argv, env, timeout)
    if rc != 0:
        raise NotMade("%s failed (%d): %s" % (" ".join(argv), rc, err[-2000:]))
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_text(path):
    data = read(path)
    return gzip.decompress(data) if path.endswith(".gz") else data


def link(src, dst):
    """dst names src's unchanged bytes (a hard link, or a symbolic one across
    file systems)."""
    try:
        os.link(src, dst)
    except OSError:
        os.symlink(os.path.abspath(src), dst)


def bgzip_bytes(data, work):
    tmp = os.path.join(work, "bgzip.tmp")
    write(tmp, data)
    out = subprocess.run(["bgzip", "-c", tmp], stdout=subprocess.PIPE, check=True).stdout
    os.unlink(tmp)
    return out


def record_lines(text):
    return sum(1 for line in text.split(b"\n") if line and not line.startswith(b"#"))


def data_lines(text):
    """Lines after the header, whatever they start with."""
    lines = [line for line in text.split(b"\n") if line]
    for i, line in enumerate(lines):
        if not line.startswith(b"#"):
            return len(lines) - i
    return 0



# ---- damage -----------------------------------------------------------------

EDGE32 = [0, 1, -1, 0x7FFFFFFF, -0x80000000, 37450, 4681]
EDGE64 = [0, 1, -1, 0x7FFFFFFFFFFFFFFF, -0x8000000000000000, 1 << 40, 1 << 16]


def damage(data, rng, lo=0, hi=None):
    """One to three edits of data[lo:hi]; returns (new bytes, description)."""
    b = bytearray(data)
    hi = len(b) if hi is None else hi
    if hi <= lo:
        return bytes(b), "nothing to damage"
    edits = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.randrange(7)
        at = rng.randrange(lo, hi)
        if kind == 0:
            v = rng.randrange(256)
            edits.append("byte %d=%d" % (at, v))
            b[at] = v
        elif kind == 1:
            bit = rng.randrange(8)
            edits.append("bit %d.%d" % (at, bit))
            b[at] ^= 1 << bit
        elif kind == 2 and at + 4 <= hi:
            at -= (at - lo) % 4
            v = rng.choice(EDGE32)
            edits.append("int32 %d=%d" % (at, v))
            b[at:at + 4] = struct.pack("<i", v)
        elif kind == 3 and at + 8 <= hi:
            at -= (at - lo) % 8
            v = rng.choice(EDGE64)
            edits.append("int64 %d=%d" % (at, v))
            b[at:at + 8] = struct.pack("<q", v)
        elif kind == 4 and at + 4 <= hi:
            # a 32-bit value moved a little (bin ids, counts, positions)
            at -= (at - lo) % 4
            old = struct.unpack("<i", b[at:at + 4])[0]
            v = max(-0x80000000, min(0x7FFFFFFF, old + rng.choice([-1, 1, -7, 7, -47, 47])))
            edits.append("int32 %d %d->%d" % (at, old, v))
            b[at:at + 4] = struct.pack("<i", v)
        elif kind == 5 and at + 8 <= hi:
            # a virtual offset moved by a few bytes or blocks
            at -= (at - lo) % 8
            old = struct.unpack("<Q", b[at:at + 8])[0]
            v = (old + rng.choice([-1, 1, 100, -100, 1 << 16, -(1 << 16), 1 << 24])) & 0xFFFFFFFFFFFFFFFF
            edits.append("uint64 %d %d->%d" % (at, old, v))
            b[at:at + 8] = struct.pack("<Q", v)
        else:
            v = rng.choice([0, 0xFF])
            edits.append("byte %d=%d" % (at, v))
            b[at] = v
    return bytes(b), ", ".join(edits)


def cut(data, rng):
    n = rng.choice([len(data) - 28, len(data) - 1, rng.randrange(len(data)), len(data) - rng.randrange(1, 200)])
    n = max(0, n)
    return data[:n], "cut at %d of %d" % (n, len(data))


# ---- set-up -----------------------------------------------------------------

class Setup:
    # bcftools' complaint about the caller's own header (a FORMAT key it does
    # not declare) is the same for every output; any other one means a
    # garbled output.
    KNOWN_WARNINGS = ("FORMAT 'MIN_DP'",)

    def __init__(self, args):
        self.driver = os.path.join(args.build, "driver")
        self.test_driver = os.path.join(args.build, "tests", "driver_test")
        self.data = args.data
        self.ref = os.path.join(args.data, "ref.fa")
        self.bam = os.path.join(args.data, "sample.bam")
        self.work = args.work
        self.base = os.path.join(self.work, "base")
        self.keep = args.keep or os.path.join(self.work, "kept")
        for exe in (self.driver, self.test_driver):
            if not os.access(exe, os.X_OK):
                sys.exit("corrupt.py: %s is not built" % exe)

    def prepare(self, kinds):
        os.makedirs(self.base, exist_ok=True)
        self.bam_counts = {}
        for i, iv in enumerate(INTERVALS):
            self.bam_counts[i] = self.samtools_count(os.path.join(self.data, "sample.bam"), iv)
            # Our own run must agree before anything is damaged.
            d = os.path.join(self.base, "bam%d" % i)
            os.makedirs(d, exist_ok=True)
            rc, out, err = run(self.read_writer(os.path.join(self.data, "sample.bam"), iv, os.path.join(d, "out.bam")))
            got = self.samtools_count(os.path.join(d, "out.bam"), None) if rc == 0 else None
            if got != self.bam_counts[i]:
                sys.exit("corrupt.py: baseline ReadWriter %s gives %s reads, samtools %s: %s" %
                         (iv, got, self.bam_counts[i], err[-1000:]))
        self.sets = {}
        if kinds & {"tbi", "idx", "vcf"}:
            for name, ext, env, mode in PARTIAL_SETS:
                d = os.path.join(self.base, name)
                os.makedirs(d, exist_ok=True)
                parts = []
                for k, shard in enumerate(SHARDS):
                    part = os.path.join(d, "part%d%s" % (k, ext))
                    must([self.test_driver, "-r", self.ref, "-i", self.bam] + shard + ["--traverse_param", "20000/1000",
                          "--algo", "_VarCall", "--emit_mode", mode, part], env)
                    parts.append(os.path.basename(part))
                merged = os.path.join(d, "merged" + ext)
                must([self.test_driver, "--algo", "_VarCall", "--merge", merged] + [os.path.join(d, p) for p in parts],
                     env)
                whole = os.path.join(d, "whole" + ext)
                must([self.test_driver, "-r", self.ref, "-i", self.bam, "--traverse_param", "20000/1000", "--algo",
                      "_VarCall", "--emit_mode", mode, whole], env)
                count = self.bcftools_count(merged)
                if count is None or count != self.bcftools_count(whole) or not self.index_reads_all(merged, d):
                    sys.exit("corrupt.py: baseline merge of %s gives %s records, the whole run %s" %
                             (name, count, self.bcftools_count(whole)))
                self.sets[name] = (d, ext, env, parts, count)
        self.contigs = {}
        with open(self.ref + ".fai") as f:
            for line in f:
                name, length = line.split("\t")[:2]
                self.contigs[name] = int(length)

    def read_writer(self, bam, interval, out):
        argv = [self.driver, "-t", "2", "-r", self.ref, "-i", bam]
        if interval:
            argv += interval
        return argv + ["--algo", "ReadWriter", out]

    @staticmethod
    def samtools_count(bam, interval):
        argv = ["samtools", "view", "-c", bam]
        if interval:
            argv += interval[1].split(",")
        rc, out, err = run(argv)
        return int(out.strip()) if rc == 0 else None

    def bcftools_count(self, path, strict=True):
        """Records bcftools reads; None when it fails or (strict) complains."""
        rc, out, err = run(["bcftools", "view", "-H", path])
        if rc != 0:
            return None
        for line in err.splitlines() if strict else []:
            if ("[W::" in line or "[E::" in line) and not any(k in line for k in self.KNOWN_WARNINGS):
                return None
        return out.count("\n")

    def index_reads_all(self, path, work):
        """Whether reading window by window through a merged output's index
        (the test driver's _VcfEcho) gives every record bcftools reads."""
        echo = os.path.join(work, "echo.txt")
        rc, _, err = run([self.test_driver, "-r", self.ref, "--algo", "_VcfEcho", "--vcf", path, echo])
        if rc != 0:
            return False
        rc, out, _ = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", path])
        return rc == 0 and read(echo).decode("latin-1").splitlines() == out.splitlines()

    def records_count(self, path, work):
        """bcftools_count of a partial file without the block lines that only
        the merge understands."""
        plain = os.path.join(work, "records.vcf")
        write(plain, b"".join(l for l in read_text(path).splitlines(True) if not l.startswith(b"#FGQB\t")))
        n = self.bcftools_count(plain)
        os.unlink(plain)
        return n


# ---- cases ------------------------------------------------------------------

def classify(rc, err, got, expected):
    if rc == -1000:
        return "CRASH", "timeout"
    if any(m in err for m in SANITIZER_MARKS):
        return "CRASH", "sanitizer report"
    if rc < 0:
        return "CRASH", "signal %d" % -rc
    if rc != 0:
        return "error", ""
    if expected == "copied":
        return "copied", ""
    if expected is None:
        return "WRONG", "exit 0 where the peer cannot read the input"
    if got != expected:
        if isinstance(got, list):  # the records themselves
            return "WRONG", "exit 0 with %d records, expected %d%s" % (
                len(got), len(expected), " (others)" if len(got) == len(expected) else "")
        return "WRONG", "exit 0 with %s records, expected %s" % (got, expected)
    return "same", ""


def error_line(err):
    lines = [l for l in err.splitlines() if "rror" in l]
    return lines[-1] if lines else (err.strip().splitlines() or [""])[-1]


def case_bai(setup, rng, d):
    bam = os.path.join(d, "in.bam")
    link(os.path.join(setup.data, "sample.bam"), bam)
    bai, what = damage(read(os.path.join(setup.data, "sample.bam.bai")), rng)
    write(bam + ".bai", bai)
    i = rng.randrange(len(INTERVALS))
    rc, out, err = run(setup.read_writer(bam, INTERVALS[i], os.path.join(d, "out.bam")))
    got = setup.samtools_count(os.path.join(d, "out.bam"), None) if rc == 0 else None
    return rc, err, got, setup.bam_counts[i], "%s; interval %s" % (what, INTERVALS[i])


def case_bam(setup, rng, d):
    bam = os.path.join(d, "in.bam")
    src = read(os.path.join(setup.data, "sample.bam"))
    old_index = os.path.join(setup.data, "sample.bam.bai")
    how = rng.randrange(4)
    if how == 0:
        data, what = damage(src, rng)
        what = "compressed " + what
        shutil.copy(old_index, bam + ".bai")
    elif how == 1:
        data, what = cut(src, rng)
        shutil.copy(old_index, bam + ".bai")
    else:
        raw = gzip.decompress(src)
        # mostly the header and the first records
        bad, what = damage(raw, rng, 0, min(len(raw), 200000) if rng.random() < 0.7 else len(raw))
        data = bgzip_bytes(bad, d)
        what = "records " + what
        if how == 2:
            what += ", old index"
            shutil.copy(old_index, bam + ".bai")
    write(bam, data)
    if not os.path.exists(bam + ".bai"):
        if run(["samtools", "index", bam])[0] != 0:
            shutil.copy(old_index, bam + ".bai")
            what += ", samtools cannot index it (old index)"
        else:
            what += ", re-indexed"
    # With an index that describes other bytes only the whole file has a
    # known answer: samtools reading it from start to end.
    i = 0 if "old index" in what else rng.randrange(len(INTERVALS))
    rc, out, err = run(setup.read_writer(bam, INTERVALS[i], os.path.join(d, "out.bam")))
    got = setup.samtools_count(os.path.join(d, "out.bam"), None) if rc == 0 else None
    expected = setup.samtools_count(bam, INTERVALS[i])
    return rc, err, got, expected, "%s; interval %s" % (what, INTERVALS[i])


def partial_case(setup, rng, d, kind):
    if kind == "tbi":
        names = [n for n in setup.sets if n.endswith("tbi")]
    elif kind == "idx":
        names = [n for n in setup.sets if not n.endswith("tbi")]
    else:
        names = [n for n in setup.sets if n.startswith("vcf")]
    name = rng.choice(names)
    src, ext, env, parts, count = setup.sets[name]
    files = []
    for p in parts:
        for suffix in ("", ".tbi", ".idx"):
            f = os.path.join(src, p + suffix)
            if os.path.exists(f):
                link(f, os.path.join(d, p + suffix))
        files.append(os.path.join(d, p))
    target = files[rng.randrange(len(files))]
    merged = os.path.join(d, "merged" + ext)
    merge = [setup.test_driver, "--algo", "_VarCall", "--merge", merged] + files
    if kind in ("tbi", "idx"):
        index = target + (".tbi" if ext.endswith(".gz") else ".idx")
        data = read(index)
        os.unlink(index)
        if ext.endswith(".gz"):
            bad, what = damage(gzip.decompress(data), rng)
            write(index, bgzip_bytes(bad, d))
        else:
            bad, what = damage(data, rng)
            write(index, bad)
        what = "%s %s: %s" % (name, os.path.basename(index), what)
        rc, out, err = run(merge, env)
        got = setup.bcftools_count(merged) if rc == 0 else None
        if got == count and not setup.index_reads_all(merged, d):
            got = "%d, of which its index leads to fewer" % got
        return rc, err, got, count, what

    text = read_text(target)
    os.unlink(target)
    body = text.find(b"\n", text.find(b"\n#CHROM") + 1) + 1
    bad, what = damage(text, rng, body, len(text))
    write(target, bgzip_bytes(bad, d) if ext.endswith(".gz") else bad)
    what = "%s %s: records %s" % (name, os.path.basename(target), what)
    # A plain VCF merge copies every record line as it is: the output holds
    # the partial files' record lines, and a line the peer cannot read stays
    # as unreadable as it was.
    lines = sum(record_lines(read_text(f)) for f in files)
    peer_reads = all(setup.records_count(f, d) is not None for f in files)
    rc, out, err = run(merge, env)
    if rc != 0:
        return rc, err, None, None, what
    got = data_lines(read_text(merged))
    if peer_reads:
        return rc, err, setup.bcftools_count(merged), lines, what
    return rc, err, got, "copied" if got == lines else lines, what


def case_vcfin(setup, rng, d):
    vcf = os.path.join(d, "in.vcf.gz")
    if rng.random() < 0.5:
        link(os.path.join(setup.data, "truth.vcf.gz"), vcf)
        bad, what = damage(gzip.decompress(read(os.path.join(setup.data, "truth.vcf.gz.tbi"))), rng)
        write(vcf + ".tbi", bgzip_bytes(bad, d))
        what = "tbi " + what
    else:
        text = gzip.decompress(read(os.path.join(setup.data, "truth.vcf.gz")))
        body = text.find(b"\n", text.find(b"\n#CHROM") + 1) + 1
        bad, what = damage(text, rng, body if rng.random() < 0.8 else 0, len(text))
        write(vcf, bgzip_bytes(bad, d))
        what = "records " + what
        if run(["tabix", "-p", "vcf", vcf])[0] != 0:
            shutil.copy(os.path.join(setup.data, "truth.vcf.gz.tbi"), vcf + ".tbi")
            what += ", old index"
    # The peer's reading of the same file: every record of a reference
    # contig that starts within it.
    rc, out, err = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", vcf])
    expected = None
    if rc == 0:
        expected = [l for l in out.splitlines() if in_reference(setup.contigs, l)]
    echo = os.path.join(d, "echo.txt")
    rc, _, err = run([setup.test_driver, "-r", setup.ref, "--algo", "_VcfEcho", "--vcf", vcf, echo])
    got = read(echo).decode("latin-1").splitlines() if rc == 0 else None
    return rc, err, got, expected, what


def in_reference(contigs, line):
    f = line.split("\t")
    try:
        return f[0] in contigs and 1 <= int(f[1]) <= contigs[f[0]]
    except (ValueError, IndexError):
        return False


CASES = {
    "bai": case_bai,
    "bam": case_bam,
    "tbi": lambda s, r, d: partial_case(s, r, d, "tbi"),
    "idx": lambda s, r, d: partial_case(s, r, d, "idx"),
    "vcf": lambda s, r, d: partial_case(s, r, d, "vcf"),
    "vcfin": case_vcfin,
}
WEIGHTS = {"bai": 6, "bam": 4, "tbi": 3, "idx": 4, "vcf": 2, "vcfin": 3}


def one_case(setup, seed, kind, n):
    rng = random.Random(seed * 1000003 + n)
    d = os.path.join(setup.work, "cases", str(n))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    rc, err, got, expected, what = CASES[kind](setup, rng, d)
    verdict, why = classify(rc, err, got, expected)
    end_case(d, setup.keep if verdict in ("WRONG", "CRASH") else None, n, err)
    return {"n": n, "kind": kind, "verdict": verdict, "why": why, "what": what,
            "message": error_line(err) if rc != 0 else ""}


# ---- running a loop (shared with damaged.py) ---------------------------------

def end_case(d, keep, n, err):
    """Removes the case folder d; first copies it with its stderr to keep/n
    when keep is given (a bad case)."""
    if keep:
        kept = os.path.join(keep, str(n))
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(d, kept, symlinks=True)
        write(os.path.join(kept, "stderr.txt"), err.encode("latin-1"))
    shutil.rmtree(d, ignore_errors=True)


# How often the loop's main thread looks for a stop while cases run: a
# signal may reach any thread, and Python runs its handler only when the
# main thread runs, which a wait without a time limit never does.
POLL_SECONDS = 0.1


def run_cases(kinds, weights, seed, count, jobs, one, skipped):
    """count cases of kinds, drawn by weight from seed, each run as
    one(kind, n) on jobs threads; a case whose input cannot be made (NotMade)
    gives skipped(kind, n, why) instead. Returns the results of the cases
    that ended, in case order, and why the loop stopped before the last
    (None when it did not): SIGINT or SIGTERM (whichever thread the kernel
    hands it to), or an error of the loop's own, printed. A stop kills the
    commands that run and drops the cases they were for; every case that
    ended before it, or ends while the others stop, is counted."""
    rng = random.Random(seed)
    plan = rng.choices(kinds, weights=[weights[k] for k in kinds], k=count)

    def case(n, kind):
        try:
            return one(kind, n)
        except NotMade as e:
            return skipped(kind, n, str(e))

    signals = []
    handlers = {s: signal.signal(s, lambda signum, frame: signals.append(signal.Signals(signum).name))
                for s in (signal.SIGINT, signal.SIGTERM)}
    stopped = None
    pool = concurrent.futures.ThreadPoolExecutor(jobs)
    futures = []
    try:
        futures = [pool.submit(case, n, kind) for n, kind in enumerate(plan)]
        pending = set(futures)
        while pending and not signals:
            done, pending = concurrent.futures.wait(pending, POLL_SECONDS, concurrent.futures.FIRST_COMPLETED)
            failed = [f for f in done if f.exception() is not None]
            if failed:
                e = min(failed, key=futures.index).exception()
                traceback.print_exception(type(e), e, e.__traceback__)
                stopped = "stopped by an error of the loop: %s: %s" % (type(e).__name__, e)
                break
    except Exception as e:  # the loop's own error: the counts so far stand
        traceback.print_exc()
        stopped = "stopped by an error of the loop: %s: %s" % (type(e).__name__, e)
    finally:
        if signals and not stopped and not all(f.done() for f in futures):
            stopped = "stopped by " + signals[0]
        # A second signal is not to cut the stop short.
        for s in handlers:
            signal.signal(s, signal.SIG_IGN)
        if stopped:
            with _running_lock:
                STOPPING.set()
                for p in _running:
                    _kill(p)
        pool.shutdown(wait=True, cancel_futures=True)
        for s, h in handlers.items():
            signal.signal(s, h)
    results = [f.result() for f in futures if f.done() and not f.cancelled() and f.exception() is None]
    results.sort(key=lambda r: r["n"])
    return results, stopped


def print_stop(results, count, stopped):
    """The line of a loop that stopped before its last case; the status it
    ends with unless a case is bad (2)."""
    if not stopped:
        return 0
    print("%s after %d of %d cases: the counts are of those" % (stopped, len(results), count))
    return 2


def print_counts(results, kinds, field, outcomes, width):
    """A table of the results' counts of each outcome (results[i][field])
    by kind, with a line for all."""
    table = {}
    for r in results:
        table.setdefault(r["kind"], dict.fromkeys(outcomes, 0))[r[field]] += 1
    table["all"] = {o: sum(table[k][o] for k in table) for o in outcomes}
    print("%-8s %6s" % ("kind", "cases") + "".join(" %*s" % (width, o) for o in outcomes))
    for k in kinds + ["all"]:
        t = table.get(k, dict.fromkeys(outcomes, 0))
        print("%-8s %6d" % (k, sum(t.values())) + "".join(" %*d" % (width, t[o]) for o in outcomes))


def report(results, bad, describe, json_path, status=0):
    """Prints a line for each bad result, saves all as JSON where asked and
    returns the loop's exit status: 1 when a result is bad, else status."""
    for r in bad:
        print(describe(r))
    if json_path:
        with open(json_path, "w") as f:
            json.dump(results, f, indent=1)
    return 1 if bad else status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cases", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--kinds", default=",".join(CASES))
    ap.add_argument("--json")
    ap.add_argument("--keep", help="where WRONG and CRASH cases are kept (default WORK/kept)")
    args = ap.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in CASES:
            sys.exit("corrupt.py: unknown kind " + k)
    setup = Setup(args)
    try:
        setup.prepare(set(kinds))
    except NotMade as e:
        sys.exit("corrupt.py: " + str(e))
    results, stopped = run_cases(kinds, WEIGHTS, args.seed, args.cases, args.jobs,
                                 lambda kind, n: one_case(setup, args.seed, kind, n),
                                 lambda kind, n, why: {"n": n, "kind": kind, "verdict": "skipped", "why": why,
                                                       "what": "input not made", "message": ""})
    print("corruption loop: %d cases, seed %d" % (len(results), args.seed))
    print_counts(results, kinds, "verdict", VERDICTS, 6)
    status = print_stop(results, args.cases, stopped)
    bad = [r for r in results if r["verdict"] in ("WRONG", "CRASH")]
    return report(results, bad, lambda r: "%s case %d (%s): %s -- %s" % (r["verdict"], r["n"], r["kind"], r["why"],
                                                                          r["what"]), args.json, status)


if __name__ == "__main__":
    sys.exit(main())
