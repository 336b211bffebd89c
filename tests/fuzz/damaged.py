#!/usr/bin/env python3
"""Damaged-input loop over CRAM indexes and files, the index files and records
of VCF inputs, gVCF inputs of the joint genotyper, the parts of merges, panels
of normals, model files, the FASTA reference and BAM files.

Each case damages one input of a small, known-good run (flipped bits, bytes
set, numbers moved or rewritten, lines dropped, repeated or swapped, files
cut) and runs the driver on it under a time limit. A case ends in one of:

  wrong      exit 0 with an output that differs from the undamaged run where
             the damage cannot have changed the data (an index, a sealed or
             checksummed file), or where the peer refuses the damaged file
  hang       the run took longer than the time limit
  sanitizer  a sanitizer report or a signal
  leftover   the run left a temporary file beside its output, or a failed run
             changed or removed an output that was there before it
  error      the run failed with a message
  unaffected exit 0 with the output of the undamaged run
  changed    exit 0 with another output after damage to values no checksum
             covers (record text the peer reads as well, matrix values of a
             panel, options of a rewritten model, reference bases), which
             the damage explains: the kind reads the output against what it
             damaged (only the records over damaged records differ, a merge
             holds what its damaged parts hold, a read differs in the bases
             over changed reference bases, ...). A changed output that no
             value of the damaged input explains is wrong.
  leftover   the run failed and left files in its output folder
  skipped    the case's input could not be made (a command that makes it
             failed or passed the time limit, as on a loaded machine)

A refusal the new kinds expect (gvcfkey, partrec, bamcut, scoreline, bamorder,
bamcigar, bamindex, bai, bammove) is status 1 with a message naming the damaged file (and
for bamorder and bamcigar the damaged read); another status, or a message
that does not name it, is wrong.

Kinds:
  crai     sample.cram with a damaged .crai; ReadWriter over one or two
           regions (the expected count is samtools' on the undamaged file)
  cram     damaged sample.cram bytes with its .crai (samtools reads the same
           damaged file for the expected count; it must fail where samtools
           does)
  vcfidx   a damaged .tbi or .idx of an input of GVCFtyper, VarCal,
           ApplyVarCal, VariantEvaluator or Dedup (its score file)
  vcfbody  damaged record lines of such an input, re-indexed; when bcftools
           refuses the file the driver must fail
  gvcf     a gVCF input of GVCFtyper with a damaged header (no #CHROM line,
           a control byte, a line dropped or rewritten), its .tbi's bins
           renumbered, or damaged records; an output of an earlier run lies
           where GVCFtyper writes and must be left as it was by a refusal
  gvcfkey  a gVCF input of GVCFtyper whose header lacks the definition of
           keys its records use (RAW_MQ, MIN_DP, others): read by their fixed
           meaning with a warning naming the file and each key (the output of
           the undamaged file), or refused
  merge    the parts of sharded jobs given to --merge: Haplotyper VCF, gVCF
           and text VCF parts damaged (records, index), missing (the way on
           run as printed), doubled, swapped, foreign (another algorithm's,
           another command line's), indexed again by tabix, stripped of their
           "#FGQB" lines (which carry the bands at their edges: refused,
           naming the part, as a part its run must write again; that run
           done as printed gives the whole merge), or the
           merge's output given beside them or alone; SV evidence parts (Ondrisk
           --merge_sv_data/--merge_sv_mate) empty, of the other kind,
           doubled, missing or with damaged lines. A wrong set of parts must
           be refused; a damaged part where bcftools refuses it (or an
           evidence line out of its format); a part indexed again by tabix,
           and a merge's output alone, must give the same merge
  partrec  one part of such a merge with a record given twice (refused) or
           dropped (refused where the part's header counts its records,
           otherwise the merge without that record)
  panel    a damaged panel-of-normals file; CNV calling against it
  model    a damaged or rewritten Haplotyper model file (--model)
  fasta    the reference damaged: cut, emptied, bytes or lines changed,
           non-base bytes (0xFF, 0x00, control bytes, '>', digits) written
           over bases or a line end overwritten or moved where every run
           reads (the .fai as it was), the .fai stale (a number moved, lines
           dropped, repeated or swapped) or emptied, or the file bgzipped
           without its .gzi; Haplotyper, TNhaplotyper or a CRAM read through
           ReadWriter on two contigs. Where the file no longer fits its index
           (an oracle here walks the index's layout), or holds a byte that
           is no base in the runs' regions, the run must fail or write what
           it wrote before, and fail where the damage lies among the bases
           every run reads; a run that fails must leave its output folder
           empty (leftover)
  pastend  reads of sample.bam moved to start past their contig's end,
           through ReadWriter or LocusCollector and Dedup: every read kept,
           as samtools keeps it
  bamcut   sample.bam cut at its last data block (with or without its
           end-of-file block) or an earlier one, its index as it was: its
           reads fall short of the index's counts, the run must be refused
  bamindex sample.bam beside the index of its reads before some were added
           or after some were removed, of the same reads in other blocks, or
           of another read set: the run writes what samtools reads through
           an index that fits, or is refused naming the file and the index
           with the command that indexes the file again, which, run as
           printed, makes the run write it
  bai      sample.bam beside its .bai with a bin's number changed (to
           another bin's, a free one or any), a chunk's begin moved later or
           its end earlier, a linear-index entry moved earlier, or bytes
           damaged, read by ReadWriter near the damage or over a region:
           the reads samtools reads through the undamaged index, or a
           refusal naming the index and samtools index (a chunk moved among
           the records of its bins, where samtools loses the same reads
           through it, is changed)
  bamorder the POS of one read of sample.bam raised or lowered in place
           (stored BGZF blocks, the block's CRC written again, the index
           kept), read over a region near it, a shard, or whole by
           ReadWriter or LocusCollector and Dedup: a run that meets the read
           out of order must be refused naming the file and the read;
           otherwise the output is the undamaged run's with that read
           missing or at its new place
  bamcigar one CIGAR word of a read changed in place the same way: an
           operation that does not exist (9 to 15), another length, or
           another operation; a read samtools refuses, or with B, must be
           refused naming the file and the read by every run that reads it;
           any other is taken as samtools takes it
  bammove  records of sample.bam moved in place the same way (two swapped
           where a window of the index begins, the last read of a contig
           swapped with the first of the next, a few moved on by up to 5,000
           records), beside the index of the file before or none, read whole
           or over a region by ReadWriter: a file out of order read whole
           must be refused; every refusal names in.bam, and its fix, run as
           printed (the index, then the sort where that fails), must make
           the run write what samtools reads of the file it leaves
  scoreline Dedup's score file short of a line, or with a read name changed
           in one: both ends of every pair marked alike, or a refusal naming
           the file, the read and the LocusCollector run that mends it
  noseq    reads of sample.bam without their bases (SEQ and QUAL '*', as
           secondary and supplementary records, and some aligners' mapped
           ones, are written; the CIGAR kept), read over a region by an
           algorithm that reads bases: a caller or an evidence count must
           give what the file without those reads gives (but for the
           structural variants, whose read pairs take them), ReadWriter and
           Dedup must write them as they are, TNsnv, the realigner and the
           metrics must give the same output at any thread count. A
           refusal is wrong: such records are legal
  textpart the parts of sharded jobs of the merges that add parts up:
           QualCal's partial tables, Dedup's --metrics (its last shard with
           NO_COOR) and TNsnv's call statistics (--merge --merge_txt), made
           on the shipped data; each begins with its run's shards and ends
           with the record of its run, which holds a digest of the bytes
           before it. One part is damaged (a line dropped, doubled or with a
           number changed, the file cut, bytes changed anywhere, in its
           shards or in its record; for a table, a count of a cell, its
           arguments and layout) or the set (a part missing, given twice,
           copied, its shard run again spelt otherwise, a run of other
           options, a whole run's output or one-shard part beside them,
           another merge's part, two parts swapped, the parts of both lanes'
           jobs, a lane's job short of a part). A wrong set, and a part whose
           bytes before its record changed or that lost or gained lines,
           must be refused with "Error:" and status 1 (naming the part),
           leaving no output (an earlier one as it was); damage to the
           record alone must give the undamaged merge or such a refusal.
           The way on of a refusal of a job short of a part or of a damaged
           part is run as printed (its runs with the job's options, their
           parts where it puts them, in place of those it names) and must
           give the whole run's merge
  svsolver, tranches: see case_svsolver and case_tranches

Usage: damaged.py --build BUILD --data DATA --work DIR [--cases N] [--seed S]
                  [--jobs J] [--timeout SECONDS] [--kinds crai,...]
                  [--json FILE] [--keep DIR]
Prints the counts by outcome per kind and every wrong, hang and sanitizer
case (their files are kept under --keep); exits 1 when there is one, else 2
when the loop stopped before its last case (SIGINT, SIGTERM or an error of
its own: the counts are of the cases that ended).
"""

import argparse
import collections
import concurrent.futures
import difflib
import gzip
import json
import math
import os
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # the source tree stays as it is
import corrupt  # noqa: E402  (damage, cut and file helpers of the older loop)

from corrupt import bgzip_bytes, cut, damage, link, read, write  # noqa: E402

OUTCOMES = ("wrong", "hang", "sanitizer", "leftover", "error", "unaffected", "changed", "skipped")
BAD = ("wrong", "hang", "sanitizer", "leftover")
PYTHON = "/usr/bin/python3"  # the oracle scripts need Debian's numpy

REGIONS = [
    ["--interval", "NC_016833.1:100001-101500"],
    ["--interval", "NC_016833.1:1-60000,NC_016834.1:2000-8953"],
    ["--interval", "NC_016823.1"],
    ["--interval", "NC_016833.1:150000-215774"],
]


def run(argv, env=None):
    return corrupt.run(argv, env)


def sam_records(path):
    """The SAM lines of the reads of a BAM, as samtools reads them."""
    text = subprocess.run(["samtools", "view", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout
    return [l for l in text.split(b"\n") if l]


def must(argv, env=None):
    return corrupt.must(argv, env)


def records(path):
    """A VCF's lines without the "##" header lines (dates, command lines)."""
    text = read(path)
    return records_of(gzip.decompress(text) if path.endswith(".gz") else text)


def inflate(data):
    """A file's text from its bytes (BGZF when they start as gzip does)."""
    return gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


def read_text(path):
    return inflate(read(path))


def column_and_records(text):
    """A VCF text's column line and its record lines."""
    return [l for l in text.split(b"\n") if l.startswith(b"#CHROM")][:1] + body_lines(text)


def records_of(data):
    """records() of a file's bytes (BGZF when they start as gzip does)."""
    text = inflate(data)
    return [l for l in text.split(b"\n") if not l.startswith(b"##")]


def text_lines(path):
    """A text output without its date and command lines."""
    return [l for l in read(path).split(b"\n") if b"Date" not in l and b"CommandLine" not in l]


def classify(rc, err, same, strict):
    """strict: a changed output cannot be right (index or sealed-file damage,
    or a file the peer refuses)."""
    if rc == -1000:
        return "hang"
    if any(m in err for m in corrupt.SANITIZER_MARKS) or rc < 0:
        return "sanitizer"
    if rc != 0:
        return "error"
    if same:
        return "unaffected"
    return "wrong" if strict else "changed"


def error_line(err):
    lines = [l for l in err.splitlines() if "rror" in l or "amaged" in l]
    return lines[-1] if lines else (err.strip().splitlines() or [""])[-1]


def refusal(rc, err, names):
    """The outcome of a case whose run must be refused: a clear error is
    status 1 with a message naming each of names (the damaged files);
    anything else is wrong. Returns (outcome, why it is wrong or "")."""
    outcome = classify(rc, err, False, True)
    if outcome != "error":
        return outcome, ""
    if rc != 1:
        return "wrong", "refused with status %d, not 1" % rc
    missing = [n for n in names if n not in err]
    if missing:
        return "wrong", "the message does not name " + " ".join(missing)
    return "error", ""


# ---- reading a changed output ------------------------------------------------
#
# A run may follow damage to values that no checksum covers, and its output
# then differs from the undamaged run's. That is right only where the damage
# explains it: each kind reads such an output against what it damaged (the
# records over the damaged records' positions, the reads over changed
# reference bases, the duplicate flags of the reads a damaged score line
# speaks of, the records the damaged parts of a merge hold, ...). A changed
# output that no value of the damaged input explains is wrong; a kind that
# cannot tell says in its code what it accepts and why.

def body_lines(text):
    """The record lines of a VCF text: not empty, not starting with '#'."""
    return [l for l in text.split(b"\n") if l and not l.startswith(b"#")]


def shown(line, width=100):
    """A line quoted for a case's description."""
    return repr(line[:width])[1:]


INFO_END = re.compile(rb"(?:^|;)END=(-?[0-9]+)(?:;|$)")
EVERYWHERE = (None, -(1 << 62), 1 << 62)


def vcf_span(line):
    """(contig, first, last) of the bases a record line covers: its POS to
    the end of its REF, or to its INFO END (either way round, a damaged END
    may lie before POS); None when POS is no number."""
    f = line.split(b"\t")
    try:
        pos = int(f[1])
    except (IndexError, ValueError):
        return None
    ends = [pos, pos + max(len(f[3]) if len(f) > 3 else 1, 1) - 1]
    m = INFO_END.search(f[7]) if len(f) > 7 else None
    if m:
        ends.append(int(m.group(1)))
    return f[0], min(ends), max(ends)


def covered(span, spans, margin=0):
    """Whether span (contig, first, last) overlaps one of spans, each
    widened by margin; a span of contig None lies on every contig."""
    contig, lo, hi = span
    return any((c is None or c == contig) and lo <= b + margin and hi >= a - margin for c, a, b in spans)


def changed_hunks(a, b):
    """The hunks in which the line lists a and b differ: (i1, i2, j1, j2),
    a[i1:i2] replaced by b[j1:j2]."""
    lo = 0
    while lo < min(len(a), len(b)) and a[lo] == b[lo]:
        lo += 1
    hi = 0
    while hi < min(len(a), len(b)) - lo and a[len(a) - 1 - hi] == b[len(b) - 1 - hi]:
        hi += 1
    m = difflib.SequenceMatcher(None, a[lo:len(a) - hi], b[lo:len(b) - hi], autojunk=False)
    return [(lo + i1, lo + i2, lo + j1, lo + j2) for tag, i1, i2, j1, j2 in m.get_opcodes() if tag != "equal"]


def first_span(s):
    return s[0] if isinstance(s, list) else s


def damaged_spans(old, new, span=vcf_span):
    """Where the record lines of the text new differ from those of old: the
    spans of the lines dropped, added or rewritten; where a new line cannot
    be read, everything between the records around it."""
    a, b = body_lines(old), body_lines(new)
    spans = []
    for i1, i2, j1, j2 in changed_hunks(a, b):
        for line in a[i1:i2] + b[j1:j2]:
            s = span(line)
            if s:
                spans += s if isinstance(s, list) else [s]
                continue
            before = first_span(span(a[i1 - 1])) if i1 > 0 else None
            after = first_span(span(a[i2])) if i2 < len(a) else None
            if before is None or after is None:
                spans.append(EVERYWHERE)
            elif before[0] == after[0]:
                spans.append((before[0], before[1], after[2]))
            else:
                spans += [(before[0], before[1], EVERYWHERE[2]), (after[0], EVERYWHERE[1], after[2])]
    return spans


def differing_lines(base, out):
    """The lines of each list that the other lacks, counting repeats; when
    both hold the same lines in another order, the first out of place."""
    cb, co = collections.Counter(base), collections.Counter(out)
    lines = list((cb - co).elements()) + list((co - cb).elements())
    if not lines and base != out:
        lines = [next(o for b, o in zip(base, out) if b != o)]
    return lines


def unexplained_records(base, out, spans, margin=0, span=vcf_span):
    """Why out, a changed list of records, differs from base where no
    damaged span (widened by margin) lies; None when every differing record
    lies on one."""
    for line in differing_lines(base, out):
        s = span(line)
        if s is None or not covered(s, spans, margin):
            return "record %s differs away from the damage" % shown(line)
    return None


def read_change(outcome, what, why):
    """A changed outcome stands where why (what the damage cannot explain,
    worked out only for a change) is None; otherwise it is wrong."""
    if outcome != "changed":
        return outcome, what
    reason = why()
    return ("changed", what) if reason is None else ("wrong", what + "; " + reason)


class Setup:
    def __init__(self, args):
        self.build = args.build
        self.driver = os.path.join(args.build, "driver")
        self.modelfile = os.path.join(args.build, "tests", "modelfile")
        self.data = args.data
        self.ref = os.path.join(args.data, "ref.fa")
        self.bam = os.path.join(args.data, "sample.bam")
        self.cram = os.path.join(args.data, "sample.cram")
        self.work = args.work
        self.jobs = args.jobs
        self.base = os.path.join(self.work, "base")
        self.keep = args.keep or os.path.join(self.work, "kept")
        self.src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        for exe in (self.driver, self.modelfile):
            if not os.access(exe, os.X_OK):
                sys.exit("damaged.py: %s is not built" % exe)

    def path(self, name):
        return os.path.join(self.base, name)

    # ---- the undamaged runs ----------------------------------------------

    def prepare(self, kinds):
        os.makedirs(self.base, exist_ok=True)
        if kinds & {"crai", "cram"}:
            self.cram_counts = [self.samtools_count(self.cram, r) for r in REGIONS]
            for i, r in enumerate(REGIONS):
                rc, err, got = self.read_writer(self.cram, r, self.path("cram%d.bam" % i))
                if got != self.cram_counts[i]:
                    sys.exit("damaged.py: baseline ReadWriter on %s %s gives %s reads, samtools %s: %s" %
                             (self.cram, r, got, self.cram_counts[i], err[-1000:]))
        if kinds & {"vcfidx", "vcfbody", "gvcf", "gvcfkey", "tranches"}:
            self.prepare_vcf_inputs()
        if kinds & {"gvcf", "gvcfkey"}:
            self.prepare_gvcf()
        if kinds & {"merge", "partrec"}:
            self.prepare_merge()
        if kinds & {"pastend", "bamcut", "bamorder", "bamcigar", "bammove", "noseq"}:
            self.prepare_reads()
        if "bamindex" in kinds:
            self.prepare_bamindex()
        if "bai" in kinds:
            self.bai = read(self.bam + ".bai")
            self.bai_offsets = bam_record_offsets(self.bam)
            self.bai_contigs = [(m.group(1).decode(), int(m.group(2))) for m in re.finditer(
                rb"@SQ\tSN:([^\t\n]+)\tLN:([0-9]+)", subprocess.run(["samtools", "view", "-H", self.bam],
                                                                      stdout=subprocess.PIPE, check=True).stdout)]
            # sample.bam with its own index, for samtools' counts.
            link(self.bam, self.path("sample-undamaged.bam"))
            link(self.bam + ".bai", self.path("sample-undamaged.bam.bai"))
        if kinds & {"bamorder", "bamcigar", "bammove"}:
            stored = self.path("stored.bam")
            must(["samtools", "view", "--no-PG", "-u", "-o", stored, self.bam])
            must(["samtools", "index", stored])
            self.stored = StoredBam(stored)
            self.stored_cram = self.path("stored.cram")
            must(["samtools", "view", "-C", "-T", self.ref, "-o", self.stored_cram, stored])
            must(["samtools", "index", self.stored_cram])
        if "scoreline" in kinds:
            self.prepare_score_lines()
        if "panel" in kinds:
            self.prepare_panel()
        if "model" in kinds:
            self.prepare_model()
        if "fasta" in kinds:
            self.prepare_fasta()
        if "textpart" in kinds:
            prepare_text_parts(self, self.jobs)

    def prepare_vcf_inputs(self):
        b = self.path
        # Several windows of the linear index on the first contig, the whole
        # of the two small ones.
        must([self.driver, "-t", "2", "-r", self.ref, "-i", self.bam, "--interval",
              "NC_016833.1:1-70000,NC_016823.1,NC_016834.1", "--algo", "Haplotyper", "--emit_mode", "gvcf",
              b("in.g.vcf.gz")])
        must([self.driver, "-t", "2", "-r", self.ref, "-i", self.bam, "--interval", "NC_016823.1",
              "--algo", "Haplotyper", "--emit_mode", "gvcf", b("plain.g.vcf")])
        must([PYTHON, os.path.join(self.src, "tests/algo/varcal/oracles/synthetic_calls.py"), self.base, "2000",
              "17"])
        for name in ("calls", "resource"):
            must(["bgzip", "-f", b(name + ".vcf")])
            must(["tabix", "-f", "-p", "vcf", b(name + ".vcf.gz")])
        must(self.varcal_argv(b("calls.vcf.gz"), b("resource.vcf.gz"), b("recal.vcf.gz"), b("vc.tranches")))
        must([self.driver, "-t", "2", "-i", self.bam, "--algo", "LocusCollector", b("score.txt.gz")])
        # consumer -> (its inputs, how to run it, what it writes)
        self.consumers = {
            "GVCFtyper": (["in.g.vcf.gz", "plain.g.vcf"], self.gvcftyper),
            "VarCal": (["calls.vcf.gz", "resource.vcf.gz"], self.varcal),
            "ApplyVarCal": (["calls.vcf.gz", "recal.vcf.gz"], self.applyvarcal),
            "VariantEvaluator": (["calls.vcf.gz", "resource.vcf.gz"], self.vareval),
            "Dedup": (["score.txt.gz"], self.dedup),
        }
        self.vcf_baseline = {}
        for name, (inputs, runner) in self.consumers.items():
            d = self.path("run-" + name)
            os.makedirs(d, exist_ok=True)
            files = {f: b(f) for f in inputs}
            rc, err, out = runner(files, d)
            if rc != 0:
                sys.exit("damaged.py: baseline %s failed: %s" % (name, err[-2000:]))
            self.vcf_baseline[name] = out

    def prepare_gvcf(self):
        d = self.path("run-gvcf")
        os.makedirs(d, exist_ok=True)
        self.gvcf_out = os.path.join(d, "out.vcf.gz")
        must(self.gvcftyper_argv(self.path("in.g.vcf.gz"), self.gvcf_out))

    READS_RUNNERS = ["ReadWriter", "ReadWriter -r", "Dedup"]

    def prepare_reads(self):
        self.sam_header = subprocess.run(["samtools", "view", "-H", self.bam], stdout=subprocess.PIPE,
                                         check=True).stdout
        self.sam = sam_records(self.bam)
        d = self.path("run-reads")
        os.makedirs(d, exist_ok=True)
        rc, err, self.dedup_out, _ = self.reads_run("Dedup", self.bam, d)
        if rc != 0:
            sys.exit("damaged.py: baseline Dedup failed: " + err[-2000:])

    def reads_run(self, runner, bam, d):
        """A run over every read of bam, its outputs in the folder d: the
        reads written by ReadWriter (with or without the reference), or
        LocusCollector then Dedup. (rc, stderr, the output's SAM lines, what
        a failed run left in d)."""
        job = [self.driver, "-t", "2"] + (["-r", self.ref] if runner == "ReadWriter -r" else []) + ["-i", bam]
        out = os.path.join(d, "out.bam")
        if runner == "Dedup":
            score = os.path.join(d, "score.txt.gz")
            rc, _, err = run(job + ["--algo", "LocusCollector", score])
            if rc == 0:
                rc, _, err = run(job + ["--algo", "Dedup", "--score_info", score, out])
                left = [f for f in os.listdir(d) if f not in ("score.txt.gz", "score.txt.gz.tbi")]
            else:
                left = os.listdir(d)
        else:
            rc, _, err = run(job + ["--algo", "ReadWriter", out])
            left = os.listdir(d)
        if rc != 0:
            return rc, err, None, " ".join(sorted(left))
        return rc, err, sam_records(out), ""

    def prepare_bamindex(self):
        """sample.bam written again by samtools from its SAM text (so that a
        file made from part of its reads shares its leading blocks) and
        indexed; its header and records."""
        text = subprocess.run(["samtools", "view", "--no-PG", "-h", self.bam], stdout=subprocess.PIPE,
                              check=True).stdout
        lines = [l for l in text.split(b"\n") if l]
        self.index_header = b"".join(l + b"\n" for l in lines if l.startswith(b"@"))
        self.index_reads = [l for l in lines if not l.startswith(b"@")]
        self.index_contigs = [m.group(1) for m in (re.match(rb"@SQ\t(?:.*\t)?SN:([^\t]+)", l) for l in lines) if m]
        self.index_full = self.path("index-full.bam")
        self.index_bam(self.index_reads, self.index_full)
        must(["samtools", "index", self.index_full])

    def index_bam(self, reads, path, options=()):
        """A BAM of the header of prepare_bamindex and the SAM lines reads."""
        sam = path + ".sam"
        write(sam, self.index_header + b"".join(l + b"\n" for l in reads))
        must(["samtools", "view", "--no-PG", "-b"] + list(options) + ["-o", path, sam])
        os.unlink(sam)

    # Dedup runs of the scoreline kind: driver options, Dedup's options.
    SCORE_RUNS = [(["-t", "2"], []), (["-t", "1"], []), (["-t", "3", "--traverse_param", "10000/100"], []),
                  (["-t", "2"], ["--fixmate"]), (["-t", "2"], ["--clip", "0"])]

    def prepare_score_lines(self):
        d = self.path("scoreline")
        os.makedirs(d, exist_ok=True)
        self.score_file = os.path.join(d, "score.txt.gz")
        must([self.driver, "-t", "2", "-i", self.bam, "--algo", "LocusCollector", "--fun", "score_info",
              self.score_file])
        self.score_baseline = []
        for k in range(len(self.SCORE_RUNS)):
            rc, err, out = self.score_run(k, self.score_file, os.path.join(d, "base%d.bam" % k))
            if rc != 0:
                sys.exit("damaged.py: baseline Dedup %s failed: %s" % (self.SCORE_RUNS[k], err[-2000:]))
            self.score_baseline.append(out)

    def score_run(self, k, score, out):
        """Dedup run k of SCORE_RUNS with the score file: (rc, stderr, the
        (name, flag, contig, position) of each read written, None when it
        failed)."""
        driver_args, algo_args = self.SCORE_RUNS[k]
        rc, _, err = run([self.driver] + driver_args + ["-i", self.bam, "--algo", "Dedup", "--score_info", score] +
                         algo_args + [out])
        return rc, err, [tuple(l.split(b"\t")[:4]) for l in sam_records(out)] if rc == 0 else None

    def gvcftyper_argv(self, gvcf, out):
        return [self.driver, "-t", "2", "-r", self.ref, "--algo", "GVCFtyper", out, gvcf]

    MERGE_SHARDS = ["NC_016833.1:1-100502", "NC_016833.1:100503-215774,NC_016823.1:1-3333",
                    "NC_016823.1:3334-5153,NC_016834.1"]

    def prepare_merge(self):
        d = self.path("merge")
        os.makedirs(d, exist_ok=True)
        m = lambda name: os.path.join(d, name)
        job = [self.driver, "-t", "2", "-r", self.ref, "-i", self.bam]
        # kind -> (file extension, parts, the merged output's bytes, its
        # index's); merge_options: kind -> the Haplotyper segment's options
        self.merge_sets, self.merge_options = {}, {}
        for kind, ext, extra in (("vcf", ".vcf.gz", []), ("gvcf", ".g.vcf.gz", ["--emit_mode", "gvcf"]),
                                 ("text", ".vcf", [])):
            parts = []
            self.merge_options[kind] = extra
            for i, shard in enumerate(self.MERGE_SHARDS):
                parts.append(m("%s%d%s" % (kind, i, ext)))
                must(self.merge_part_argv(kind, [shard], parts[-1]))
            out = m("merged" + ext)
            must([self.driver, "--algo", "Haplotyper", "--merge", out] + parts)
            self.merge_sets[kind] = (ext, parts, read(out), read(index_of(out)))
        # Parts of shard 1 that belong to no job above.
        # (The VCF job's part in the gVCF job: another command line.)
        self.foreign = {"vcf": [m("ondrisk1.vcf.gz"), m("conf1.vcf.gz")], "gvcf": [self.merge_sets["vcf"][1][1]],
                        "text": [self.merge_sets["gvcf"][1][1], m("ondrisk1.vcf.gz")]}
        must(job + ["--shard", self.MERGE_SHARDS[1], "--algo", "Ondrisk", "--tumor_sample", "small1",
                    "--disable_detector", "sv", self.foreign["vcf"][0]])
        must(job + ["--shard", self.MERGE_SHARDS[1], "--algo", "Haplotyper", "--call_conf", "20",
                    self.foreign["vcf"][1]])
        # SV evidence of a simulated tumour-normal pair, collected in three
        # sharded runs.
        pair = m("svpair")
        os.makedirs(pair, exist_ok=True)
        must(["sh", os.path.join(self.src, "tests/algo/sv/make-sim-pair.sh"), pair])
        self.evidence = {"data": [], "mate": []}
        for i, shard in enumerate(["NC_016833.1:1-100000", "NC_016833.1:100001-215774", "NC_016823.1,NC_016834.1"]):
            data, mate = m("d%d.vcf.gz" % i), m("m%d.vcf.gz" % i)
            must([self.driver, "-t", "2", "-r", os.path.join(pair, "ref.fa"), "-i",
                  os.path.join(pair, "set", "tumor.bam"), "-i", os.path.join(pair, "set", "normal.bam"), "--shard",
                  shard, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                  "--data_tmp_output", data, "--mate_tmp_output", mate, m("sv%d" % i)])
            self.evidence["data"].append(data)
            self.evidence["mate"].append(mate)
        self.evidence_merged = {}
        for kind, parts in self.evidence.items():
            out = m("merged.%s.vcf.gz" % kind)
            must([self.driver, "--algo", "Ondrisk", "--merge_sv_" + kind, out] + parts)
            self.evidence_merged[kind] = records(out)

    def merge_part_argv(self, kind, shards, out):
        """The Haplotyper run of a job of the merge kind's set kind over
        shards that writes its part at out."""
        return [self.driver, "-t", "2", "-r", self.ref, "-i", self.bam] + \
            [w for v in shards for w in ("--shard", v)] + ["--algo", "Haplotyper"] + self.merge_options[kind] + [out]

    def varcal_argv(self, calls, resource, out, tranches):
        return [self.driver, "-t", "2", "-r", self.ref, "--algo", "VarCal", "--vcf", calls, "--resource", resource,
                "--resource_param", "res,known=true,training=true,truth=true,prior=15", "--annotation", "QD",
                "--annotation", "FS", "--annotation", "SOR", "--max_gaussians", "4", "--tranches_file", tranches,
                out]

    def gvcftyper(self, files, d):
        outs = []
        err_all = ""
        for f in ("in.g.vcf.gz", "plain.g.vcf"):
            out = os.path.join(d, "gt-%s.vcf.gz" % f.split(".")[0])
            rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "--algo", "GVCFtyper", "-v", files[f], out])
            if rc != 0:
                return rc, err, None
            err_all += err
            outs.append(records(out))
        return 0, err_all, outs

    def varcal(self, files, d):
        out, tranches = os.path.join(d, "recal.vcf.gz"), os.path.join(d, "vc.tranches")
        rc, _, err = run(self.varcal_argv(files["calls.vcf.gz"], files["resource.vcf.gz"], out, tranches))
        return rc, err, (records(out), text_lines(tranches)) if rc == 0 else None

    def applyvarcal(self, files, d):
        out = os.path.join(d, "applied.vcf.gz")
        rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "--algo", "ApplyVarCal", "--vcf",
                          files["calls.vcf.gz"], "--var_type", "SNP", "--recal", files["recal.vcf.gz"],
                          "--tranches_file", self.path("vc.tranches"), "--sensitivity", "99", out])
        return rc, err, records(out) if rc == 0 else None

    def vareval(self, files, d):
        out = os.path.join(d, "eval.txt")
        rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "--algo", "VariantEvaluator", "--eval",
                          files["calls.vcf.gz"], "--comp", files["resource.vcf.gz"], out])
        return rc, err, text_lines(out) if rc == 0 else None

    def dedup(self, files, d):
        out = os.path.join(d, "dedup.bam")
        rc, _, err = run([self.driver, "-t", "2", "-i", self.bam, "--algo", "Dedup", "--score_info",
                          files["score.txt.gz"], out])
        if rc != 0:
            return rc, err, None
        return rc, err, [tuple(l.split(b"\t")[:4]) for l in sam_records(out)]

    def prepare_panel(self):
        rng = random.Random(21)
        targets = 300
        eff = [math.exp(0.3 * rng.gauss(0, 1)) for _ in range(targets)]
        counts = []
        for _ in range(31):
            depth = 600 * math.exp(0.2 * rng.gauss(0, 1))
            counts.append([round(depth * eff[t] * math.exp(0.05 * rng.gauss(0, 1))) for t in range(targets)])
        tumour = counts.pop()
        for t in range(100, 150):
            tumour[t] = round(tumour[t] * 1.5)

        def table(path, names, rows):
            lines = ["##fileFormat  = tsv", "##title= Read counts per target and sample",
                     "contig\tstart\tstop\tname\t" + "\t".join(names)]
            for t in range(targets):
                lines.append("NC_016833.1\t%d\t%d\tT%d\t" % (1000 + 200 * t, 1100 + 200 * t, t) +
                             "\t".join(str(r[t]) for r in rows))
            write(path, ("\n".join(lines) + "\n").encode())

        table(self.path("normals.tsv"), ["n%d" % (i + 1) for i in range(30)], counts)
        table(self.path("tumour.tsv"), ["tumour"], [tumour])
        must([self.driver, "-t", "2", "-r", self.ref, "--algo", "CNV", "--coverage", self.path("normals.tsv"),
              "--create_pon", self.path("pon.h5")])
        # The same panel in the oldest file format, without metadata
        # checksums, as older builds wrote it.
        write(self.path("h5.jobs"), ("earliest %s %s\n" % (self.path("pon.h5"), self.path("pon-v0.h5"))).encode())
        must([PYTHON, os.path.join(self.src, "tests/algo/cnv/oracles/h5_oracle.py"), self.path("h5.jobs")])
        d = self.path("run-panel")
        os.makedirs(d, exist_ok=True)
        rc, err, self.panel_out = self.cnv_call(self.path("pon.h5"), d)
        if rc != 0:
            sys.exit("damaged.py: baseline CNV calling failed: " + err[-2000:])
        rc, err, old = self.cnv_call(self.path("pon-v0.h5"), d)
        if old != self.panel_out:
            sys.exit("damaged.py: the oldest-format panel calls otherwise: " + err[-2000:])

    def cnv_call(self, pon, d):
        out = os.path.join(d, "calls.seg")
        rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "--algo", "CNV", "--coverage",
                          self.path("tumour.tsv"), "--pon", pon, out])
        return rc, err, (read(out), read(out + ".tn.tsv")) if rc == 0 else None

    MODEL_PARAM = "--min_base_qual 10 --pcr_indel_model NONE --call_conf 20 --emit_conf 10 --max_alt_alleles 6"

    def prepare_model(self):
        write(self.path("model.h"), b"##Created on 2024-1-1 by Kelmaron Inc \n")
        self.model_doc = {"algo_name": "Haplotyper", "model_ID": "HM1", "algo_param": self.MODEL_PARAM}
        write(self.path("model.json"), json.dumps(self.model_doc).encode())
        must([self.modelfile, "pack", self.path("model.h"), self.path("model.json"), self.path("hap.model")])
        d = self.path("run-model")
        os.makedirs(d, exist_ok=True)
        rc, err, self.model_out = self.haplotyper(self.path("hap.model"), d)
        if rc != 0:
            sys.exit("damaged.py: baseline Haplotyper with a model failed: " + err[-2000:])

    def haplotyper(self, model, d, params=()):
        """Haplotyper with the model file model, or without one and with
        the options params where they would stand."""
        out = os.path.join(d, "hap.vcf.gz")
        rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "-i", self.bam, "--interval", "NC_016823.1",
                          "--algo", "Haplotyper"] + (["--model", model] if model else list(params)) + [out])
        return rc, err, records(out) if rc == 0 else None

    # Runs of the fasta kind: each reads bases of two contigs (the callers
    # for their calls, ReadWriter to decode a CRAM).
    FASTA_REGION = "NC_016823.1,NC_016834.1:1-4000"

    def fasta_runners(self):
        region = ["--interval", self.FASTA_REGION]
        return {
            "Haplotyper": ([self.bam], region + ["--algo", "Haplotyper"], "calls.vcf.gz"),
            "TNhaplotyper": ([self.bam], region + ["--algo", "TNhaplotyper", "--tumor_sample", "small1"],
                             "calls.vcf.gz"),
            "CRAM ReadWriter": ([self.cram], region + ["--algo", "ReadWriter"], "reads.bam"),
        }

    def fasta_run(self, runner, ref, out_dir):
        inputs, argv, output = self.fasta_runners()[runner]
        os.makedirs(out_dir, exist_ok=True)
        out = os.path.join(out_dir, output)
        cmd = [self.driver, "-t", "2", "-r", ref]
        for i in inputs:
            cmd += ["-i", i]
        rc, _, err = run(cmd + argv + [out])
        if rc != 0:
            return rc, err, None
        if out.endswith(".bam"):
            return rc, err, sam_records(out)
        return rc, err, records(out)

    def prepare_fasta(self):
        self.fasta_out = {}
        for runner in self.fasta_runners():
            rc, err, out = self.fasta_run(runner, self.ref, self.path("run-fasta"))
            if rc != 0:
                sys.exit("damaged.py: baseline %s failed: %s" % (runner, err[-2000:]))
            self.fasta_out[runner] = out

    # ---- peers -------------------------------------------------------------

    def samtools_count(self, path, region):
        # The reference is given: samtools would otherwise look for it on
        # the network.
        argv = ["samtools", "view", "-c", "-T", self.ref, path]
        if region:
            argv += region[1].split(",")
        rc, out, err = run(argv)
        if rc != 0 or "[E::" in err:
            return None
        return int(out.strip())

    def read_writer(self, path, region, out):
        argv = [self.driver, "-t", "2", "-r", self.ref, "-i", path] + region + ["--algo", "ReadWriter", out]
        rc, _, err = run(argv)
        got = self.samtools_count(out, None) if rc == 0 else None
        return rc, err, got

    @staticmethod
    def bcftools_refuses(path):
        rc, out, err = run(["bcftools", "view", "-H", path])
        return rc != 0 or "[E::" in err

    @staticmethod
    def bcftools_refuses_part(path, d):
        """Whether bcftools refuses the records of a partial file (its block
        lines, which only the merge reads, left out)."""
        try:
            text = corrupt.read_text(path)
        except (OSError, EOFError, zlib.error):
            return True
        peer = os.path.join(d, "peer.vcf")
        write(peer, b"\n".join(l for l in text.split(b"\n") if not l.startswith(b"#FGQB")))
        refused = Setup.bcftools_refuses(peer)
        os.unlink(peer)
        return refused


# ---- damage of text files ----------------------------------------------------

NUMBERS = re.compile(rb"-?[0-9]+")


def rewrite_number(text, rng):
    """One number of text set to an edge value or moved a little."""
    found = list(NUMBERS.finditer(text))
    if not found:
        return text, "no number"
    m = rng.choice(found)
    old = int(m.group())
    new = rng.choice([0, 1, -1, -2, 2147483647, -2147483648, 4294967296, 1 << 40, old + 1, old - 1, old * 2,
                      old // 2, old + 1000, old - 1000, old + 65536])
    return text[:m.start()] + str(new).encode() + text[m.end():], "number at %d: %d -> %d" % (m.start(), old, new)


def damage_lines(text, rng, first=0):
    """Drops, repeats or swaps lines at or after line first; or rewrites a
    number; or damages bytes."""
    lines = text.split(b"\n")
    last = len(lines) - (1 if lines and lines[-1] == b"" else 0)
    if last <= first:
        return damage(text, rng)
    i = rng.randrange(first, last)
    how = rng.randrange(6)
    if how == 0:
        del lines[i]
        return b"\n".join(lines), "line %d dropped" % i
    if how == 1:
        lines.insert(i, lines[i])
        return b"\n".join(lines), "line %d repeated" % i
    if how == 2 and last - first > 1:
        j = rng.randrange(first, last)
        lines[i], lines[j] = lines[j], lines[i]
        return b"\n".join(lines), "lines %d and %d swapped" % (i, j)
    if how in (2, 3, 4):
        line, what = rewrite_number(lines[i], rng)
        lines[i] = line
        return b"\n".join(lines), "line %d %s" % (i, what)
    start = sum(len(l) + 1 for l in lines[:first])
    return damage(text, rng, start, len(text))


def damage_compressed_text(data, rng, first_line=0):
    """data is gzip or BGZF text: mostly its text damaged and compressed again,
    sometimes the compressed bytes or a cut file."""
    r = rng.random()
    if r < 0.75:
        bad, what = damage_lines(gzip.decompress(data), rng, first_line)
        return gzip.compress(bad), "text " + what
    if r < 0.9:
        bad, what = damage(data, rng)
        return bad, "compressed " + what
    return cut(data, rng)


# ---- cases -------------------------------------------------------------------

def case_crai(s, rng, d):
    cram = os.path.join(d, "in.cram")
    link(s.cram, cram)
    bad, what = damage_compressed_text(read(s.cram + ".crai"), rng)
    write(cram + ".crai", bad)
    i = rng.randrange(len(REGIONS))
    rc, err, got = s.read_writer(cram, REGIONS[i], os.path.join(d, "out.bam"))
    return classify(rc, err, got == s.cram_counts[i], True), err, "%s; %s" % (what, REGIONS[i][1])


def case_cram(s, rng, d):
    cram = os.path.join(d, "in.cram")
    src = read(s.cram)
    if rng.random() < 0.8:
        # mostly the file definition, the header and the first containers
        hi = len(src) if rng.random() < 0.3 else 40000
        data, what = damage(src, rng, 0, hi)
    else:
        data, what = cut(src, rng)
    write(cram, data)
    shutil.copy(s.cram + ".crai", cram + ".crai")
    # Mostly the whole file, so that the damage is read.
    region = rng.choice(REGIONS) if rng.random() < 0.3 else []
    expected = s.samtools_count(cram, region)
    rc, err, got = s.read_writer(cram, region, os.path.join(d, "out.bam"))
    return (classify(rc, err, expected is not None and got == expected, True), err,
            "%s; %s" % (what, region[1] if region else "whole file"))


def vcf_inputs(s, rng, d):
    name = rng.choice(sorted(s.consumers))
    inputs, runner = s.consumers[name]
    files = {}
    for f in inputs:
        files[f] = os.path.join(d, f)
        for suffix in ("", ".tbi", ".idx"):
            if os.path.exists(s.path(f + suffix)):
                link(s.path(f + suffix), files[f] + suffix)
    return name, runner, files, rng.choice(inputs)


def case_vcfidx(s, rng, d):
    name, runner, files, target = vcf_inputs(s, rng, d)
    index = files[target] + (".tbi" if target.endswith(".gz") else ".idx")
    data = read(index)
    os.unlink(index)
    if index.endswith(".tbi"):
        r = rng.random()
        if r < 0.85:
            bad, what = damage(gzip.decompress(data), rng)
            bad = bgzip_bytes(bad, d)
        else:
            bad, what = damage(data, rng)
            what = "compressed " + what
    else:
        bad, what = damage(data, rng)
    write(index, bad)
    rc, err, out = runner(files, d)
    return classify(rc, err, out == s.vcf_baseline[name], True), err, "%s %s: %s" % (name, os.path.basename(index),
                                                                                     what)


def case_vcfbody(s, rng, d):
    name, runner, files, target = vcf_inputs(s, rng, d)
    if not target.endswith(".gz"):
        target = sorted(f for f in files if f.endswith(".gz"))[0]
    path = files[target]
    text = gzip.decompress(read(path))
    os.unlink(path)
    os.unlink(path + ".tbi")
    header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"#"))
    if rng.random() < 0.7:
        bad, what = damage_lines(text, rng, header_lines)
    else:
        body = text.find(b"\n", text.find(b"\n#CHROM") + 1) + 1
        bad, what = damage(text, rng, body, len(text))
    what = "%s %s: %s" % (name, target, what)
    write(path, bgzip_bytes(bad, d))
    if run(["tabix", "-p", "vcf", path])[0] != 0:
        shutil.copy(s.path(target + ".tbi"), path + ".tbi")
        what += ", tabix refuses it (old index)"
    refused = s.bcftools_refuses(path) and (target != "score.txt.gz" or score_refused(bad, d))
    if refused:
        what += ", bcftools refuses it"
    rc, err, out = runner(files, d)
    outcome, what = read_change(classify(rc, err, out == s.vcf_baseline[name], refused), what,
                                lambda: unexplained_consumer(name, target, text, bad, s.vcf_baseline[name], out))
    return outcome, err, what


def without_info(line, keep=(b"END",)):
    """A record line with only the INFO keys of keep."""
    f = line.split(b"\t")
    if len(f) > 7:
        f[7] = b";".join(x for x in f[7].split(b";") if x.split(b"=")[0] in keep) or b"."
    return b"\t".join(f)


def unexplained_consumer(name, target, old, new, base, out):
    """Why the changed output of a consumer run on the damaged input target
    (its text old, now new) is not what the damage explains; None when it
    is."""
    if name == "Dedup":
        return unexplained_flags(base, out, old, new)
    spans = damaged_spans(old, new)
    if name == "GVCFtyper":
        # A site of the output follows the input records over it alone (one
        # sample): only the sites the damaged records cover may change; the
        # other input's run not at all.
        if out[1] != base[1]:
            return "the run on the undamaged input changed"
        return unexplained_records(base[0], out[0], spans)
    if name == "ApplyVarCal":
        # A call takes the VQSLOD of the recal record at its site and its
        # filter from tranches that did not change.
        return unexplained_records(base, out, spans)
    if name == "VarCal":
        # The model is fitted on the annotations of every call, with the
        # resource's sites as its training set: one damaged record may move
        # every VQSLOD, culprit and training mark, and the tranches. Those are
        # accepted as they come. Which sites are scored follows the calls
        # alone.
        strip = lambda records: [without_info(l) for l in records]
        return unexplained_records(strip(base[0]), strip(out[0]), spans if target == "calls.vcf.gz" else [])
    a, b = body_lines(old), body_lines(new)
    lines = sum(i2 - i1 + j2 - j1 for i1, i2, j1, j2 in changed_hunks(a, b))
    return unexplained_report(base, out, lines)


def unexplained_report(base, out, lines):
    """Why a changed VariantEvaluator report is not what lines damaged record
    lines explain: the same tables, rows and keys; a count (a %d column) off
    by at most twice the damaged lines (a line counts at most once in a cell,
    before and after the damage). Ratios and rates follow the counts in any
    way and are accepted as they come; None when it is explained."""
    if len(base) != len(out):
        return "the report has %d lines, not %d" % (len(out), len(base))
    types = []
    for x, y in zip(base, out):
        if x.startswith(b"#:GATKTable:") and x.endswith(b":;") and b"%" in x:
            types = x.split(b":")[4:-1]
        if x == y:
            continue
        cx, cy = x.split(b"\t"), y.split(b"\t")
        if x.startswith(b"#") or len(cx) != len(cy) or cx[:5] != cy[:5]:
            return "report line %s is now %s" % (shown(x), shown(y))
        for j, (u, v) in enumerate(zip(cx, cy)):
            if u == v:
                continue
            try:
                if j < len(types) and types[j] == b"%d":
                    if abs(int(u) - int(v)) > 2 * lines:
                        return "count %s of %s is %s after %d damaged lines" % (u.decode(), shown(x, 40), v.decode(),
                                                                              lines)
                else:
                    float(u), float(v)
            except ValueError:
                return "report line %s is now %s" % (shown(x), shown(y))
    return None


# Reads whose duplicate marks a damaged score line may change: those within
# this many bases of its site (the unclipped 5' ends a duplicate set is
# keyed by lie within a read and its clips of the start; with the mate
# distance threshold, 600 by default), those it names, and the mates of
# all of them.
DEDUP_REACH = 1000


def score_span(line):
    """(contig, position, position) of a score line: its mate's site."""
    f = line.split(b"\t")
    try:
        return f[0], int(f[1]), int(f[1])
    except (IndexError, ValueError):
        return None


def unexplained_flags(base, out, old, new):
    """Why Dedup's changed reads (name, flag, contig, position) after
    damage to its score file (old, now new) are not what the damage
    explains: the same reads, flags that differ in the duplicate bit alone,
    of reads a damaged line speaks of (DEDUP_REACH); None when they are."""
    if len(base) != len(out):
        return "%d reads written, not %d" % (len(out), len(base))
    spans = damaged_spans(old, new, score_span)
    names = set()
    a, b = body_lines(old), body_lines(new)
    for i1, i2, j1, j2 in changed_hunks(a, b):
        for line in a[i1:i2] + b[j1:j2]:
            info = line.split(b"\t")[-1].split(b";", 5)
            if len(info) == 6:
                names.add(info[5])
    near = {r[0] for r in base if r[0] in names or (r[3].isdigit() and covered((r[2], int(r[3]), int(r[3])), spans,
                                                                                DEDUP_REACH))}
    for x, y in zip(base, out):
        if x == y:
            continue
        if x[0] != y[0] or x[2:] != y[2:] or (int(x[1]) ^ int(y[1])) != 0x400:
            return "read %s was %s, now %s" % (x[0].decode(), shown(b" ".join(x)), shown(b" ".join(y)))
        if x[0] not in near:
            return "read %s %s:%s changed its duplicate mark away from the damage" % (x[0].decode(), x[2].decode(),
                                                                                     x[3].decode())
    return None


def score_refused(text, d):
    """Whether bcftools refuses a score file once the read name that ends
    each record's INFO is set aside: a read name may hold any printable
    character ('>' among them), which bcftools, reading INFO as keys, refuses;
    a damaged name is another read's name, not a damaged file."""
    lines = []
    for line in text.split(b"\n"):
        cols = line.split(b"\t")
        if not line.startswith(b"#") and len(cols) == 8:
            fields = cols[7].split(b";")
            if len(fields) > 1:
                cols[7] = b";".join(fields[:-1] + [b"name"])
        lines.append(b"\t".join(cols))
    peer = os.path.join(d, "score-peer.vcf")
    write(peer, b"\n".join(lines))
    refused = Setup.bcftools_refuses(peer)
    os.unlink(peer)
    return refused


def case_panel(s, rng, d):
    pon = os.path.join(d, "pon.h5")
    old = rng.random() < 0.5
    src = read(s.path("pon-v0.h5" if old else "pon.h5"))
    if rng.random() < 0.85:
        data, what = damage(src, rng)
    else:
        data, what = cut(src, rng)
    write(pon, data)
    rc, err, out = s.cnv_call(pon, d)
    what = ("oldest format: " if old else "") + what
    outcome, what = read_change(classify(rc, err, out == s.panel_out, False), what, lambda: unexplained_calls(s, out))
    return outcome, err, what


def unexplained_calls(s, out):
    """Why CNV calls against a damaged panel are not what the damage
    explains. The panel's values (its counts, their medians, the
    eigenvectors the denoising projects out) reach every target's copy ratio
    and which targets the panel keeps, and so every segment: those are
    accepted as they come, if finite. The rows are the panel's targets, the
    sample's coverage found by name: a row names a target of the tumour's at
    its place, in the tumour's order, or a target of the panel alone (a
    damaged name, which the sample has no coverage for and the run leaves
    out of calling), at any place. The segments are the sample's, in genome
    order, each from a row's start to a later row's stop over at most as many
    targets as lie between. None when the calls are so."""
    seg, tn = (x.decode("latin-1").split("\n") for x in out)
    targets = [l.split("\t") for l in read(s.path("tumour.tsv")).decode().split("\n")[3:] if l]
    order = {t[3]: (i, t[0], t[2]) for i, t in enumerate(targets)}
    last = -1
    rows = []
    for line in tn[1:]:
        if not line:
            continue
        f = line.split("\t")
        if len(f) != 5 or not math.isfinite(float_or_nan(f[4])):
            return "copy-ratio row %r has no finite value" % line[:100]
        if f[3] in order:
            at, contig, stop = order[f[3]]
            if at <= last or (contig, stop) != (f[0], f[2]):
                return "copy-ratio row %r is not the tumour's target in its order" % line[:100]
            last = at
        rows.append(f)
    starts, stops = {r[1] for r in rows}, {r[2] for r in rows}
    contigs = list(dict.fromkeys(t[0] for t in targets))
    last = (-1, 0)
    for line in seg[1:]:
        if not line:
            continue
        f = line.split("\t")
        if (len(f) != 7 or f[0] != "tumour" or f[2] not in starts or f[3] not in stops or not f[4].isdigit() or
                int(f[2]) > int(f[3]) or not math.isfinite(float_or_nan(f[5])) or f[6] not in ("+", "-", "0")):
            return "segment %r is not one over the rows with a finite mean" % line[:100]
        inside = sum(1 for r in rows if r[0] == f[1] and int(r[1]) >= int(f[2]) and int(r[2]) <= int(f[3]))
        if not 0 < int(f[4]) <= inside:
            return "segment %r says %s targets, %d lie in it" % (line[:100], f[4], inside)
        key = (contigs.index(f[1]) if f[1] in contigs else -1, int(f[2]))
        if key <= last:
            return "segment %r is out of genome order" % line[:100]
        last = key
    return None


def float_or_nan(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def case_model(s, rng, d):
    model = os.path.join(d, "hap.model")
    r = rng.random()
    strict = True
    if r < 0.5:
        data, what = damage(read(s.path("hap.model")), rng)
        write(model, data)
    elif r < 0.6:
        data, what = cut(read(s.path("hap.model")), rng)
        write(model, data)
    else:
        doc = json.dumps(s.model_doc).encode()
        if rng.random() < 0.6:
            bad, what = rewrite_number(doc, rng)
        else:
            bad, what = damage(doc, rng)
        write(os.path.join(d, "model.json"), bad)
        must([s.modelfile, "pack", s.path("model.h"), os.path.join(d, "model.json"), model])
        what = "rewritten document: " + what
        strict = False
    rc, err, out = s.haplotyper(model, d)
    outcome = classify(rc, err, out == s.model_out, strict)
    if strict or outcome not in ("error", "unaffected", "changed"):
        return outcome, err, what
    # A rewritten model is read as it says: its options work as they do on
    # the command line (or are refused as there), a document that is no
    # model of this caller is refused.
    params = model_params(bad)
    if params is None:
        return ("error" if rc != 0 else "wrong"), err, what + "; the document is no model of Haplotyper"
    os.makedirs(os.path.join(d, "options"))
    rc0, err0, out0 = s.haplotyper(None, os.path.join(d, "options"), params)
    if rc0 != 0 and rc == 0:
        return "wrong", err, what + "; its options are refused on the command line: " + error_line(err0)
    if rc0 == 0 and rc != 0:
        return "wrong", err, what + "; refused, but its options run on the command line"
    if rc == 0 and out != out0:
        return "wrong", err, what + "; the output is not that of its options on the command line"
    return outcome, err, what


def model_params(doc):
    """The options a model document gives Haplotyper, as the program reads
    it; None when it is no model of Haplotyper (no JSON object, another
    caller's or TNModelApply's forests, a name or options that are no
    text)."""
    try:
        doc = json.loads(doc)
    except ValueError:
        return None
    if not isinstance(doc, dict) or "Models" in doc:
        return None
    if "algo_name" in doc and doc["algo_name"] != "Haplotyper":
        return None
    if any(k in doc and not isinstance(doc[k], str) for k in ("model_ID", "algo_param")):
        return None
    return [p for p in doc.get("algo_param", "").split(" ") if p]


# What a sequence line may hold: letters of either case (IUPAC codes, or any
# letter a reference uses for masked bases) and the gap signs, read as N.
BASE_BYTES = bytes(range(ord("A"), ord("Z") + 1)) + bytes(range(ord("a"), ord("z") + 1)) + b"*-."
# Bytes that are no base, written into sequence lines.
NON_BASES = [0xFF, 0x00, 0x01, 0x09, 0x0B, 0x0C, 0x0D, 0x1B, 0x7F, 0x80, 0xC3] + list(b">0379 ;=@")


def fits_index(fasta, fai):
    """Whether every line of the .fai text describes the FASTA bytes: a header
    line ">NAME ..." just before the offset, lines of the given bases and
    bytes (ended by "\n" or "\r\n"), the last one followed by the end of the
    file, an empty line or the next header. Written from the .fai layout,
    apart from the reader."""
    names = set()
    for line in fai.split(b"\n"):
        if not line:
            continue
        f = line.split(b"\t")
        if len(f) < 5 or f[0] in names:
            return False
        names.add(f[0])
        try:
            length, offset, bases, width = (int(x) for x in f[1:5])
        except ValueError:
            return False
        if bases <= 0 or width - bases not in (1, 2) or offset <= 0 or offset > len(fasta) or length <= 0:
            return False
        end = width - bases
        eol = b"\n" if end == 1 else b"\r\n"
        start = fasta.rfind(b"\n", 0, offset - 1) + 1
        header = fasta[start:offset]
        if not header.endswith(b"\n") or not header.startswith(b">"):
            return False
        words = header[1:].split()
        if (words[0] if words else b"") != f[0]:
            return False
        full, rest = divmod(length, bases)
        at = offset
        for i in range(full + (1 if rest else 0)):
            n = bases if i < full else rest
            line_bases = fasta[at:at + n]
            if len(line_bases) < n or b"\n" in line_bases or b"\r" in line_bases:
                return False
            at += n
            last = i == full + (1 if rest else 0) - 1
            if at == len(fasta) and last:
                break
            if fasta[at:at + end] != eol:
                return False
            at += end
            if last and at < len(fasta) and fasta[at:at + 1] not in (b">", b"\n", b"\r"):
                return False
    return True


def base_offsets(fai, name):
    """The file offset of each base of a contig, by its .fai line, with the
    line's bases and bytes; None when the .fai has no line for it."""
    for line in fai.split(b"\n"):
        f = line.split(b"\t")
        if f[0] == name.encode():
            length, offset, bases, width = (int(x) for x in f[1:5])
            return [offset + p % bases + p // bases * width for p in range(length)], bases, width
    return None


# The bases of the fasta runs' regions (0-based, half-open), and the
# stretches of them every run reads: the regions but the lines at their ends.
FASTA_REGIONS = [("NC_016823.1", 0, 5153), ("NC_016834.1", 0, 4000)]
FASTA_READ = [(c, lo + 70, hi - 70) for c, lo, hi in FASTA_REGIONS]


def non_base_in_regions(fasta, fai):
    """Whether a byte of the fasta runs' regions, in a file that fits its
    .fai, is no base (not in BASE_BYTES). Damage elsewhere, which no run
    reads, leaves the runs free to follow a changed letter."""
    for contig, lo, hi in FASTA_REGIONS:
        found = base_offsets(fai, contig)
        if found and bytes(fasta[found[0][p]] for p in range(lo, hi)).translate(None, BASE_BYTES):
            return True
    return False


def damage_bases(src, fai, rng, how):
    """Non-base bytes written over bases, or a line end overwritten or moved,
    where every fasta run reads; the .fai as it was."""
    contig, lo, hi = rng.choice(FASTA_READ)
    offsets, bases, width = base_offsets(fai, contig)
    b = bytearray(src)
    if how == "nonbase":
        edits = []
        for _ in range(rng.choice([1, 1, 2, 3])):
            p = rng.randrange(lo, hi)
            run = [0xFF, 0x00] if rng.random() < 0.2 else [rng.choice(NON_BASES)]
            for i, v in enumerate(run):
                b[offsets[p + i]] = v
            edits.append("%s:%d=%s" % (contig, p + 1, "".join("%02X" % v for v in run)))
        return bytes(b), "non-base bytes " + " ".join(edits)
    # the line end after base p (the last of its line)
    p = rng.randrange(lo // bases, hi // bases) * bases + bases - 1
    at = offsets[p] + 1
    assert b[at] == 0x0A and width == bases + 1
    changes = {"letter": "overwritten by a letter", "nonbase": "overwritten by a non-base byte",
               "on": "moved one on", "back": "moved one back"}
    change = rng.choice(sorted(changes))
    if change == "letter":
        b[at] = ord(rng.choice("ACGTNacgtn"))
    elif change == "nonbase":
        b[at] = rng.choice([v for v in NON_BASES if v not in (0x0D,)])
    elif change == "on":
        b[at], b[at + 1] = b[at + 1], b[at]
    else:
        b[at], b[at - 1] = b[at - 1], b[at]
    return bytes(b), "line end after %s:%d %s" % (contig, p + 1, changes[change])


# How far from a changed reference base a call may change: the caller
# assembles the reads of an active region (at most 300 bases) with padding
# around it, and a changed base can open such a region.
CALL_REACH = 500


def changed_bases(src, src_fai, data, fai):
    """The 1-based positions of the contigs the fasta runs read whose base
    (by the .fai each file comes with) differs between the undamaged and the
    damaged reference, by contig; every position of a contig the damaged
    .fai lacks."""
    out = {}
    for contig, _, _ in FASTA_REGIONS:
        was, now = base_offsets(src_fai, contig), base_offsets(fai, contig)
        lo, hi = 0, len(was[0])
        if now is None:
            out[contig.encode()] = set(range(lo + 1, hi + 1))
            continue
        out[contig.encode()] = {p + 1 for p in range(lo, hi)
                                if p >= len(now[0]) or now[0][p] >= len(data) or
                                data[now[0][p]] != src[was[0][p]]}
    return out


def unexplained_bases(runner, src, src_fai, data, fai, base, out):
    """Why the output of a fasta run on a reference that fits its index and
    holds only bases (src with src_fai, damaged: data with fai) is not what
    its changed bases explain: a caller's records change only within
    CALL_REACH of a changed base; a read of a CRAM differs only in the bases
    aligned to changed reference bases (and its MD and NM tags, which follow
    them). A .fai that lists the contigs in another order may reorder the
    records. None when it is explained."""
    changed = changed_bases(src, src_fai, data, fai)
    order = lambda f: [l.split(b"\t")[0] for l in f.split(b"\n") if l]
    if order(src_fai) != order(fai) and sorted(base) == sorted(out):
        return None
    if runner != "CRAM ReadWriter":
        spans = coalesce((c, p, p) for c, ps in changed.items() for p in ps)
        return unexplained_records(base, out, spans, CALL_REACH)
    if len(base) != len(out):
        return "%d reads written, not %d" % (len(out), len(base))
    for x, y in zip(base, out):
        if x != y:
            why = unexplained_read(x, y, changed)
            if why:
                return why
    return None


CIGAR = re.compile(rb"([0-9]+)([MIDNSHP=X])")


def unexplained_read(x, y, changed):
    """Why the SAM line y, a read decoded against a changed reference, is not
    x with only the bases changed that lie on changed positions."""
    fx, fy = x.split(b"\t"), y.split(b"\t")
    tags = lambda f: sorted(t for t in f[11:] if t[:2] not in (b"MD", b"NM"))
    if fx[:9] != fy[:9] or fx[10] != fy[10] or tags(fx) != tags(fy) or len(fx[9]) != len(fy[9]):
        return "read %s changed beyond its bases" % fx[0].decode()
    ref, at = int(fx[3]), 0
    places = changed.get(fx[2], set())
    for n, op in CIGAR.findall(fx[5]):
        n = int(n)
        if op in b"M=X":
            for k in range(n):
                if fx[9][at + k] != fy[9][at + k] and ref + k not in places:
                    return "read %s base %d (%s:%d) changed where the reference did not" % (
                        fx[0].decode(), at + k + 1, fx[2].decode(), ref + k)
        elif op in b"IS":
            if fx[9][at:at + n] != fy[9][at:at + n]:
                return "read %s changed bases the reference does not hold" % fx[0].decode()
        at += n if op in b"MIS=X" else 0
        ref += n if op in b"MDN=X" else 0
    return None


def case_fasta(s, rng, d):
    ref = os.path.join(d, "ref.fa")
    src, fai = read(s.ref), read(s.ref + ".fai")
    # the damaged file and index, and whether the damage touched the index alone
    how = rng.choice(["cut", "cut", "empty", "bytes", "bytes", "lines", "fai", "fai", "fai-line", "empty-fai",
                      "bgzip", "nonbase", "nonbase", "nonbase", "lineend", "lineend"])
    if how in ("nonbase", "lineend"):
        data, what = damage_bases(src, fai, rng, how)
    elif how == "cut":
        data, what = cut(src, rng)
    elif how == "empty":
        data, what = b"", "empty file"
    elif how == "bytes":
        # mostly in the two contigs the runs read
        lo = src.index(b">NC_016823.1") if rng.random() < 0.8 else 0
        data, what = damage(src, rng, lo, len(src))
    elif how == "lines":
        lines = src.split(b"\n")
        first = next(i for i, l in enumerate(lines) if l.startswith(b">NC_016823.1"))
        data, what = damage_lines(src, rng, first)
    elif how == "bgzip":
        data = bgzip_bytes(src, d)
        what = "bgzipped, no .gzi"
    else:
        data, what = src, "file unchanged"
    if how in ("fai", "fai-line"):
        if how == "fai":
            fai, idx = damage_lines(fai, rng)
        else:
            # one number of a line moved by one line or one byte
            lines = fai.split(b"\n")
            i = rng.randrange(3)
            f = lines[i].split(b"\t")
            col = rng.choice([1, 2, 2, 3, 4])
            delta = rng.choice([-1, 1, -71, 71, -70, 70])
            f[col] = str(int(f[col]) + delta).encode()
            lines[i] = b"\t".join(f)
            fai, idx = b"\n".join(lines), "line %d column %d %+d" % (i, col, delta)
        what += "; .fai " + idx
    elif how == "empty-fai":
        fai, what = b"", what + "; .fai empty"
    write(ref, data)
    write(ref + ".fai", fai)
    # Where the file no longer fits its index the reference cannot be read
    # as the index says: only an error or the undamaged output is right.
    strict = how == "bgzip" or not fits_index(data, fai) or non_base_in_regions(data, fai)
    runner = rng.choice(sorted(s.fasta_runners()))
    out_dir = os.path.join(d, "out")
    rc, err, out = s.fasta_run(runner, ref, out_dir)
    outcome = classify(rc, err, out == s.fasta_out[runner], strict)
    outcome, what = read_change(outcome, what, lambda: unexplained_bases(runner, src, read(s.ref + ".fai"), data, fai,
                                                                         s.fasta_out[runner], out))
    # Damage among the bases every run reads must be refused, whether or not
    # the output would show it.
    if how in ("nonbase", "lineend") and outcome == "unaffected":
        outcome = "wrong"
    what = "%s: %s%s" % (runner, what, "" if strict else " (fits its index)")
    if outcome == "error" and os.listdir(out_dir):
        return "leftover", err, what + "; left " + " ".join(sorted(os.listdir(out_dir)))
    return outcome, err, what


def refused(rc, err):
    """The outcome of a case whose run must fail: exit 0 is wrong."""
    return classify(rc, err, False, True)


def leftovers(d, keep):
    """Files in d that are neither in keep nor inputs: temporaries a run left."""
    return sorted(f for f in os.listdir(d) if f not in keep)


def index_of(path):
    """The index beside a VCF: .tbi for BGZF, .idx for text."""
    return path + (".tbi" if path.endswith(".gz") else ".idx")


def earlier_output(d, name, data, index):
    """An output of an earlier run at d/name (and its index)."""
    path = os.path.join(d, name)
    write(path, data)
    write(index_of(path), index)
    return path


def kept_as_it_was(path, data, index):
    return os.path.exists(path) and read(path) == data and read(index_of(path)) == index


def tabix_bins(tbi):
    """The (offset, contig, bin) of every bin entry of an inflated .tbi."""
    n_ref, = struct.unpack_from("<i", tbi, 4)
    l_nm, = struct.unpack_from("<i", tbi, 32)
    at, out = 36 + l_nm, []
    for ref in range(n_ref):
        n_bin, = struct.unpack_from("<i", tbi, at)
        at += 4
        for _ in range(n_bin):
            b, n_chunk = struct.unpack_from("<Ii", tbi, at)
            out.append((at, ref, b))
            at += 8 + 16 * n_chunk
        n_intv, = struct.unpack_from("<i", tbi, at)
        at += 4 + 8 * n_intv
    return out


def damage_header(text, rng):
    """text with its header damaged as no VCF reader takes it, or a little."""
    lines = text.split(b"\n")
    header = [i for i, l in enumerate(lines) if l.startswith(b"#")]
    chrom = [i for i in header if lines[i].startswith(b"#CHROM")]
    how = rng.randrange(5)
    if how == 0 and chrom:
        del lines[chrom[0]]
        return b"\n".join(lines), "#CHROM line dropped"
    i = rng.choice(header[1:] or header)
    if how in (1, 2):
        c = 0 if how == 1 else rng.choice([c for c in range(1, 32) if c not in (9, 10)])
        at = rng.randrange(len(lines[i]) + 1)
        lines[i] = lines[i][:at] + bytes([c]) + lines[i][at:]
        return b"\n".join(lines), "byte %d put in header line %d" % (c, i)
    if how == 3:
        del lines[i]
        return b"\n".join(lines), "header line %d dropped" % i
    line, what = rewrite_number(lines[i], rng)
    lines[i] = line
    return b"\n".join(lines), "header line %d %s" % (i, what)


def write_indexed(path, text, old_index, d):
    """text bgzipped at path with a tabix index of its own, or old_index when
    tabix refuses it; what to add to the case's description."""
    write(path, bgzip_bytes(text, d))
    if os.path.exists(path + ".tbi"):
        os.unlink(path + ".tbi")
    if run(["tabix", "-p", "vcf", path])[0] == 0:
        return ""
    shutil.copy(old_index, path + ".tbi")
    return ", tabix refuses it (old index)"


def write_damaged_index(path, old_index, rng, d):
    """old_index damaged in its uncompressed bytes and written as path's
    .tbi; what was done to it."""
    if os.path.exists(path + ".tbi"):
        os.unlink(path + ".tbi")
    bad, what = damage(gzip.decompress(read(old_index)), rng)
    write(path + ".tbi", bgzip_bytes(bad, d))
    return what


def case_gvcf(s, rng, d):
    gvcf = os.path.join(d, "in.g.vcf.gz")
    src = s.path("in.g.vcf.gz")
    r = rng.random()
    strict = True
    text = bad = None
    if r < 0.35:
        text = gzip.decompress(read(src))
        bad, what = damage_header(text, rng)
        what += write_indexed(gvcf, bad, src + ".tbi", d)
        strict = s.bcftools_refuses(gvcf)
        what = "header: " + what + (", bcftools refuses it" if strict else "")
    elif r < 0.7:
        link(src, gvcf)
        tbi = bytearray(gzip.decompress(read(src + ".tbi")))
        at, ref, old = rng.choice(tabix_bins(tbi))
        new = rng.choice([37450, 0, 1, 9, 73, 585, 4681, old + 1, old - 1, rng.randrange(37449)])
        struct.pack_into("<I", tbi, at, new & 0xFFFFFFFF)
        write(gvcf + ".tbi", bgzip_bytes(bytes(tbi), d))
        what = "tbi: bin %d of contig %d renumbered %d" % (old, ref, new)
    else:
        text = gzip.decompress(read(src))
        header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"#"))
        bad, what = damage_lines(text, rng, header_lines)
        what += write_indexed(gvcf, bad, src + ".tbi", d)
        strict = s.bcftools_refuses(gvcf)
        what = "records: " + what + (", bcftools refuses it" if strict else "")
    left, rc, err, out = run_gvcftyper(s, gvcf, d)
    if left:
        return "leftover", err, what + left
    same = out == records(s.gvcf_out)
    if r < 0.35 and not strict:
        keys = undeclared_keys(text, bad)
        if keys:
            outcome, why = missing_key_outcome(rc, err, same, gvcf, keys)
            return outcome, err, what + (" (%s undeclared)" % " ".join(keys)) + ("; " + why if why else "")
    outcome, what = read_change(classify(rc, err, same, strict), what,
                                lambda: unexplained_header_change(text, bad, records(s.gvcf_out), out) if r < 0.35
                                else unexplained_records(records(s.gvcf_out), out, damaged_spans(text, bad)))
    return outcome, err, what


def run_gvcftyper(s, gvcf, d):
    """GVCFtyper on the damaged gvcf in d, with an output of an earlier run
    where it writes, which a refusal must leave as it was: (what was left
    behind, or "", rc, stderr, the output's records)."""
    data, index = read(s.gvcf_out), read(s.gvcf_out + ".tbi")
    out = earlier_output(d, "out.vcf.gz", data, index)
    rc, _, err = run(s.gvcftyper_argv(gvcf, out))
    left = leftovers(d, {"in.g.vcf.gz", "in.g.vcf.gz.tbi", "out.vcf.gz", "out.vcf.gz.tbi"})
    if left:
        return "; left " + " ".join(left), rc, err, None
    if rc not in (0, -1000) and not kept_as_it_was(out, data, index):
        return "; the earlier output was changed by a failed run", rc, err, None
    return "", rc, err, records(out) if rc == 0 else None


def header_lines_of(text):
    return [l for l in text.split(b"\n") if l.startswith(b"#")]


def declared_keys_used(text):
    """The INFO and FORMAT keys a VCF's header declares and its records use,
    as ("INFO", key) and ("FORMAT", key)."""
    declared = declared_keys(text)
    used = set()
    for line in body_lines(text):
        f = line.split(b"\t")
        if len(f) > 7:
            used |= {("INFO", x.split(b"=")[0]) for x in f[7].split(b";")}
        if len(f) > 8:
            used |= {("FORMAT", x) for x in f[8].split(b":")}
    return sorted(k for k in used if k[1] in declared[k[0]])


def undeclared_keys(old, new):
    """The keys the records of new (whose records are those of old) use
    that its header no longer declares: their names."""
    now = declared_keys(new)
    return [key.decode("latin-1") for kind, key in declared_keys_used(old) if key not in now[kind]]


def missing_key_outcome(rc, err, same, path, keys):
    """The outcome of a GVCFtyper run on a gVCF whose header lacks the
    definitions of keys its records use: read by their fixed meaning, with a
    warning naming the file and each key, it gives the output of the
    undamaged file; or it is refused. (outcome, why it is wrong or "")."""
    if rc != 0:
        return refusal(rc, err, [os.path.basename(path)])
    if not same:
        return "wrong", "the output differs from the undamaged file's"
    unnamed = [x for x in keys + [os.path.basename(path)] if x not in err]
    if unnamed:
        return "wrong", "no warning names " + " ".join(unnamed)
    return "unaffected", ""


# What a header line defines that records are read by: its kind and ID.
HEADER_SUBJECT = re.compile(rb"##(INFO|FORMAT|FILTER|ALT|contig)=<ID=([^,>]*)")


def carries(line, kind, key):
    """Whether a record line carries what a header line of kind defines."""
    f = line.split(b"\t")
    if len(f) < 8:
        return True
    if kind == b"INFO":
        return any(x.split(b"=")[0] == key for x in f[7].split(b";"))
    if kind == b"FORMAT":
        return len(f) > 8 and key in f[8].split(b":")
    if kind == b"FILTER":
        return key in f[6].split(b";")
    if kind == b"ALT":
        return b"<" + key + b">" in f[4]
    return f[0] == key


def coalesce(spans):
    """spans joined where they overlap or touch, on each contig."""
    out = []
    for c, a, b in sorted(spans, key=lambda x: (x[0] is not None, x[0] or b"", x[1])):
        if out and out[-1][0] == c and a <= out[-1][2] + 1:
            out[-1] = (c, out[-1][1], max(out[-1][2], b))
        else:
            out.append((c, a, b))
    return out


def unexplained_header_change(old, new, base, out, margin=0):
    """Why the changed output of a run on a VCF whose header was damaged
    (old, now new; the records as they were) is not what the damage
    explains: only the records over input records that carry what a damaged
    line defines (an INFO, FORMAT, FILTER or ALT ID, a contig), as it was or
    is now, may change, and the column line where it was damaged. Lines that
    define nothing records are read by (the file format, command lines, the
    blocks' bands, the reference) explain no change. None when it is
    explained."""
    a, b = header_lines_of(old), header_lines_of(new)
    records_in = body_lines(old)
    spans = []
    for i1, i2, j1, j2 in changed_hunks(a, b):
        for line in a[i1:i2] + b[j1:j2]:
            if line.startswith(b"#CHROM"):
                base, out = base[1:], out[1:]
                continue
            m = HEADER_SUBJECT.match(line)
            if m:
                spans += [vcf_span(r) for r in records_in if carries(r, m.group(1), m.group(2))]
    return unexplained_records(base, out, coalesce(x for x in spans if x), margin)


# Keys most gVCF records use, which a header is most often found without.
USUAL_MISSING = [("INFO", b"RAW_MQ"), ("FORMAT", b"MIN_DP")]


def case_gvcfkey(s, rng, d):
    """gvcfkey: a gVCF input of GVCFtyper whose header lacks the definition
    of one or two keys its records use (RAW_MQ or MIN_DP most often). The
    run reads them by their fixed meaning, with a warning naming the file and
    each key, and gives the output of the undamaged file; or it refuses the
    file (status 1, naming it) and leaves what was at its output."""
    src = s.path("in.g.vcf.gz")
    text = gzip.decompress(read(src))
    used = declared_keys_used(text)
    r = rng.random()
    gone = {rng.choice(USUAL_MISSING) if r < 0.7 else rng.choice(used)}
    if rng.random() < 0.25:
        gone.add(rng.choice(used))
    lines = [l for l in text.split(b"\n")
             if not any(l.startswith(b"##%s=<ID=%s," % (k.encode(), v)) for k, v in gone)]
    bad = b"\n".join(lines)
    gvcf = os.path.join(d, "in.g.vcf.gz")
    what = "no definition of " + " ".join("%s %s" % (k, v.decode()) for k, v in sorted(gone))
    what += write_indexed(gvcf, bad, src + ".tbi", d)
    left, rc, err, out = run_gvcftyper(s, gvcf, d)
    if left:
        return "leftover", err, what + left
    outcome, why = missing_key_outcome(rc, err, out == records(s.gvcf_out), gvcf, undeclared_keys(text, bad))
    return outcome, err, what + ("; " + why if why else "")


def linked_parts(parts, d):
    """The parts of a merge linked into d with their indexes: their paths
    there, and the names a run must leave in d."""
    files = []
    for p in parts:
        files.append(os.path.join(d, os.path.basename(p)))
        link(p, files[-1])
        link(index_of(p), index_of(files[-1]))
    return files, {os.path.basename(f) for f in files} | {os.path.basename(index_of(f)) for f in files}


def c_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end], end + 1


def text_vcf_index(text, old_index):
    """A linear .idx for the text VCF text, with the header and bin widths of
    old_index (the undamaged file's): for each contig with records, in the
    order of its dictionary, the offset of the first record starting in
    each bin or after it, and the end of its last record."""
    path, at = c_string(old_index, 12)
    at += 16  # size, timestamp
    md5, at = c_string(old_index, at)
    flags, n = struct.unpack_from("<ii", old_index, at)
    at += 8
    props = []
    for _ in range(n):
        k, at = c_string(old_index, at)
        v, at = c_string(old_index, at)
        props.append((k, v))
    widths = {}
    n, = struct.unpack_from("<i", old_index, at)
    at += 4
    for _ in range(n):
        name, at = c_string(old_index, at)
        width, bins = struct.unpack_from("<ii", old_index, at)
        widths[name] = width
        at += 20 + 8 * (bins + 1)
    contigs = {}
    offset = 0
    for line in text.split(b"\n"):
        start, offset = offset, offset + len(line) + 1
        if not line or line.startswith(b"#"):
            continue
        f = line.split(b"\t")
        contigs.setdefault(f[0], []).append((int(f[1]) - 1, len(f[3]), start, offset))
    order = [k[5:] for k, _ in props if k.startswith(b"DICT:")]
    order += [c for c in contigs if c not in order]
    out = [b"TIDX", struct.pack("<ii", 1, 3), path + b"\0", struct.pack("<qq", len(text), 0xFFFFFFFF), md5 + b"\0",
           struct.pack("<ii", flags, len(props))]
    out += [k + b"\0" + v + b"\0" for k, v in props]
    entries = [c for c in order if c in contigs]
    out.append(struct.pack("<i", len(entries)))
    for c in entries:
        recs = contigs[c]
        width = widths.get(c, 8000)
        bins = recs[-1][0] // width + 1
        if not 0 < bins <= 1 << 20:
            raise ValueError("no bins for the records of " + repr(c))
        positions = []
        k = 0
        for b in range(bins):
            while k < len(recs) and recs[k][0] < b * width:
                k += 1
            positions.append(recs[k][2] if k < len(recs) else recs[-1][3])
        positions.append(recs[-1][3])
        out += [c + b"\0", struct.pack("<iiiii", width, bins, max(r[1] for r in recs), 0, len(recs))]
        out.append(struct.pack("<%dq" % len(positions), *positions))
    return b"".join(out)


def write_part(path, text, old_index, d):
    """A damaged part's text at path: BGZF with a tabix index of its own (or
    old_index where tabix refuses it), or text with a linear index made for
    it (text_vcf_index; the old one where its records cannot be read); what
    to add to the case's description."""
    if os.path.exists(path):
        os.unlink(path)
    if path.endswith(".gz"):
        return write_indexed(path, text, old_index, d)
    write(path, text)
    if os.path.exists(index_of(path)):
        os.unlink(index_of(path))
    try:
        write(index_of(path), text_vcf_index(text, read(old_index)))
        return ""
    except (ValueError, IndexError):
        shutil.copy(old_index, index_of(path))
        return ", old index"


def run_merge(s, kind, out, files, keep, earlier):
    """The merge of files, the parts of a kind of merge_sets or of SV
    evidence, into out, in the case's folder that must hold only the names
    of keep when it ends; earlier, where given, is an earlier output (its
    bytes and its index's) that lies at out before and that a failed merge
    must leave as it was (without one, it must leave nothing there). (rc,
    stderr, what the run left behind, or "")."""
    if earlier:
        earlier_output(os.path.dirname(out), os.path.basename(out), *earlier)
    keep |= {os.path.basename(out), os.path.basename(index_of(out))}
    if kind in ("data", "mate"):
        argv = [s.driver, "--algo", "Ondrisk", "--merge_sv_" + kind, out] + files
    else:
        argv = [s.driver, "--algo", "Haplotyper", "--merge", out] + files
    rc, _, err = run(argv)
    left = leftovers(os.path.dirname(out), keep)
    if left:
        return rc, err, "; left " + " ".join(left)
    if rc not in (0, -1000) and (not kept_as_it_was(out, *earlier) if earlier else os.path.exists(out)):
        return rc, err, "; a failed merge changed what was at its output"
    return rc, err, ""


def record_doubled_or_dropped(old, new):
    """"doubled" when the records of new are those of old with one given
    twice in a row, "dropped" when one is missing, else None; with the
    record."""
    a, b = body_lines(old), body_lines(new)
    hunks = changed_hunks(a, b)
    if len(hunks) != 1:
        return None, None
    i1, i2, j1, j2 = hunks[0]
    if i1 == i2 and j2 == j1 + 1 and b[j1] in a[max(i1 - 1, 0):i1 + 1]:
        return "doubled", b[j1]
    if j1 == j2 and i2 == i1 + 1:
        return "dropped", a[i1]
    return None, None


# Header lines that say what records mean or where the file comes from,
# never how many records it holds.
DEFINITIONS = re.compile(rb"##(INFO|FORMAT|FILTER|ALT|contig|GVCFBlock|KelmaronCommandLine|reference|source)")


def counts_records(text):
    """Whether a part's header records how many records it holds: a header
    line of its own (no definition) with "=N" for N the count of its records
    (with or without its block lines), as "##KEY=N" or among the fields of
    "##KEY=<...>"."""
    lines = [l for l in text.split(b"\n") if l]
    n = len(body_lines(text))
    blocks = sum(1 for l in lines if l.startswith(b"#FGQB"))
    count = re.compile(rb"=(%d|%d)(?:[,;>]|$)" % (n, n + blocks))
    return any(count.search(l) for l in lines if l.startswith(b"##") and not DEFINITIONS.match(l))


def part_record_outcome(rc, err, how, record, counted, part, base, out):
    """A part that holds a record twice must be refused ("is given twice");
    one that lost a record must be refused where its header counts its
    records (status 1, naming the part); otherwise a merge without the
    record is what the part now holds. base and out: the records of the
    undamaged merge and of the run (None when it failed); (outcome, why it
    is wrong or "")."""
    if how == "doubled" or counted or rc != 0:
        return refusal(rc, err, [os.path.basename(part)])
    expected = list(base)
    expected.remove(record)
    if out == expected or (collections.Counter(out) == collections.Counter(expected) and genome_ordered(out)):
        return "changed", ""
    return "wrong", "the merge is not the parts' records without the dropped one"


def genome_ordered(lines, contigs=None):
    """Whether records lie in genome order: by the contigs' order (contigs,
    or the order they first come in) and position; a record whose position
    is no number or whose contig came before is out of order."""
    order = {c: i for i, c in enumerate(contigs or [])}
    last = None
    for line in lines:
        f = line.split(b"\t")
        if len(f) < 2 or not f[1].isdigit():
            return False
        if f[0] not in order:
            if contigs:
                continue  # not the genome's: no place to check
            order[f[0]] = len(order)
        key = (order[f[0]], int(f[1]))
        if last is not None and key < last:
            return False
        last = key
    return True


REF_CONTIGS = [b"NC_016833.1", b"NC_016823.1", b"NC_016834.1"]


def unexplained_merge(parts_old, parts_new, base, out, sort):
    """Why the changed output (out, its records with its column line first)
    of a merge of damaged parts is not what they hold: the undamaged merge
    (base) with the damaged part's records in place of the undamaged ones,
    in genome order. A merge joins the gVCF blocks pending at the parts'
    edges (their "#FGQB" lines): where those lines changed, the records that
    no part holds (the joined blocks) may differ. A merge that sorts (sort)
    holds the parts' records in any order of equal places. The column line
    is the first part's. None when it is explained."""
    old_parts = [body_lines(t) for t in parts_old]
    new_parts = [body_lines(t) for t in parts_new]
    if out[:1] != [l for l in parts_new[0].split(b"\n") if l.startswith(b"#CHROM")][:1]:
        return "the column line is not the first part's"
    base, out = base[1:], out[1:]
    if not genome_ordered(out, REF_CONTIGS):
        return "the merge is out of genome order"
    expected = list(base)
    if sort:
        held = collections.Counter(base) - collections.Counter(sum(old_parts, [])) + \
            collections.Counter(sum(new_parts, []))
        return None if collections.Counter(out) == held else "the merge is not what the parts hold"
    for a, b in zip(old_parts, new_parts):
        if a == b:
            continue
        # Where each record of the undamaged part lies in the merge (the
        # blocks joined at its shards' edges come between).
        places, k = [], 0
        for line in a:
            while k < len(expected) and expected[k] != line:
                k += 1
            if k == len(expected):
                return "the undamaged part's records are not found in the undamaged merge"
            places.append(k)
            k += 1
        for i1, i2, j1, j2 in reversed(changed_hunks(a, b)):
            at = places[i1] if i1 < len(a) else places[-1] + 1 if places else len(expected)
            expected[at:places[i2 - 1] + 1 if i2 > i1 else at] = b[j1:j2]
    blocks = [[l for l in t.split(b"\n") if l.startswith(b"#FGQB")] for t in parts_old]
    if blocks != [[l for l in t.split(b"\n") if l.startswith(b"#FGQB")] for t in parts_new]:
        held = set().union(*new_parts)
        expected, out = [l for l in expected if l in held], [l for l in out if l in held]
    if out == expected:
        return None
    line = next((x for x, y in zip(expected + [b""], out + [b""]) if x != y), b"")
    return "the merge is not what the parts hold (from %s on)" % shown(line)


def case_merge(s, rng, d):
    if rng.random() < 0.3:
        return merge_evidence(s, rng, d)
    kind = rng.choice(["vcf", "gvcf", "text"])
    ext, parts, merged, merged_index = s.merge_sets[kind]
    files, keep = linked_parts(parts, d)
    how = rng.choice(["damaged", "damaged", "index", "missing", "doubled", "swapped", "foreign", "reindexed",
                      "joined", "stripped"])
    if how == "reindexed" and kind == "text":
        how = "index"  # tabix indexes no text
    if how == "stripped" and kind != "gvcf":
        how = "joined"  # only gVCF parts carry block lines
    must_fail, strict = True, True
    i = rng.randrange(len(files))
    if how == "damaged":
        text = read_text(parts[i])
        header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"##") or l.startswith(b"#CHROM"))
        if rng.random() < 0.8:
            bad, what = damage_lines(text, rng, header_lines)
        else:
            bad, what = damage(text, rng)
        what += write_part(files[i], bad, index_of(parts[i]), d)
        must_fail = False
        strict = s.bcftools_refuses_part(files[i], d)
        what = "part %d %s%s" % (i, what, ", bcftools refuses it" if strict else "")
    elif how == "index":
        if kind == "text":
            os.unlink(index_of(files[i]))
            bad, what = damage(read(index_of(parts[i])), rng)
            write(index_of(files[i]), bad)
        else:
            what = write_damaged_index(files[i], parts[i] + ".tbi", rng, d)
        must_fail = False
        what = "part %d index %s" % (i, what)
    elif how == "missing":
        del files[i]
        what = "part %d missing" % i
    elif how == "doubled":
        if rng.random() < 0.5:
            files.insert(i, files[i])
            what = "part %d given twice" % i
        else:
            copy = os.path.join(d, "copy" + ext)
            shutil.copy(parts[i], copy)
            shutil.copy(index_of(parts[i]), index_of(copy))
            keep |= {"copy" + ext, os.path.basename(index_of(copy))}
            files.insert(rng.randrange(len(files) + 1), copy)
            what = "a copy of part %d added" % i
    elif how == "swapped":
        j = (i + rng.randrange(1, len(files))) % len(files)
        files[i], files[j] = files[j], files[i]
        what = "parts %d and %d swapped" % (i, j)
    elif how == "foreign":
        other = rng.choice(s.foreign[kind])
        files[1] = os.path.join(d, os.path.basename(other))
        link(other, files[1])
        link(index_of(other), index_of(files[1]))
        keep |= {os.path.basename(other), os.path.basename(index_of(other))}
        what = "part 1 replaced by " + os.path.basename(other)
    elif how == "joined":
        # A merge's output records the shards it joined: beside a part it
        # holds it is a shard given twice; alone, the merge again.
        joined = os.path.join(d, "joined" + ext)
        write(joined, merged)
        write(index_of(joined), merged_index)
        keep |= {os.path.basename(joined), os.path.basename(index_of(joined))}
        if rng.random() < 0.3:
            files = [joined]
            must_fail = False
            what = "the merge's output alone"
        else:
            files.insert(rng.randrange(len(files) + 1), joined)
            what = "the merge's output beside the parts"
    elif how == "stripped":
        text = read_text(parts[i])
        bad = b"\n".join(l for l in text.split(b"\n") if not l.startswith(b"#FGQB"))
        what = "part %d without its #FGQB lines%s" % (i, write_part(files[i], bad, index_of(parts[i]), d))
    else:
        os.unlink(files[i] + ".tbi")
        must(["tabix", "-p", "vcf", files[i]])
        must_fail = False
        what = "part %d indexed again by tabix" % i
    out = os.path.join(d, "merged" + ext)
    rc, err, left = run_merge(s, kind, out, files, keep, (merged, merged_index) if rng.random() < 0.5 else None)
    if left:
        return "leftover", err, what + left
    what = kind + " " + what
    # The way on of the refusal of a part missing or stripped, run as
    # printed, makes the job whole.
    job = WayJob(ext, lambda shards, path: s.merge_part_argv(kind, shards, path),
                 lambda path, given: [s.driver, "--algo", "Haplotyper", "--merge", path] + given,
                 lambda path: records(path) == records_of(merged))
    if how == "stripped":
        outcome, why = refusal(rc, err, [os.path.basename(files[i])])
        if outcome == "error":
            why = way_fails(err, job, files, d, True)
            outcome = "wrong" if why else outcome
        return outcome, err, what + ("; " + why if why else "")
    if must_fail:
        outcome = refused(rc, err)
        if outcome == "error" and how == "missing":
            why = way_fails(err, job, files, d, True)
            if why:
                return "wrong", err, what + "; " + why
        return outcome, err, what
    if how in ("reindexed", "joined"):
        # The same parts: the same merge, never a refusal.
        if rc == 0:
            return ("unaffected" if records(out) == records_of(merged) else "wrong"), err, what
        outcome = classify(rc, err, False, True)
        return ("wrong" if outcome == "error" else outcome), err, what
    got = read_text(out) if rc == 0 else None
    same = rc == 0 and records_of(got) == records_of(merged)
    if how == "damaged":
        twice, record = record_doubled_or_dropped(text, bad)
        if twice and not strict:
            # A record given twice or lost: the partrec kind's expectations.
            outcome, why = part_record_outcome(rc, err, twice, record, counts_records(text), files[i],
                                               body_lines(inflate(merged)), got and body_lines(got))
            return outcome, err, what + ("; " + why if why else "")
        parts_new = [read_text(f) for f in files]
        outcome, what = read_change(classify(rc, err, same, strict), what,
                                    lambda: unexplained_merge([read_text(p) for p in parts], parts_new,
                                                              column_and_records(inflate(merged)),
                                                              column_and_records(got), False))
        return outcome, err, what
    return classify(rc, err, same, strict), err, what


EVIDENCE_KEYS = {"data": ["end", "rct", "type", "ref", "alt", "tmapq", "rd"],
                 "mate": ["AR", "TN", "OR", "aprrname", "aprpos", "aprmapq", "aprend"]}


def evidence_line_ok(kind, line):
    """Whether an evidence line is in its kind's format (the collector's)."""
    f = line.split(b"\t")
    if len(f) != 8 or not f[0] or f[0] == b"*" or not re.fullmatch(rb"[0-9]{1,10}", f[1]) or int(f[1]) < 1:
        return False
    items = f[7].split(b";")
    keys = EVIDENCE_KEYS[kind]
    if len(items) != 7 or any(not it.startswith(k.encode() + b"=") for it, k in zip(items, keys)):
        return False
    v = [it.split(b"=", 1)[1] for it in items]
    count = lambda x: re.fullmatch(rb"[0-9]{1,10}", x) is not None and int(x) <= 0xFFFFFFFF
    if kind == "data":
        return (all(c == b"*" for c in f[2:7]) and count(v[0]) and int(v[0]) == int(f[1]) + 1 and count(v[1]) and
                v[2] in (b"L", b"R") and re.fullmatch(rb"[A-Z]*", v[3]) is not None and
                re.fullmatch(rb"[A-Z]+", v[4]) is not None and count(v[5]) and count(v[6]))
    return (f[2] != b"" and f[3] == b"*" and f[4] == b"*" and f[6] == b"*" and count(f[5]) and int(f[5]) <= 0xFFFF and
            v[0] in (b"0", b"1", b"2") and v[1] in (b"0", b"1") and v[2] in (b"0", b"1") and v[3] != b"" and
            count(v[4]) and count(v[5]) and int(v[5]) <= 255 and count(v[6]) and int(v[6]) >= int(v[4]))


def evidence_ok(kind, text):
    """Every line of an evidence file in its format and sorted."""
    order, last = {}, None
    for line in text.split(b"\n"):
        if line.startswith(b"##contig=<ID="):
            order[line[13:].split(b",")[0].rstrip(b">")] = len(order)
        if not line or line.startswith(b"#"):
            continue
        if not evidence_line_ok(kind, line):
            return False
        f = line.split(b"\t")
        if f[0] not in order:
            return False
        key = (order[f[0]], int(f[1]))
        if last is not None and key < last:
            return False
        last = key
    return True


def merge_evidence(s, rng, d):
    kind = rng.choice(["data", "mate"])
    parts = s.evidence[kind]
    files, keep = linked_parts(parts, d)
    how = rng.choice(["empty", "swapped", "doubled", "missing", "damaged", "damaged", "damaged"])
    i = rng.randrange(len(files))
    must_fail, strict = True, True
    if how == "empty":
        files[i] = os.path.join(d, "empty.vcf.gz")
        write(files[i], b"")
        keep.add("empty.vcf.gz")
        what = "part %d empty" % i
    elif how == "swapped":
        other = s.evidence["mate" if kind == "data" else "data"][i]
        files[i] = os.path.join(d, "other" + os.path.basename(other))
        link(other, files[i])
        link(other + ".tbi", files[i] + ".tbi")
        keep |= {os.path.basename(files[i]), os.path.basename(files[i]) + ".tbi"}
        what = "part %d of the other kind" % i
    elif how == "doubled":
        files.insert(rng.randrange(len(files) + 1), files[i])
        what = "part %d given twice" % i
    elif how == "missing":
        del files[i]
        what = "part %d missing" % i
    else:
        os.unlink(files[i])
        os.unlink(files[i] + ".tbi")
        text = gzip.decompress(read(parts[i]))
        header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"#"))
        bad, what = damage_lines(text, rng, header_lines)
        what += write_indexed(files[i], bad, parts[i] + ".tbi", d)
        must_fail = False
        strict = not evidence_ok(kind, bad)
        what = "part %d %s%s" % (i, what, ", out of the format" if strict else "")
    out = os.path.join(d, "merged.vcf.gz")
    rc, err, left = run_merge(s, kind, out, files, keep, None)
    what = "evidence %s %s" % (kind, what)
    if left:
        return "leftover", err, what + left
    if must_fail:
        return refused(rc, err), err, what
    got = read_text(out) if rc == 0 else None
    same = rc == 0 and records_of(got) == s.evidence_merged[kind]
    twice, record = record_doubled_or_dropped(text, bad)
    if twice and not strict:
        # A record given twice or lost: the partrec kind's expectations.
        outcome, why = part_record_outcome(rc, err, twice, record, counts_records(text), files[i],
                                           body_lines(b"\n".join(s.evidence_merged[kind])), got and body_lines(got))
        return outcome, err, what + ("; " + why if why else "")
    # The merge sorts the parts' lines: it is read as a set of them.
    parts_new = [read_text(f) for f in files]
    outcome, what = read_change(classify(rc, err, same, strict), what,
                                lambda: unexplained_merge([read_text(p) for p in parts], parts_new,
                                                          column_and_records(b"\n".join(s.evidence_merged[kind])),
                                                          column_and_records(got), True))
    return outcome, err, what


def case_partrec(s, rng, d):
    """partrec: one part of a merge with a record given twice (in a row) or
    dropped: Haplotyper VCF, gVCF and text parts (--merge), SV evidence
    parts (Ondrisk --merge_sv_data, --merge_sv_mate). A record given twice
    must be refused ("is given twice"), and so must a dropped one where the
    part's header counts its records; otherwise the merge must be the
    undamaged one without that record, or a refusal. A refusal is status 1
    naming the part, leaves nothing and keeps what was at the output."""
    kind = rng.choice(["vcf", "gvcf", "text", "data", "mate"])
    if kind in ("data", "mate"):
        parts, ext = s.evidence[kind], ".vcf.gz"
        base = body_lines(b"\n".join(s.evidence_merged[kind]))
        merged = merged_index = None
    else:
        ext, parts, merged, merged_index = s.merge_sets[kind]
        base = body_lines(inflate(merged))
    files, keep = linked_parts(parts, d)
    i = rng.randrange(len(files))
    text = read_text(parts[i])
    lines = text.split(b"\n")
    k = rng.choice([n for n, l in enumerate(lines) if l and not l.startswith(b"#")])
    record = lines[k]
    how = rng.choice(["doubled", "dropped"])
    if how == "doubled":
        lines.insert(k, record)
    else:
        del lines[k]
    counted = counts_records(text)
    where = b":".join(record.split(b"\t")[:2]).decode("latin-1")
    if how == "doubled":
        what = "%s part %d: the record at %s given twice" % (kind, i, where)
    else:
        what = "%s part %d: the record at %s dropped (the part %s its records)" % (
            kind, i, where, "counts" if counted else "does not count")
    what += write_part(files[i], b"\n".join(lines), index_of(parts[i]), d)
    out = os.path.join(d, "merged" + ext)
    earlier = (merged, merged_index) if merged is not None and rng.random() < 0.5 else None
    rc, err, left = run_merge(s, kind, out, files, keep, earlier)
    if left:
        return "leftover", err, what + left
    got = body_lines(read_text(out)) if rc == 0 else None
    outcome, why = part_record_outcome(rc, err, how, record, counted, files[i], base, got)
    return outcome, err, what + ("; " + why if why else "")


import threading  # noqa: E402  (the svsolver kind's set-up, made by the first case that needs it)

SOLVER_SHARDS = ["NC_016833.1:1-100000", "NC_016833.1:100001-215774", "NC_016823.1,NC_016834.1"]
SOLVER_ROLES = {"pre": "--pre_output", "data": "--sv_data_tmp_output", "mate": "--sv_mate_tmp_output"}
SOLVER_LOCK = threading.Lock()
SOLVER_SET = {}


def solver_must(argv):
    """Runs a command of the svsolver set-up, which has all the time it needs."""
    corrupt.must(argv, timeout=1800)


def solver_argv(s, v, files, out):
    argv = [s.driver, "-t", "2", "-r", v["ref"], "-i", v["tumor"], "-i", v["normal"], "--algo", "Ondrisk",
            "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--sv_map_cmd",
            os.path.join(s.src, "scripts", "sv-map-bwa.sh"), "--sv_solver"]
    for role, option in SOLVER_ROLES.items():
        argv += [option, files[role]]
    return argv + [out]


def solver_prepare(s):
    """The undamaged files of the svsolver kind, made once, by the first case
    (the others wait): a sharded job of Ondrisk on the simulated pair of the
    detector's tests (its parts and the three merges), the output of the
    solver on the joined files, and the named files and the output of a whole
    run; and the named files of whole runs of other jobs, each set consistent
    in itself: the same pair with another threshold, and a second simulated
    pair."""
    with SOLVER_LOCK:
        if SOLVER_SET:
            return SOLVER_SET
        d = s.path("svsolver")
        os.makedirs(d, exist_ok=True)
        m = lambda name: os.path.join(d, name)
        pair = m("svpair")
        os.makedirs(pair, exist_ok=True)
        solver_must(["sh", os.path.join(s.src, "tests/algo/sv/make-sim-pair.sh"), pair])
        v = {"ref": os.path.join(pair, "ref.fa"), "tumor": os.path.join(pair, "set", "tumor.bam"),
             "normal": os.path.join(pair, "set", "normal.bam")}
        job = [s.driver, "-t", "2", "-r", v["ref"], "-i", v["tumor"], "-i", v["normal"]]
        algo = ["--algo", "Ondrisk", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
        parts = {"pre": [], "data": [], "mate": []}
        for i, shard in enumerate(SOLVER_SHARDS):
            for role in parts:
                parts[role].append(m("%s%d.vcf.gz" % (role, i)))
            solver_must(job + ["--shard", shard] + algo + ["--sv_data_tmp_output", parts["data"][-1],
                                                           "--sv_mate_tmp_output", parts["mate"][-1],
                                                           parts["pre"][-1]])
        merges = {"pre": "--merge", "data": "--merge_sv_data", "mate": "--merge_sv_mate"}
        for role, option in merges.items():
            v[role] = m(role + ".vcf.gz")
            solver_must([s.driver, "--algo", "Ondrisk", option, v[role]] + parts[role])
        v["parts"] = parts
        whole = {role: m("whole-%s.vcf.gz" % role) for role in SOLVER_ROLES}
        solver_must(job + algo + ["--sv_map_cmd", os.path.join(s.src, "scripts", "sv-map-bwa.sh")] +
                    [x for role, option in SOLVER_ROLES.items() for x in (option, whole[role])] + [m("whole.vcf.gz")])
        v["whole"] = whole
        v["final"] = m("whole.vcf.gz")
        pair2 = m("svpair2")
        solver_must([os.path.join(s.src, "scripts", "simulate-tn.sh"), v["ref"], pair2, "12", "10", "24"])
        others = {"lod10": (job, ["--min_tumor_lod", "10"]),
                  "pair2": ([s.driver, "-t", "2", "-r", v["ref"], "-i", os.path.join(pair2, "tumor.bam"), "-i",
                             os.path.join(pair2, "normal.bam")], [])}
        v["other jobs"] = {}
        for other, (driver, options) in others.items():
            files = {role: m("%s-%s.vcf.gz" % (other, role)) for role in SOLVER_ROLES}
            solver_must(driver + algo + options + [x for role, option in SOLVER_ROLES.items()
                                                   for x in (option, files[role])] + [m(other + ".vcf.gz")])
            v["other jobs"][other] = files
        out = m("solved.vcf.gz")
        solver_must(solver_argv(s, v, v, out))
        v["out"] = records(out)
        SOLVER_SET.update(v)
        return SOLVER_SET


def damage_solver_records(text, how, rng, declared):
    """text (a joined file of the svsolver kind) with records damaged as how
    says: "cutrecord" cuts the file inside a record line, "key" makes an INFO
    or FORMAT key of a record one that is no name or that the header does not
    declare (declared: the INFO and FORMAT IDs), "twice" repeats a record,
    "dropped" drops one to five records or all of them. Returns the text,
    what was done and whether a run must refuse it."""
    lines = text.split(b"\n")
    recs = [i for i, l in enumerate(lines) if l and not l.startswith(b"#")]
    if not recs:
        return text, "no record", False
    i = rng.choice(recs)
    line = lines[i]
    if how == "cutrecord":
        at = rng.randrange(1, len(line))
        return b"\n".join(lines[:i] + [line[:at]]), "cut in the record at %s:%s (byte %d of %d)" % (
            line.split(b"\t")[0].decode(), line.split(b"\t")[1].decode(), at, len(line)), True
    if how == "twice":
        lines.insert(i, line)
        return b"\n".join(lines), "record at line %d given twice" % i, True
    if how == "dropped":
        n = len(recs) if rng.random() < 0.2 else rng.randint(1, min(5, len(recs)))
        gone = set(rng.sample(recs, n))
        return b"\n".join(l for k, l in enumerate(lines) if k not in gone), "%d of %d records dropped" % (
            n, len(recs)), True
    f = line.split(b"\t")
    columns = [c for c in (7, 8) if len(f) > c and f[c] != b"."]
    if not columns:
        return text, "no key", False
    c = rng.choice(columns)
    sep = b";" if c == 7 else b":"
    items = f[c].split(sep)
    k = rng.randrange(len(items))
    key, eq, value = items[k].partition(b"=")
    new = rng.choice([b"\xcc" + key[1:], key[:-1] + b"T", key + b"PT", key.lower(), b"X" + key])
    items[k] = new + eq + value
    f[c] = sep.join(items)
    lines[i] = b"\t".join(f)
    name_ok = re.fullmatch(rb"[A-Za-z_][A-Za-z0-9_.]*", new) is not None
    kind = "INFO" if c == 7 else "FORMAT"
    must = not name_ok or new not in declared[kind]
    return b"\n".join(lines), "%s key %s made %s%s" % (kind, key.decode("latin-1"), new.decode("latin-1"),
                                                         "" if must else " (declared)"), must


def declared_keys(text):
    """The INFO and FORMAT IDs of a VCF header."""
    out = {"INFO": set(), "FORMAT": set()}
    for line in text.split(b"\n"):
        for kind in out:
            prefix = b"##" + kind.encode() + b"=<ID="
            if line.startswith(prefix):
                out[kind].add(line[len(prefix):].split(b",")[0].rstrip(b">"))
    return out


def case_svsolver(s, rng, d):
    """svsolver: the three files of an Ondrisk --sv_solver run (the joined
    small variants of a sharded job and its joined data and mate evidence)
    swapped, one of them replaced by a part, by a whole run's file (another
    job), by a file of another kind or the final output, all three replaced by
    another job's consistent set (the same pair with another threshold, or
    another pair), emptied or cut (the bytes anywhere, or the text inside a
    record), damaged in its header, its records (evidence lines) or its index,
    a record's INFO or FORMAT key made no name or undeclared, a record given
    twice, records dropped, or indexed again by tabix. A wrong set of files
    must be refused, and so must a cut record, an undeclared key, a record
    given twice or dropped (the merges count what they join); a damaged file
    where bcftools refuses it (or an evidence line out of its format); a file
    indexed again by tabix must give the same output; a failed run must leave
    nothing and keep what was at its output."""
    v = solver_prepare(s)
    files, keep = {}, set()
    for role in SOLVER_ROLES:
        files[role] = os.path.join(d, role + ".vcf.gz")
        link(v[role], files[role])
        link(v[role] + ".tbi", files[role] + ".tbi")
        keep |= {role + ".vcf.gz", role + ".vcf.gz.tbi"}

    def replace(role, src, name):
        files[role] = os.path.join(d, name)
        link(src, files[role])
        link(src + ".tbi", files[role] + ".tbi")
        keep.update({name, name + ".tbi"})

    role = rng.choice(sorted(SOLVER_ROLES))
    how = rng.choice(["swapped", "part", "part", "foreign", "foreign", "otherjob", "empty", "cut", "cutrecord",
                      "damaged", "damaged", "damaged", "key", "twice", "dropped", "header", "index", "reindexed"])
    if how == "key":
        role = "pre"  # evidence lines have keys of a fixed format, checked as such
    must_fail, strict = True, True
    if how == "swapped":
        files["data"], files["mate"] = files["mate"], files["data"]
        what = "data and mate swapped"
    elif how == "part":
        i = rng.randrange(len(SOLVER_SHARDS))
        replace(role, v["parts"][role][i], "part.vcf.gz")
        what = "%s: part %d" % (role, i)
    elif how == "foreign":
        other = rng.choice([x for x in ("pre", "data", "mate", "whole", "final") if x != role])
        src = v["whole"][role] if other == "whole" else v[other]
        replace(role, src, "other.vcf.gz")
        what = "%s: %s" % (role, "the whole run's" if other == "whole" else "the file of " + other)
    elif how == "otherjob":
        other = rng.choice(sorted(v["other jobs"]))
        for r in SOLVER_ROLES:
            replace(r, v["other jobs"][other][r], "%s-%s.vcf.gz" % (other, r))
        what = "the three files of the job " + other
    elif how in ("cutrecord", "key", "twice", "dropped"):
        os.unlink(files[role])
        os.unlink(files[role] + ".tbi")
        text = gzip.decompress(read(v[role]))
        bad, what, must_fail = damage_solver_records(text, how, rng, declared_keys(text))
        what += write_indexed(files[role], bad, v[role] + ".tbi", d)
        if not must_fail:
            strict = s.bcftools_refuses(files[role]) if role == "pre" else not evidence_ok(role, bad)
        what = "%s %s: %s" % (role, how, what)
    elif how == "empty":
        os.unlink(files[role])
        write(files[role], b"")
        what = "%s: empty" % role
    elif how == "cut":
        os.unlink(files[role])
        data, what = cut(read(v[role]), rng)
        write(files[role], data)
        must_fail = False
        what = "%s: %s" % (role, what)
    elif how in ("damaged", "header"):
        os.unlink(files[role])
        os.unlink(files[role] + ".tbi")
        text = gzip.decompress(read(v[role]))
        if how == "header":
            bad, what = damage_header(text, rng)
        else:
            header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"#"))
            bad, what = damage_lines(text, rng, header_lines)
        what += write_indexed(files[role], bad, v[role] + ".tbi", d)
        must_fail = False
        if how == "header":
            strict = False  # a header the checks take may say something else
        elif role == "pre":
            strict = s.bcftools_refuses(files[role])
            what += ", bcftools refuses it" if strict else ""
        else:
            strict = not evidence_ok(role, bad)
            what += ", out of the format" if strict else ""
        twice, _ = record_doubled_or_dropped(text, bad)
        if how == "damaged" and twice and (twice == "doubled" or counts_records(text)):
            must_fail = True  # as the kinds "twice" and "dropped"
            what += ", a record " + ("given twice" if twice == "doubled" else "dropped")
        what = "%s %s: %s" % (role, how, what)
    elif how == "index":
        what = write_damaged_index(files[role], v[role] + ".tbi", rng, d)
        must_fail = False
        what = "%s index: %s" % (role, what)
    else:
        os.unlink(files[role] + ".tbi")
        must(["tabix", "-p", "vcf", files[role]])
        must_fail = False
        what = "%s indexed again by tabix" % role
    out = os.path.join(d, "out.vcf.gz")
    earlier = rng.random() < 0.5
    if earlier:
        earlier_output(d, "out.vcf.gz", b"earlier", b"earlier index")
    keep |= {"out.vcf.gz", "out.vcf.gz.tbi"}
    rc, _, err = run(solver_argv(s, v, files, out))
    what = "svsolver " + what
    left = leftovers(d, keep)
    if left:
        return "leftover", err, what + "; left " + " ".join(left)
    if rc not in (0, -1000) and kept_as_it_was(out, b"earlier", b"earlier index") != earlier:
        return "leftover", err, what + "; a failed run changed what was at its output"
    if must_fail:
        return refused(rc, err), err, what
    same = rc == 0 and records(out) == v["out"]
    if how == "reindexed":
        # The same files: the same output, never a refusal.
        if rc == 0:
            return ("unaffected" if same else "wrong"), err, what
        outcome = classify(rc, err, False, True)
        return ("wrong" if outcome == "error" else outcome), err, what
    if how in ("damaged", "header", "key"):
        old = gzip.decompress(read(v[role]))
        new = read_text(files[role])
        outcome, what = read_change(classify(rc, err, same, strict), what,
                                    lambda: unexplained_solved(role, how, old, new, v["out"], records(out)))
        return outcome, err, what
    return classify(rc, err, same, strict), err, what


# How far from the evidence lines that changed an SV call of the solver may
# change: the mate pairs of a cluster span about a fragment on each side,
# and a call's breakends carry their own uncertainty (CIPOS of 100).
SV_REACH = 1000


def evidence_spans(line):
    """The sites an evidence line speaks of: its own (to its end= for a
    data line) and, for a mate line, its mate's (aprrname, aprpos to
    aprend); None when its position is no number."""
    f = line.split(b"\t")
    try:
        pos = int(f[1])
    except (IndexError, ValueError):
        return None
    info = dict(x.split(b"=", 1) for x in f[-1].split(b";") if b"=" in x)
    spans = [(f[0], pos, pos)]
    try:
        if b"end" in info:
            spans = [(f[0], min(pos, int(info[b"end"])), max(pos, int(info[b"end"])))]
        if b"aprrname" in info:
            a, e = int(info[b"aprpos"]), int(info[b"aprend"])
            spans.append((info[b"aprrname"], min(a, e), max(a, e)))
    except (KeyError, ValueError):
        pass
    return spans


BND_MATE = re.compile(rb"[\[\]]([^\[\]:]+):([0-9]+)[\[\]]")


def sv_sites(line):
    """The sites of an output record as spans: its own (to its END), and for
    a breakend its mate's; None for a small variant (no SVTYPE)."""
    f = line.split(b"\t")
    if len(f) < 8 or not re.search(rb"(?:^|;)SVTYPE=", f[7]):
        return None
    sites = [vcf_span(line)]
    m = BND_MATE.search(f[4])
    if m:
        sites.append((m.group(1), int(m.group(2)), int(m.group(2))))
    return sites


def unexplained_solved(role, how, old, new, base, out):
    """Why the changed output of the solver, after damage to the file of
    role (old, now new) that it read, is not what the damage explains. The
    solver writes the small variants of the pre file as they are and the SV
    calls it makes from the evidence: damaged records of the pre file change
    only the records over them; damaged evidence lines only SV calls with a
    site within SV_REACH of a site they speak of; a damaged header only the
    records over what a damaged line defines (unexplained_header_change).
    None when it is explained."""
    if how == "header":
        return unexplained_header_change(old, new, base, out, 0 if role == "pre" else SV_REACH)
    if role == "pre":
        return unexplained_records(base, out, damaged_spans(old, new))
    spans = damaged_spans(old, new, evidence_spans)
    for line in differing_lines(base, out):
        sites = sv_sites(line)
        if not sites or not any(covered(x, spans, SV_REACH) for x in sites if x):
            return "record %s differs away from the damage" % shown(line)
    return None


def bgzf_blocks(data):
    """(offset, size, inflated size) of each BGZF block of data."""
    at, blocks = 0, []
    while at + 18 <= len(data):
        size = struct.unpack_from("<H", data, at + 16)[0] + 1
        blocks.append((at, size, struct.unpack_from("<I", data, at + size - 4)[0]))
        at += size
    return blocks


def case_bamcut(s, rng, d):
    """bamcut: sample.bam cut at its last data block (that block and the
    end-of-file block removed; or that block alone, the end-of-file block
    kept; or cut at an earlier data block), with its index as it was, read
    whole by ReadWriter (with or without the reference) or by LocusCollector
    and Dedup. Its reads fall short of its index's counts: the run must be
    refused (status 1, naming the file) and leave nothing."""
    data = read(s.bam)
    blocks = bgzf_blocks(data)
    filled = [b for b in blocks if b[2] > 0]
    r = rng.random()
    if r < 0.6:
        cut, what = data[:filled[-1][0]], "the last data block and the end-of-file block removed"
    elif r < 0.8:
        cut = data[:filled[-1][0]] + data[blocks[-1][0]:]
        what = "the last data block removed, the end-of-file block kept"
    else:
        k = rng.randrange(2, min(40, len(filled)))
        cut, what = data[:filled[-k][0]], "cut at data block %d of %d, no end-of-file block" % (len(filled) - k + 1,
                                                                                                len(filled))
    bam = os.path.join(d, "in.bam")
    write(bam, cut)
    link(s.bam + ".bai", bam + ".bai")
    runner = rng.choice(s.READS_RUNNERS)
    out_dir = os.path.join(d, "out")
    os.makedirs(out_dir)
    rc, err, _, left = s.reads_run(runner, bam, out_dir)
    what = "%s: %s" % (runner, what)
    if left:
        return "leftover", err, what + "; left " + left
    outcome, why = refusal(rc, err, ["in.bam"])
    return outcome, err, what + ("; " + why if why else "")


# Where reads are moved past their contig's end: just past it, a read's
# length past it, or far past it.
PAST_END = [1, 2, 53, 149, 150, 151, 1000, 100000]


def case_pastend(s, rng, d):
    """pastend: one to three reads of sample.bam moved to start past their
    contig's end (e.g. NC_016823.1:5206, its length 5153), their mates'
    PNEXT following, the file sorted and indexed again by samtools, read
    whole by ReadWriter (with or without the reference) or by LocusCollector
    and Dedup. Every read is kept, as samtools keeps it: ReadWriter writes
    the reads samtools reads from the damaged file; Dedup those reads with
    only duplicate marks changed, and only those of the reads within
    DEDUP_REACH of a moved read's old or new start and their mates, the two
    ends of a pair marked alike."""
    lengths = {}
    for line in s.sam_header.split(b"\n"):
        if line.startswith(b"@SQ"):
            tags = dict(t.split(b":", 1) for t in line.split(b"\t")[1:])
            lengths[tags[b"SN"]] = int(tags[b"LN"])
    contig = rng.choice(sorted(lengths))
    fields = [l.split(b"\t") for l in s.sam]
    # Mapped primary reads with a mapped mate: no unmapped mate sits at
    # their start.
    candidates = [i for i, f in enumerate(fields) if f[2] == contig and int(f[1]) & 0x90C == 0]
    moved = rng.sample(candidates, rng.choice([1, 1, 2, 3]))
    sites = []
    for i in moved:
        f = fields[i]
        new = lengths[contig] + rng.choice(PAST_END)
        sites += [(contig, int(f[3]), int(f[3])), (contig, new, new)]
        for g in fields:
            if (g[0] == f[0] and g is not f and int(g[1]) & 0x900 == 0 and
                    (g[6] == b"=" and g[2] == contig or g[6] == contig)):
                g[7] = b"%d" % new
        f[3] = b"%d" % new
    # The moved reads after every other read of the contig, by their start.
    rest = [f for i, f in enumerate(fields) if i not in moved]
    after = max(k for k, f in enumerate(rest) if f[2] == contig) + 1
    rest[after:after] = sorted((fields[i] for i in moved), key=lambda f: int(f[3]))
    sam = os.path.join(d, "in.sam")
    write(sam, s.sam_header + b"".join(b"\t".join(f) + b"\n" for f in rest))
    bam = os.path.join(d, "in.bam")
    must(["samtools", "view", "-b", "-o", bam, sam])
    must(["samtools", "index", bam])
    os.unlink(sam)
    expected = sam_records(bam)
    runner = rng.choice(s.READS_RUNNERS)
    out_dir = os.path.join(d, "out")
    os.makedirs(out_dir)
    rc, err, out, left = s.reads_run(runner, bam, out_dir)
    what = "%s: %s" % (runner, ", ".join("%s moved from %s:%s to %d" % (
        fields[i][0].decode(), contig.decode(), sites[2 * k][1], sites[2 * k + 1][1]) for k, i in enumerate(moved)))
    if left:
        return "leftover", err, what + "; left " + left
    outcome = classify(rc, err, False, False)
    if outcome == "error":
        return "wrong", err, what + "; refused reads samtools keeps: " + error_line(err)
    if outcome != "changed":
        return outcome, err, what
    if runner == "Dedup":
        why = unexplained_marks(expected, out, s.dedup_out, sites, list(lengths))
    else:
        why = unexplained_reads(expected, out, list(lengths))
    return ("wrong", err, what + "; " + why) if why else ("changed", err, what)


# Runs of the bamindex kind over part of the genome: the loop's regions and
# the end of the last contig, where the reads of a grown file may be added.
INDEX_REGIONS = REGIONS + [["--interval", "NC_016834.1:8000-8953"]]


def case_bamindex(s, rng, d):
    """bamindex: a BAM file beside an index that does not fit it: the index
    of its reads before some were added (at a contig's end or among its
    reads: grown), or after some were removed (shrunk), of the same reads in
    other blocks (recompressed), or of the reads of one read group alone or
    of all read groups where the file holds one (other); the index older
    than the file or not. Read whole or over a region by ReadWriter, the
    output of an earlier run where it writes. The run must write the reads
    samtools reads through an index that fits, or be refused (status 1)
    naming the file and the index with the command that indexes the file
    again, the earlier output kept and nothing left beside it; that command,
    run as printed, must make the same run write those reads."""
    bam, bai = os.path.join(d, "in.bam"), os.path.join(d, "in.bam.bai")
    made = os.path.join(d, "made.bam")  # the file whose index is given
    reads = s.index_reads
    how = rng.choice(["grown", "grown", "shrunk", "recompressed", "other"])
    if how in ("grown", "shrunk"):
        contigs = sorted({l.split(b"\t", 3)[2] for l in reads} - {b"*"})
        contig = rng.choice(contigs)
        on = [i for i, l in enumerate(reads) if l.split(b"\t", 3)[2] == contig]
        k = min(len(on), rng.choice([1, 2, 10, 200, 1000]))
        first = len(on) - k if rng.random() < 0.5 else rng.randrange(len(on) - k + 1)
        gone = set(on[first:first + k])
        fewer = [l for i, l in enumerate(reads) if i not in gone]
        what = "%s: %d reads of %s from its read %d of %d" % (how, k, contig.decode(), first + 1, len(on))
        grown = how == "grown"
        s.index_bam(fewer, made if grown else bam)
        link(s.index_full, bam if grown else made)
    elif how == "recompressed":
        options = rng.choice([["-u"], ["-1"], ["--output-fmt", "bam,level=9"]])
        given = rng.random() < 0.5  # the recompressed file is given, with the other's index
        what = "recompressed (%s), %s" % (" ".join(options), "given" if given else "its index given")
        s.index_bam(reads, bam if given else made, options)
        link(s.index_full, made if given else bam)
    else:
        groups = sorted({m.group(1) for m in (re.search(rb"\tRG:Z:([^\t]+)", l) for l in reads) if m})
        group = rng.choice(groups)
        alone = [l for l in reads if b"\tRG:Z:" + group + b"\t" in l + b"\t"]
        given = rng.random() < 0.5  # the file of one read group is given
        what = "other: the reads of %s %s" % (group.decode(), "given" if given else "indexed")
        s.index_bam(alone, bam if given else made)
        link(s.index_full, made if given else bam)
    must(["samtools", "index", "-o", bai, made])
    if rng.random() < 0.5:
        then = os.stat(bam).st_mtime - 3600
        os.utime(bai, (then, then))
        what += ", the index an hour older"
    # The given file read by samtools through an index of its own.
    peer = os.path.join(d, "peer.bam")
    link(bam, peer)
    must(["samtools", "index", peer])
    region = rng.choice([[]] + INDEX_REGIONS)
    expected = sam_records_of(peer, region[1:])
    out_dir = os.path.join(d, "out")
    os.makedirs(out_dir)
    out = os.path.join(out_dir, "out.bam")
    write(out, b"earlier")
    argv = [s.driver, "-t", rng.choice(["1", "2", "3"]), "-r", s.ref, "-i", bam] + region + ["--algo", "ReadWriter",
                                                                                            out]
    what = "%s; ReadWriter %s" % (what, " ".join(region[1:]) or "whole")
    rc, _, err = run(argv)
    if rc == 0:
        why = unexplained_reads(expected, sam_records(out), s.index_contigs)
        return ("wrong", err, what + "; " + why) if why else ("unaffected", err, what)
    left = sorted(set(os.listdir(out_dir)) - {"out.bam"})
    if rc != -1000 and (left or read(out) != b"earlier"):
        return "leftover", err, what + ("; left " + " ".join(left) if left else "; the earlier output changed")
    outcome, why = refusal(rc, err, [])
    # The names in the error itself: the command line and a warning of the
    # index's age name them too.
    errors = "\n".join(l for l in err.splitlines() if l.startswith("Error"))
    missing = [n for n in (bam, bai, "samtools index " + bam) if n not in errors]
    if outcome == "error" and missing:
        outcome, why = "wrong", "the error does not name " + ", ".join(missing)
    if outcome != "error":
        return outcome, err, what + ("; " + why if why else "")
    # The fix as printed.
    must(["sh", "-c", "samtools index " + bam])
    rc, _, again = run(argv)
    if rc != 0:
        return "wrong", err, what + "; after samtools index the run fails: " + error_line(again)
    why = unexplained_reads(expected, sam_records(out), s.index_contigs)
    return ("wrong", err, what + "; after samtools index " + why) if why else ("error", err, what)


def bam_record_offsets(path):
    """The virtual offset of each record of a BAM (the block holding its
    first byte), in file order."""
    data = read(path)
    starts, stream, at = [], [], 0  # (stream offset, file offset) per block
    for off, size, length in bgzf_blocks(data):
        if length:
            starts.append((at, off))
            stream.append(zlib.decompress(data[off + 18:off + size - 8], -15))
            at += length
    s = b"".join(stream)
    at = 8 + struct.unpack_from("<i", s, 4)[0]
    count = struct.unpack_from("<i", s, at)[0]
    at += 4
    for _ in range(count):
        at += 8 + struct.unpack_from("<i", s, at)[0]
    offsets, k = [], 0
    while at < len(s):
        while k + 1 < len(starts) and starts[k + 1][0] <= at:
            k += 1
        offsets.append(starts[k][1] << 16 | (at - starts[k][0]))
        at += 4 + struct.unpack_from("<i", s, at)[0]
    return offsets


def bai_fields(data):
    """Where the values of a .bai lie: (contig, bin, the bin number's offset,
    [offsets of each chunk's begin]) per bin, and (contig, offset) per
    linear-index entry; the pseudo-bins left out."""
    bins, linear = [], []
    at = 8
    for t in range(struct.unpack_from("<i", data, 4)[0]):
        for _ in range(struct.unpack_from("<i", data, at)[0]):
            b, n = struct.unpack_from("<Ii", data, at + 4)
            if b != 37450:
                bins.append((t, b, at + 4, [at + 12 + 16 * k for k in range(n)]))
            at += 8 + 16 * n
        at += 4
        n = struct.unpack_from("<i", data, at)[0]
        linear += [(t, at + 4 + 8 * k) for k in range(n)]
        at += 4 + 8 * n
    return bins, linear


def bin_span(b):
    """The 0-based positions [begin, end) a bin of a .bai covers."""
    for first, shift in ((4681, 14), (585, 17), (73, 20), (9, 23), (1, 26), (0, 29)):
        if b >= first:
            return (b - first) << shift, (b - first + 1) << shift
    return 0, 1 << 29


def damage_bai(data, offsets, rng):
    """data (a .bai of the BAM whose record offsets are given) with a bin's
    number changed (to another bin's of its contig, to a free one of its
    level or to any), a chunk's begin moved later or its end earlier by some
    records, a linear-index entry moved earlier, or bytes damaged; with what was
    damaged and the contig and span of the bin or window touched (None for
    bytes)."""
    bins, linear = bai_fields(data)
    b = bytearray(data)
    how = rng.choice(["bin", "bin", "chunk", "chunk", "linear", "bytes"])
    if how == "bin":
        t, old, at, _ = rng.choice(bins)
        mine = [x[1] for x in bins if x[0] == t and x[1] != old]
        first = max(f for f in (0, 1, 9, 73, 585, 4681) if f <= old)
        r = rng.random()
        new = (rng.choice(mine) if r < 0.4 and mine else
               rng.randrange(first, max(first + 1, old + 8)) if r < 0.8 else rng.randrange(37449))
        b[at:at + 4] = struct.pack("<I", new)
        span = min(bin_span(old)[0], bin_span(new)[0]), max(bin_span(old)[1], bin_span(new)[1])
        return bytes(b), "bin %d of contig %d renumbered %d" % (old, t, new), (t, span)
    if how == "chunk":
        t, bin_, _, chunks = rng.choice([x for x in bins if x[3]])
        at = rng.choice(chunks)
        beg, end = struct.unpack_from("<QQ", data, at)
        inside = [v for v in offsets if beg < v < end]
        steps = rng.choice([1, 2, 10, 100])
        if rng.random() < 0.5 and inside:
            v = inside[min(len(inside), steps) - 1]
            b[at:at + 8] = struct.pack("<Q", v)
            what = "begin moved on %d records" % min(len(inside), steps)
        else:
            v = inside[-min(len(inside), steps)] if inside else beg
            b[at + 8:at + 16] = struct.pack("<Q", v)
            what = "end moved back %d records" % (min(len(inside), steps) if inside else 0)
        return bytes(b), "a chunk of bin %d of contig %d: %s" % (bin_, t, what), (t, bin_span(bin_))
    if how == "linear":
        k = rng.randrange(len(linear))
        t, at = linear[k]
        v = struct.unpack_from("<Q", data, at)[0]
        # Earlier only: an entry moved later among its window's records hides
        # them, as a chunk's begin does, where samtools still reads them.
        i = max(0, offsets.index(v) - rng.choice([1, 50])) if v in offsets else 0
        b[at:at + 8] = struct.pack("<Q", offsets[i])
        window = k - sum(1 for x in linear[:k] if x[0] != t)
        return (bytes(b), "linear-index entry %d of contig %d moved" % (window, t),
                (t, (window << 14, (window + 1) << 14)))
    bad, what = damage(data, rng)
    return bad, "bytes " + what, None


def case_bai(s, rng, d):
    """bai: sample.bam beside its index with a bin's number, a chunk's
    offsets, a linear-index entry or bytes damaged, read by ReadWriter over
    a region near the damage or one of INDEX_REGIONS. The run must write
    the reads samtools reads through the undamaged index, or be refused
    (status 1) naming the index and the command that indexes the file
    again. A chunk that begins later or ends earlier among the records of
    its bins hides them from samtools as well: where samtools reads through
    the damaged index what the run wrote, the outcome is changed (only a
    read of every record the chunks pass over would tell)."""
    bam, bai = os.path.join(d, "in.bam"), os.path.join(d, "in.bam.bai")
    link(s.bam, bam)
    data, what, place = damage_bai(s.bai, s.bai_offsets, rng)
    write(bai, data)
    if place and rng.random() < 0.7:
        t, (lo, hi) = place
        name, length = s.bai_contigs[t]
        lo = min(lo, length - 1)
        begin = rng.randrange(lo, max(lo + 1, min(hi, length)))
        region = ["--interval", "%s:%d-%d" % (name, begin + 1, min(length, begin + rng.choice([100, 1000, 20000])))]
    else:
        region = rng.choice(INDEX_REGIONS)
    what += "; " + region[1]
    expected = s.samtools_count(s.path("sample-undamaged.bam"), region)
    rc, err, got = s.read_writer(bam, region, os.path.join(d, "out.bam"))
    if rc == 0:
        if got == expected:
            return "unaffected", err, what
        rc2, out, _ = run(["samtools", "view", "-c", "-X", bam, bai] + region[1].split(","))
        peer = out.strip() if rc2 == 0 else ""
        if peer == str(got):
            return "changed", err, what + "; %s reads of %s, as samtools reads" % (got, expected)
        return "wrong", err, what + "; %s reads written, samtools reads %s" % (got, expected)
    outcome, why = refusal(rc, err, [bai, "samtools index"])
    return outcome, err, what + ("; " + why if why else "")


def sam_records_of(path, region):
    """The SAM lines of the reads of a BAM over a region (a list of one
    interval argument, or empty for all), as samtools reads them."""
    text = subprocess.run(["samtools", "view", path] + (region[0].split(",") if region else []),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return [l for l in text.split(b"\n") if l]


def unexplained_reads(expected, out, contigs):
    """Why the reads written (out) are not those samtools reads (expected):
    the same reads, in coordinate order (contigs: the header's); reads at
    one place may come in another order. None when they are."""
    if len(out) != len(expected):
        return "%d reads written, samtools reads %d" % (len(out), len(expected))
    if out == expected:
        return None
    if collections.Counter(out) != collections.Counter(expected):
        return "the reads written are not those samtools reads"
    last = (-1, 0)
    for line in out:
        f = line.split(b"\t", 4)
        key = (contigs.index(f[2]) if f[2] in contigs else len(contigs), int(f[3]))
        if key < last:
            return "read %s is written out of coordinate order" % f[0].decode()
        last = key
    return None


def without_mark(line):
    """A SAM line with its duplicate mark cleared."""
    f = line.split(b"\t", 2)
    return b"\t".join([f[0], b"%d" % (int(f[1]) & ~0x400), f[2]])


def unexplained_marks(expected, out, base, sites, contigs):
    """Why Dedup's reads (out) of a file with moved reads are not those
    samtools reads (expected, unexplained_reads) with duplicate marks that
    differ from those of the undamaged run (base) only near the moved reads'
    sites (DEDUP_REACH), or on their mates, and no pair marked at one end
    only; None when they are."""
    why = unexplained_reads([without_mark(l) for l in expected], [without_mark(l) for l in out], contigs)
    if why:
        return why

    def marks(lines):
        seen, out = collections.Counter(), {}
        for line in lines:
            f = line.split(b"\t")
            key = (f[0], int(f[1]) & 0x9C0)
            seen[key] += 1
            out[key + (seen[key],)] = (int(f[1]) & 0x400, f[2], int(f[3]))
        return out
    was, now = marks(base), marks(out)
    near = {k[0] for k, (_, c, p) in list(was.items()) + list(now.items()) if covered((c, p, p), sites, DEDUP_REACH)}
    for k, (mark, c, p) in now.items():
        if k in was and was[k][0] != mark and k[0] not in near:
            return "read %s %s:%d changed its duplicate mark away from the moved reads" % (k[0].decode(), c.decode(),
                                                                                          p)
    return split_since([l.split(b"\t", 2) for l in base], [l.split(b"\t", 2) for l in out])


def split_pairs(reads):
    """The names of the pairs mapped at both ends whose ends carry different
    duplicate marks; reads are sequences of a read's name and flag (bytes)
    and maybe more fields."""
    ends = collections.defaultdict(set)
    for f in reads:
        flag = int(f[1])
        if flag & 0x1 and not flag & 0x90C:
            ends[f[0]].add(flag & 0x400)
    return {name for name, m in ends.items() if len(m) > 1}


def split_since(base, out):
    """Why Dedup's reads out mark a pair at one end only that the undamaged
    run's (base) marked alike; None when none."""
    split = sorted(split_pairs(out) - split_pairs(base))
    return "pair %s is marked at one end only" % split[0].decode() if split else None


def renamed(name, rng, others):
    """A read name changed: one character set to another, cut short,
    lengthened, or another read's name (others)."""
    r = rng.random()
    if r < 0.4:
        i = rng.randrange(len(name))
        new = name[:i] + bytes([rng.choice([c for c in b"0123456789:ABCXYZ_" if c != name[i]])]) + name[i + 1:]
    elif r < 0.6:
        new = name[:rng.randrange(1, len(name))]
    elif r < 0.8:
        new = name + rng.choice([b"0", b"/1", b":1"])
    else:
        new = rng.choice(sorted(others - {name}))
    return new


def case_scoreline(s, rng, d):
    """scoreline: the sample's score file (LocusCollector) short of one line,
    or with the read name of one line changed (renamed), bgzipped and
    indexed again, given to Dedup with one of SCORE_RUNS' options. The run
    marks the two ends of every pair alike and changes only the marks of
    reads a damaged line speaks of (unexplained_flags); or it is refused
    with status 1, naming the file, the read of a damaged line and the
    LocusCollector run that makes the file again, leaves the output of an
    earlier run as it was and nothing beside it, and the printed run, as
    printed, mends the file: Dedup then writes what it writes undamaged."""
    text = gzip.decompress(read(s.score_file))
    lines = text.split(b"\n")
    body = [i for i, l in enumerate(lines) if l and not l.startswith(b"#")]
    i = rng.choice(body)
    name = lines[i].split(b";", 5)[5]
    names = {name}
    if rng.random() < 0.5:
        what = "line %d (%s) dropped" % (i + 1, name.decode())
        del lines[i]
    else:
        new = renamed(name, rng, {lines[j].split(b";", 5)[5] for j in body})
        what = "line %d: read %s renamed %s" % (i + 1, name.decode(), new.decode())
        lines[i] = lines[i][:len(lines[i]) - len(name)] + new
        names.add(new)
    bad = b"\n".join(lines)
    score = os.path.join(d, "score.txt.gz")
    write(score, bgzip_bytes(bad, d))
    must(["tabix", "-p", "vcf", score])
    k = rng.randrange(len(s.SCORE_RUNS))
    what += "; Dedup %s" % " ".join(s.SCORE_RUNS[k][0] + s.SCORE_RUNS[k][1])
    out_dir = os.path.join(d, "out")
    os.makedirs(out_dir)
    out = os.path.join(out_dir, "dedup.bam")
    earlier = b"the output of an earlier run\n"
    write(out, earlier)
    rc, err, got = s.score_run(k, score, out)
    base = s.score_baseline[k]
    if rc != 0 and rc != -1000:
        if os.listdir(out_dir) != ["dedup.bam"] or read(out) != earlier:
            return "leftover", err, what + "; left " + " ".join(sorted(os.listdir(out_dir)))
        outcome, why = refusal(rc, err, ["score.txt.gz", "--algo LocusCollector"])
        if outcome != "error":
            return outcome, err, what + ("; " + why if why else "")
        if not any(n.decode("latin-1") in err for n in names):
            return "wrong", err, what + "; the message names no read of a damaged line"
        # The run the message prints, as printed, then Dedup again.
        m = re.search(r"make it again with (driver .*?) and run Dedup on it", err)
        if not m:
            return "wrong", err, what + "; no run to make the file again"
        argv = shlex.split(m.group(1))
        rc2, _, err2 = run([s.driver] + argv[1:])
        rc2, err2, mended = s.score_run(k, score, out) if rc2 == 0 else (rc2, err2, None)
        if mended != base:
            return "wrong", err + err2, what + "; the printed run did not mend the file"
        return outcome, err, what
    if rc == 0 and sorted(os.listdir(out_dir)) != ["dedup.bam", "dedup.bam.bai"]:
        return "leftover", err, what + "; left " + " ".join(sorted(os.listdir(out_dir)))
    outcome, what = read_change(classify(rc, err, got == base, False), what,
                                lambda: unexplained_flags(base, got, text, bad))
    if outcome in ("changed", "unaffected"):
        why = split_since(base, got)
        if why:
            return "wrong", err, what + "; " + why
    return outcome, err, what


# ---- reads changed in place ------------------------------------------------

class StoredBam:
    """A BAM that samtools wrote with stored (uncompressed) BGZF blocks: its
    bytes, its BAM stream, where each block holds which part of the stream,
    and where each record lies in the stream. A record changed in place
    (same size) gives a file whose blocks keep their sizes and addresses, so
    the index of the original still fits it byte for byte."""

    def __init__(self, path):
        self.path = path
        self.data = read(path)
        self.blocks = []  # (file offset, block size, stream offset, length)
        parts, at = [], 0
        for off, size, length in bgzf_blocks(self.data):
            if length == 0:
                continue
            if self.data[off + 18] & 6 or size != 18 + 5 + length + 8:
                raise corrupt.NotMade("%s: block at %d is not one stored block" % (path, off))
            self.blocks.append((off, size, at, length))
            parts.append(self.data[off + 23:off + 23 + length])
            at += length
        self.stream = b"".join(parts)
        s = self.stream
        at = 8 + struct.unpack_from("<i", s, 4)[0]
        self.contigs = []  # (name, length)
        count = struct.unpack_from("<i", s, at)[0]
        at += 4
        for _ in range(count):
            n = struct.unpack_from("<i", s, at)[0]
            self.contigs.append((s[at + 4:at + 3 + n], struct.unpack_from("<i", s, at + 4 + n)[0]))
            at += 8 + n
        self.records = []  # stream offsets
        while at < len(s):
            self.records.append(at)
            at += 4 + struct.unpack_from("<i", s, at)[0]

    def record(self, k):
        """(bytes from block_len on, tid, pos, name, flag, l_seq, CIGAR words,
        offset of the CIGAR in the bytes) of record k."""
        at = self.records[k]
        rec = self.stream[at:at + 4 + struct.unpack_from("<i", self.stream, at)[0]]
        tid, pos, lname = struct.unpack_from("<iiB", rec, 4)
        ncigar, flag, lseq = struct.unpack_from("<HHi", rec, 16)
        cigar = list(struct.unpack_from("<%dI" % ncigar, rec, 36 + lname))
        return rec, tid, pos, rec[36:35 + lname], flag, lseq, cigar, 36 + lname

    def with_record(self, k, new):
        """The file's bytes with record k replaced by new (of its size), the
        CRC of each block it lies in written again."""
        at = self.records[k]
        stream = bytearray(self.stream)
        stream[at:at + len(new)] = new
        return self.with_stream(stream)

    def with_moved(self, first, count, by):
        """The file's bytes with records first to first + count - 1 moved on
        by records (the records between come first)."""
        a, b = self.records[first], self.records[first + count]
        end = first + count + by
        c = self.records[end] if end < len(self.records) else len(self.stream)
        return self.with_stream(self.stream[:a] + self.stream[b:c] + self.stream[a:b] + self.stream[c:])

    def with_stream(self, stream):
        """The file's bytes holding stream (the stream's size), the CRC of
        each block that changed written again."""
        data = bytearray(self.data)
        for off, size, start, length in self.blocks:
            if stream[start:start + length] != self.stream[start:start + length]:
                data[off + 23:off + 23 + length] = stream[start:start + length]
                struct.pack_into("<I", data, off + size - 8, zlib.crc32(bytes(stream[start:start + length])))
        return bytes(data)

    def record_at(self, voffset):
        """The number of the record that starts at a virtual offset, or
        None."""
        for off, _, start, length in self.blocks:
            if off == voffset >> 16:
                try:
                    return self.records.index(start + (voffset & 0xffff))
                except ValueError:
                    return None
        return None

    def linear_starts(self):
        """The records that begin the 16 KiB windows of the stored file's
        index (the first of each contig left out)."""
        bai = read(self.path + ".bai")
        at, out = 8, []
        for _ in range(struct.unpack_from("<i", bai, 4)[0]):
            nbin = struct.unpack_from("<i", bai, at)[0]
            at += 4
            for _ in range(nbin):
                nchunk = struct.unpack_from("<i", bai, at + 4)[0]
                at += 8 + 16 * nchunk
            nintv = struct.unpack_from("<i", bai, at)[0]
            offsets = struct.unpack_from("<%dQ" % nintv, bai, at + 4)
            at += 4 + 8 * nintv
            for v in sorted(set(v for v in offsets[1:] if v)):
                k = self.record_at(v)
                if k:
                    out.append(k)
        return out


def write_in_place(s, k, new, d):
    """d/in.bam: the stored sample.bam with record k replaced, beside the
    stored file's index."""
    bam = os.path.join(d, "in.bam")
    write(bam, s.stored.with_record(k, new))
    link(s.stored.path + ".bai", bam + ".bai")
    return bam


EARLIER = b"an earlier run's output\n"


def reads_job(s, bam, runner, args, d):
    """runner ("ReadWriter", "ReadWriter -r", "ReadWriter cram" or "Dedup")
    over bam with args (regions, a shard; none: whole) in folder d, where an
    earlier run's output lies at out.bam (out.cram). (rc, stderr, the
    output's SAM lines or None, what a failed run left or changed in d, or
    why the peer refuses the output)."""
    os.makedirs(d)
    cram = runner == "ReadWriter cram"
    out = os.path.join(d, "out.cram" if cram else "out.bam")
    write(out, EARLIER)
    job = [s.driver, "-t", "2"] + (["-r", s.ref] if runner != "ReadWriter" else []) + ["-i", bam] + args
    keep = {os.path.basename(out)}
    if runner == "Dedup":
        score = os.path.join(d, "score.txt.gz")
        rc, _, err = run(job + ["--algo", "LocusCollector", score])
        if rc == 0:
            keep |= {"score.txt.gz", "score.txt.gz.tbi"}
            rc, _, err = run(job + ["--algo", "Dedup", "--score_info", score, out])
    else:
        rc, _, err = run(job + ["--algo", "ReadWriter", out])
    if rc != 0:
        left = sorted(set(os.listdir(d)) - keep)
        if read(out) != EARLIER:
            left.append("the earlier output changed")
        return rc, err, None, " ".join(left)
    p = subprocess.run(["samtools", "view"] + (["-T", s.ref] if cram else []) + [out], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0:
        return rc, err, None, "samtools refuses the output: " + p.stderr.decode("latin-1").strip()[-300:]
    return rc, err, [l for l in p.stdout.split(b"\n") if l], ""


def region_near(s, rng, tid, pos):
    """A region of contig tid around the 0-based pos, of a size drawn from
    rng, as --interval takes it."""
    name, length = s.stored.contigs[tid]
    r = rng.choice([300, 2000, 20000])
    return "%s:%d-%d" % (name.decode(), max(1, pos + 1 - r), min(length, pos + 1 + r))


def sam_key(line):
    f = line.split(b"\t", 2)
    return f[0], int(f[1])


def unexplained_move(base, out, key, moved, contigs):
    """Why out is not base with the read key (name, flag) left out or
    written as moved (its damaged SAM line), the others as they were and in
    coordinate order; None when it is."""
    mine = [l for l in out if sam_key(l) == key]
    if len(mine) > 1 or any(l != moved for l in mine):
        return "read %s written as %s" % (key[0].decode(), shown(mine[0]))
    return unexplained_reads([l for l in base if sam_key(l) != key], [l for l in out if sam_key(l) != key], contigs)


# Moves of a POS (bases): within the reads around it, across a read cache
# window or far, up and down.
POS_MOVES = [1, 3, 20, 150, 700, 1500, 5000, 40000]


def in_order(s, k, tid, pos):
    """Whether record k of the stored file, placed at tid:pos, still lies
    between the records before and after it in the file."""
    def place(j):
        _, t, p, _, _, _, _, _ = s.stored.record(j)
        return (t & 0xffffffff, p if t >= 0 else 0)
    here = (tid & 0xffffffff, pos)
    return ((k == 0 or place(k - 1) <= here) and
            (k + 1 == len(s.stored.records) or here <= place(k + 1)))


def case_bamorder(s, rng, d):
    """bamorder: one placed read's POS raised or lowered in place, the index
    as it was (see StoredBam). The run must be refused (status 1, naming
    in.bam and the read, leaving nothing and the earlier output as it was)
    where it meets the read out of order: always when it reads the file
    whole; otherwise its output is the undamaged run's with the read missing
    or at its new place."""
    st = s.stored
    while True:
        k = rng.randrange(len(st.records))
        rec, tid, pos, name, flag, _, _, _ = st.record(k)
        if tid >= 0 and not flag & 0x4:
            break
    length = st.contigs[tid][1]
    new = min(max(pos + rng.choice([-1, 1]) * rng.choice(POS_MOVES), 0), length - 1)
    if rng.random() < 0.1:
        new = 0
    if new == pos:
        new = pos + 1 if pos + 1 < length else pos - 1
    damaged = bytearray(rec)
    struct.pack_into("<i", damaged, 8, new)
    bam = write_in_place(s, k, bytes(damaged), d)
    sorted_file = in_order(s, k, tid, new)
    runner = rng.choice(["ReadWriter", "ReadWriter -r", "ReadWriter", "Dedup"])
    source, undamaged = bam, st.path
    if rng.random() < 0.3:
        # The CRAM file samtools writes of the damaged file, where samtools
        # indexes it (it refuses a slice that starts before the last one).
        cram = os.path.join(d, "in.cram")
        must(["samtools", "view", "-C", "-T", s.ref, "-o", cram, bam])
        if run(["samtools", "index", cram])[0] == 0:
            source, undamaged, runner = cram, s.stored_cram, "ReadWriter -r"
    r = rng.random()
    if runner == "Dedup" or r < 0.2:
        args, where = [], "whole"
    elif r < 0.35:
        args = ["--shard", region_near(s, rng, tid, rng.choice([pos, new]))]
        where = " ".join(args)
    else:
        args = ["--interval", region_near(s, rng, tid, rng.choice([pos, new]))]
        where = " ".join(args)
    what = "%s %s %s: read %s %s:%d moved to %d (%s)" % (
        runner, os.path.basename(source), where, name.decode(), st.contigs[tid][0].decode(), pos + 1, new + 1,
        "in order" if sorted_file else "out of order")
    rc, err, out, left = reads_job(s, source, runner, args, os.path.join(d, "out"))
    if classify(rc, err, False, False) in ("hang", "sanitizer"):
        return classify(rc, err, False, False), err, what
    if left:
        return ("wrong" if left.startswith("samtools") else "leftover"), err, what + "; " + left
    if rc != 0:
        if sorted_file and classify(rc, err, False, True) == "error":
            return "wrong", err, what + "; refused a file in order: " + error_line(err)
        outcome, why = refusal(rc, err, [os.path.basename(source), name.decode()])
        return outcome, err, what + ("; " + why if why else "")
    contigs = [c for c, _ in st.contigs]
    moved = next(l for l in sam_records(bam) if sam_key(l) == (name, flag))
    if runner == "Dedup":
        if not sorted_file:
            return "wrong", err, what + "; the whole file was read out of order"
        sites = [(contigs[tid], pos + 1, pos + 1), (contigs[tid], new + 1, new + 1)]
        why = unexplained_marks(sam_records(bam), out, s.dedup_out, sites, contigs)
        return ("wrong" if why else "changed"), err, what + ("; " + why if why else "")
    if not args and source == bam:
        base = s.sam
    else:
        _, berr, base, bleft = reads_job(s, undamaged, runner, args, os.path.join(d, "base"))
        if base is None:
            return "wrong", err, what + "; the undamaged run failed: " + (bleft or error_line(berr))
    if out == base:
        return "unaffected", err, what
    why = unexplained_move(base, out, (name, flag), moved, contigs)
    return ("wrong" if why else "changed"), err, what + ("; " + why if why else "")


def case_bammove(s, rng, d):
    """bammove: records of the stored sample.bam moved in place (see
    StoredBam), beside the index of the file before or none: two swapped
    where a 16 KiB window of the index begins, the last read of a contig
    swapped with the first of the next, or one to three moved on by 1 to
    5,000 records. Read whole or over a region near the move by ReadWriter.
    A file out of order read whole must be refused. A refusal must be status
    1 naming in.bam, leaving nothing and the earlier output as it was, and
    its fix, run as printed, must make a run that writes the reads samtools
    reads of the file it leaves: the index first where one is printed, the
    sort where that fails or is all that is printed (the index alone, for a
    file out of order, is a fix that fails). A run that ends with status 0
    writes the undamaged run's reads, less moved ones it did not reach."""
    st = s.stored
    n = len(st.records)

    def key(k):
        tid, pos = struct.unpack_from("<ii", st.stream, st.records[k] + 4)
        return (tid & 0xffffffff, pos if tid >= 0 else 0)
    how = rng.choice(["window", "window", "contigs", "far", "far"])
    if how == "window":
        k = rng.choice(st.linear_starts())
        first, count, by = (k - 1, 1, 1) if rng.random() < 0.5 else (k, 1, 1)
    elif how == "contigs":
        ends = [k for k in range(n - 1) if key(k)[0] != key(k + 1)[0] and key(k + 1)[0] != 0xffffffff]
        first, count, by = rng.choice(ends), 1, 1
    else:
        count, by = rng.choice([1, 2, 3]), rng.choice([1, 10, 500, 5000])
        first = rng.randrange(n - count - by)
    order = list(range(first + count, first + count + by)) + list(range(first, first + count))
    stretch = ([first - 1] if first > 0 else []) + order + ([first + count + by] if first + count + by < n else [])
    sorted_file = all(key(a) <= key(b) for a, b in zip(stretch, stretch[1:]))
    moved = set()
    for k in range(first, first + count):
        _, tid, pos, name, flag, _, _, _ = st.record(k)
        moved.add((name, flag))
    _, tid, pos, _, _, _, _, _ = st.record(first)
    _, _, to, _, _, _, _, _ = st.record(first + count + by - 1)
    bam = os.path.join(d, "in.bam")
    write(bam, st.with_moved(first, count, by))
    indexed = rng.random() < 0.85
    if indexed:
        link(st.path + ".bai", bam + ".bai")
    args = []
    if rng.random() < 0.7 and tid >= 0:
        args = ["--interval", region_near(s, rng, tid, rng.choice([pos, to]))]
    what = "%s: records %d-%d moved on by %d (%s)%s; ReadWriter %s" % (
        how, first + 1, first + count, by, "in order" if sorted_file else "out of order",
        "" if indexed else ", no index", " ".join(args[1:]) or "whole")
    rc, err, out, left = reads_job(s, bam, "ReadWriter", args, os.path.join(d, "out"))
    if classify(rc, err, False, False) in ("hang", "sanitizer"):
        return classify(rc, err, False, False), err, what
    if left:
        return ("wrong" if left.startswith("samtools") else "leftover"), err, what + "; " + left
    contigs = [c for c, _ in st.contigs]
    if rc == 0:
        if not sorted_file and not args:
            return "wrong", err, what + "; the whole file was read out of order"
        _, berr, base, bleft = reads_job(s, st.path, "ReadWriter", args, os.path.join(d, "base"))
        if base is None:
            return "wrong", err, what + "; the undamaged run failed: " + (bleft or error_line(berr))
        if out == base:
            return "unaffected", err, what
        kept = [l for l in base if sam_key(l) not in moved or l in out]
        why = unexplained_reads(kept if not sorted_file else base, out, contigs)
        return ("wrong" if why else "changed"), err, what + ("; " + why if why else "")
    outcome, why = refusal(rc, err, ["in.bam"])
    if outcome != "error":
        return outcome, err, what + ("; " + why if why else "")
    # The fix as printed, in the folder whose files it names.
    index = re.search(r"make one with `(samtools index [^`]*)`", err) or \
        re.search(r"index it again with (samtools index \S+)", err)
    sort = re.search(r"sort and index it with (samtools sort .*?), then give -i (\S+)", err)
    given = None
    if index and run(["sh", "-c", "cd %s && %s" % (shlex.quote(d), index.group(1))])[0] == 0:
        given = bam
        rc2, err2, got, left2 = reads_job(s, given, "ReadWriter", args, os.path.join(d, "indexed"))
        if rc2 != 0:
            given = None
    if given is None:
        if not sort:
            return "wrong", err, what + "; the printed index fails and no sort is printed"
        if run(["sh", "-c", "cd %s && %s" % (shlex.quote(d), sort.group(1))])[0] != 0:
            return "wrong", err, what + "; the printed sort fails: " + sort.group(1)
        given = os.path.join(d, sort.group(2))
        rc2, err2, got, left2 = reads_job(s, given, "ReadWriter", args, os.path.join(d, "sorted"))
        if rc2 != 0:
            return "wrong", err + err2, what + "; after the printed sort the run fails: " + error_line(err2)
    why = unexplained_reads(sam_records_of(given, args[1:]), got, contigs)
    return ("wrong", err, what + "; after the printed fix " + why) if why else ("error", err, what)


def cigar_text(words):
    return "".join("%d%s" % (w >> 4, "MIDNSHP=XB??????"[w & 0xf]) for w in words)


def case_bamcigar(s, rng, d):
    """bamcigar: one CIGAR word of a mapped read with bases changed in place
    (see StoredBam): an operation that does not exist (9 to 15), another
    length, or another of the nine operations. Where samtools refuses the
    file (the CIGAR no longer covers the read's bases) or the word is B, or
    beyond, every run reads the read and must be refused (status 1, naming
    in.bam and the read, leaving nothing and the earlier output as it was).
    Otherwise the run writes the reads samtools reads from the damaged file
    (Dedup: with duplicate marks changed only near the read)."""
    st = s.stored
    while True:
        k = rng.randrange(len(st.records))
        rec, tid, pos, name, flag, lseq, cigar, at = st.record(k)
        if tid >= 0 and not flag & 0x4 and lseq > 0 and cigar:
            break
    i = rng.randrange(len(cigar))
    word = cigar[i]
    r = rng.random()
    if r < 0.4:
        word = (word & ~0xf) | rng.randint(9, 15)
    elif r < 0.7:
        word = max(0, (word >> 4) + rng.choice([-50, -5, -1, 1, 2, 60])) << 4 | (word & 0xf)
    else:
        word = (word & ~0xf) | rng.choice([op for op in range(9) if op != word & 0xf])
    damaged = bytearray(rec)
    struct.pack_into("<I", damaged, at + 4 * i, word)
    new = cigar[:i] + [word] + cigar[i + 1:]
    bam = write_in_place(s, k, bytes(damaged), d)
    peer = subprocess.run(["samtools", "view", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    refuse = peer.returncode != 0 or any(w & 0xf >= 9 for w in new)
    runner = rng.choice(["ReadWriter", "ReadWriter -r", "ReadWriter cram", "Dedup"])
    args = ["--interval", region_near(s, rng, tid, pos)] if runner != "Dedup" and rng.random() < 0.4 else []
    what = "%s %s: read %s %s:%d CIGAR %s made %s (%s)" % (
        runner, " ".join(args) or "whole", name.decode(), st.contigs[tid][0].decode(), pos + 1, cigar_text(cigar),
        cigar_text(new), "to refuse" if refuse else "taken by samtools")
    rc, err, out, left = reads_job(s, bam, runner, args, os.path.join(d, "out"))
    if classify(rc, err, False, False) in ("hang", "sanitizer"):
        return classify(rc, err, False, False), err, what
    if left:
        return ("wrong" if left.startswith("samtools") else "leftover"), err, what + "; " + left
    if refuse:
        if rc == 0:
            return "wrong", err, what + "; not refused"
        outcome, why = refusal(rc, err, ["in.bam", name.decode()])
        return outcome, err, what + ("; " + why if why else "")
    if rc != 0:
        outcome, why = refusal(rc, err, ["in.bam"])
        return outcome, err, what + ("; " + why if why else "")
    expected = [l for l in peer.stdout.split(b"\n") if l]
    contigs = [c for c, _ in st.contigs]
    if args:
        expected = sam_records_region(bam, args[1])
    if runner == "Dedup":
        sites = [(contigs[tid], pos + 1, pos + 1)]
        why = unexplained_marks(expected, out, s.dedup_out, sites, contigs)
    elif runner == "ReadWriter cram":
        # CRAM keeps the alignment, not every operation's letter (= and X
        # come back as M): the reads and places must be samtools' own.
        why = unexplained_reads([b"\t".join(l.split(b"\t")[:5]) for l in expected],
                                [b"\t".join(l.split(b"\t")[:5]) for l in out], contigs)
    else:
        why = unexplained_reads(expected, out, contigs)
    same = out == (s.sam if not args else sam_records_region(st.path, args[1]))
    if same:
        return "unaffected", err, what
    return ("wrong" if why else "changed"), err, what + ("; " + why if why else "")


def sam_records_region(path, region):
    text = subprocess.run(["samtools", "view", path, region], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout
    return [l for l in text.split(b"\n") if l]


CASES = {"crai": case_crai, "cram": case_cram, "vcfidx": case_vcfidx, "vcfbody": case_vcfbody,
         "gvcf": case_gvcf, "merge": case_merge, "panel": case_panel, "model": case_model, "fasta": case_fasta}
WEIGHTS = {"crai": 5, "cram": 3, "vcfidx": 5, "vcfbody": 4, "gvcf": 4, "merge": 5, "panel": 4, "model": 3,
           "fasta": 4}
CASES["svsolver"], WEIGHTS["svsolver"] = case_svsolver, 4
CASES.update(gvcfkey=case_gvcfkey, partrec=case_partrec, pastend=case_pastend, bamcut=case_bamcut)
WEIGHTS.update(gvcfkey=3, partrec=4, pastend=3, bamcut=2)
CASES["bamindex"], WEIGHTS["bamindex"] = case_bamindex, 3
CASES["bai"], WEIGHTS["bai"] = case_bai, 3
CASES["scoreline"], WEIGHTS["scoreline"] = case_scoreline, 3
CASES.update(bamorder=case_bamorder, bamcigar=case_bamcigar, bammove=case_bammove)
WEIGHTS.update(bamorder=3, bamcigar=3, bammove=3)


def case_folder(setup, n):
    return os.path.join(setup.work, "cases", str(n))


def one_case(setup, seed, kind, n):
    rng = random.Random(seed * 1000003 + n)
    d = case_folder(setup, n)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    outcome, err, what = CASES[kind](setup, rng, d)
    corrupt.end_case(d, setup.keep if outcome in BAD else None, n, err)
    return {"n": n, "kind": kind, "outcome": outcome, "what": what,
            "message": error_line(err) if outcome in ("error", "sanitizer") else ""}


def skipped_case(setup, kind, n, why):
    """The result of case n, whose input could not be made (why)."""
    corrupt.end_case(case_folder(setup, n), None, n, "")
    return {"n": n, "kind": kind, "outcome": "skipped", "what": "input not made", "message": why[:300]}


# ---- tranches files --------------------------------------------------------

# FILTER IDs that no tranche may carry (PASS passes, "." unfilters, ";" splits,
# the rest break the header line), and some that any may.
BAD_FILTER_NAMES = [b"PASS", b"pass", b".", b"", b"A;B", b"A=B", b"A<B", b"A>B", b"A B", b"A\tB", b'A"B', b"A'B",
                    b" VQSRTrancheSNP0.00to90.00", b"VQSRTranche\x01"]
GOOD_FILTER_NAMES = [b"MyTranche", b"VQSRTrancheSNP1.00to2.00", b"LOW_VQSLOD", b"t+", b"PASSED"]


def bad_filter_name(name):
    """Whether a tranche's filterName is no VCF FILTER ID of its own; written
    from the VCF rules, apart from the reader."""
    if name in (b"", b".") or name.upper() == b"PASS":
        return True
    return any(c <= 0x20 or c == 0x7f or c in b";,<>" for c in name)


def tranches_refused(text):
    """Whether a tranches file must be refused for a filterName: a data line
    (not empty, not "#", not the column line) whose seventh comma-separated
    field is no FILTER ID. A line that ends before it fails to parse anyway."""
    for line in text.split(b"\n"):
        if not line or line.startswith(b"#") or line.startswith(b"targetTruthSensitivity"):
            continue
        fields = line.split(b",")
        if len(fields) >= 8 and bad_filter_name(fields[6]):
            return True
    return False


def filters_defined(path):
    """Whether every FILTER value of a VCF's records is PASS, "." or defined
    by a ##FILTER line of its header, and bcftools reads the file."""
    if Setup.bcftools_refuses(path):
        return False
    text = gzip.decompress(read(path)) if path.endswith(".gz") else read(path)
    defined = set()
    for line in text.split(b"\n"):
        if line.startswith(b"##FILTER=<ID="):
            defined.add(line[13:].split(b",")[0].rstrip(b">"))
        elif line and not line.startswith(b"#"):
            f = line.split(b"\t")
            if len(f) < 7:
                return False
            for name in f[6].split(b";"):
                if name not in (b"PASS", b".") and name not in defined:
                    return False
    return True


def case_tranches(s, rng, d):
    """The tranches file of ApplyVarCal damaged: a filterName rewritten (to a
    name that is no FILTER ID, which must be refused, or to another ID),
    lines dropped, repeated or swapped, a number rewritten, or bytes changed.
    A file with a bad filterName must be refused; otherwise the run may fail
    or follow what the file now says, but its output must keep to the VCF
    rules (bcftools reads it, every FILTER value defined)."""
    src = read(s.path("vc.tranches"))
    lines = src.split(b"\n")
    rows = [i for i, l in enumerate(lines) if l and not l.startswith(b"#") and not l.startswith(b"targetTruth")]
    r = rng.random()
    if r < 0.4 and rows:
        i = rng.choice(rows)
        f = lines[i].split(b",")
        name = rng.choice(BAD_FILTER_NAMES if rng.random() < 0.7 else GOOD_FILTER_NAMES)
        f[6] = name
        lines[i] = b",".join(f)
        text, what = b"\n".join(lines), "line %d filterName %r" % (i, name)
    elif r < 0.75:
        first = min(rows) if rows else 0
        text, what = damage_lines(src, rng, first)
    else:
        text, what = damage(src, rng)
    tranches = os.path.join(d, "vc.tranches")
    write(tranches, text)
    files = {f: os.path.join(d, f) for f in ("calls.vcf.gz", "recal.vcf.gz")}
    for f, path in files.items():
        link(s.path(f), path)
        link(s.path(f + ".tbi"), path + ".tbi")
    out_dir = os.path.join(d, "out")
    os.makedirs(out_dir)
    out = os.path.join(out_dir, "applied.vcf.gz")
    rc, _, err = run([s.driver, "-t", "2", "-r", s.ref, "--algo", "ApplyVarCal", "--vcf", files["calls.vcf.gz"],
                      "--var_type", "SNP", "--recal", files["recal.vcf.gz"], "--tranches_file", tranches,
                      "--sensitivity", "99", out])
    must_refuse = tranches_refused(text)
    if must_refuse:
        what += ", a filterName that is no FILTER ID"
    if rc not in (0, -1000) and os.listdir(out_dir):
        return "leftover", err, what + "; left " + " ".join(sorted(os.listdir(out_dir)))
    if must_refuse:
        return refused(rc, err), err, what
    if rc == 0 and not filters_defined(out):
        return "wrong", err, what + "; the output breaks the VCF rules"
    base = s.vcf_baseline["ApplyVarCal"]
    same = rc == 0 and records(out) == base
    outcome, what = read_change(classify(rc, err, same, False), what, lambda: unexplained_filters(base, records(out)))
    return outcome, err, what


def unexplained_filters(base, out):
    """Why ApplyVarCal's output with a damaged tranches file is not what the
    damage explains: the tranches set each record's filter from its VQSLOD
    alone, so the records may differ in their FILTER column only."""
    if len(base) != len(out):
        return "%d records written, not %d" % (len(out), len(base))
    for x, y in zip(base, out):
        fx, fy = x.split(b"\t"), y.split(b"\t")
        if x != y and (len(fx) != len(fy) or fx[:6] + fx[7:] != fy[:6] + fy[7:]):
            return "record %s changed beyond its FILTER column" % shown(x)
    return None


CASES["tranches"] = case_tranches
WEIGHTS["tranches"] = 4


# ---- reads without bases ------------------------------------------------------

# The runs of the noseq kind: name, algorithm words (OUT: the output's path
# without extension), the outputs compared and how: "strip" (the run over
# the file without the reads that lost their bases gives the same; Ondrisk's
# structural variants aside, whose read pairs count such reads as ends of
# pairs), "reads" (the reads as they are in the file; Dedup: but for
# duplicate marks) or "threads" (the same at one and three threads).
TUMOUR = ["--tumor_sample", "small1"]
METRICS = ["--algo", "AlignmentStat", "OUT.aln", "--algo", "QualityYield", "OUT.qy", "--algo", "WgsMetricsAlgo",
           "OUT.wgs", "--algo", "CoverageMetrics", "--include_del", "OUT.cov", "--algo", "MeanQualityByCycle",
           "OUT.mq", "--algo", "BaseDistributionByCycle", "OUT.bd", "--algo", "QualDistribution", "OUT.qd",
           "--algo", "InsertSizeMetricAlgo", "OUT.is", "--algo", "GCBias", "--summary", "OUT.gcs", "OUT.gc", "--algo",
           "SequenceArtifactMetricsAlgo", "OUT.sa"]
NOSEQ_RUNS = [
    ("Haplotyper", ["--algo", "Haplotyper", "OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("Haplotyper gvcf", ["--algo", "Haplotyper", "--emit_mode", "gvcf", "OUT.g.vcf.gz"], ["OUT.g.vcf.gz"], "strip"),
    ("Pelidrax", ["--algo", "Pelidrax", "OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("Genotyper", ["--algo", "Genotyper", "--var_type", "both", "OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("TNhaplotyper", ["--algo", "TNhaplotyper"] + TUMOUR + ["OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("TNhaplotyper2", ["--algo", "TNhaplotyper2"] + TUMOUR + ["OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("Ondrisk", ["--algo", "Ondrisk"] + TUMOUR + ["OUT.vcf.gz"], ["OUT.vcf.gz"], "strip"),
    ("QualCal", ["--algo", "QualCal", "OUT.table"], ["OUT.table"], "strip"),
    ("TNsnv", ["--algo", "TNsnv"] + TUMOUR + ["--call_stats_out", "OUT.stats", "OUT.vcf.gz"],
     ["OUT.vcf.gz", "OUT.stats"], "threads"),
    ("metrics", METRICS, [w for w in METRICS if w.startswith("OUT.")], "threads"),
    ("Realigner", ["--algo", "Realigner", "OUT.bam"], ["OUT.bam"], "threads"),
    ("ReadWriter", ["--algo", "ReadWriter", "OUT.bam"], ["OUT.bam"], "reads"),
    ("Dedup", None, ["OUT.bam"], "reads"),
]


def noseq_outputs(outputs, prefix):
    """What the runs wrote to the outputs named (OUT: prefix), as comparable
    lines: a VCF's records, a BAM's reads, a report's lines without its
    command line and date; the files of a metrics prefix (OUT.sa.*) each."""
    got = []
    for name in outputs:
        path = prefix + name[3:]
        paths = [path] if os.path.exists(path) else sorted(
            os.path.join(os.path.dirname(path), f) for f in os.listdir(os.path.dirname(path))
            if f.startswith(os.path.basename(path) + "."))
        for p in paths:
            if p.endswith((".tbi", ".bai", ".idx")):
                continue
            if p.endswith(".bam"):
                got.append((os.path.basename(p), sam_records(p)))
            elif p.endswith(".vcf.gz"):
                got.append((os.path.basename(p), records(p)))
            else:
                got.append((os.path.basename(p), text_lines(p)))
    return got


def noseq_run(s, words, bam, prefix, threads, region):
    """One run of the noseq kind over bam and the region; (rc, stderr)."""
    job = [s.driver, "-t", threads, "-r", s.ref, "-i", bam] + (region if region[1] != "whole" else [])
    if words is None:  # LocusCollector, then Dedup
        score = prefix + ".score.txt.gz"
        rc, _, err = run(job + ["--algo", "LocusCollector", score])
        if rc != 0:
            return rc, err
        words = ["--algo", "Dedup", "--score_info", score, "OUT.bam"]
    rc, _, err = run(job + [prefix + w[3:] if w.startswith("OUT") else w for w in words])
    return rc, err


def first_difference(a, b):
    """The first place where two lists of (file, lines) differ, or None."""
    for (fa, la), (fb, lb) in zip(a, b):
        if la != lb:
            for i, (x, y) in enumerate(zip(la, lb)):
                if x != y:
                    return "%s line %d: %s against %s" % (fa, i + 1, shown(x), shown(y))
            return "%s: %d lines against %d" % (fa, len(la), len(lb))
    if len(a) != len(b):
        return "%d outputs against %d" % (len(a), len(b))
    return None


def case_noseq(s, rng, d):
    """noseq: some reads of sample.bam without bases (see the kind's entry
    in the module's text), read over one of the loop's regions."""
    rate = rng.choice([0.002, 0.02, 0.1, 0.5, 1.0])
    shapes = rng.choice(["any", "indel or clip", "mapped"])
    fields = [l.split(b"\t") for l in s.sam]
    chosen = set()
    for i, f in enumerate(fields):
        if shapes == "indel or clip" and not re.search(rb"[IDSN]", f[5]):
            continue
        if shapes == "mapped" and int(f[1]) & 0x4:
            continue
        if rng.random() < rate:
            chosen.add(i)
    for i in chosen:
        fields[i][9] = fields[i][10] = b"*"
    name, words, outputs, oracle = rng.choice(NOSEQ_RUNS)
    # The realigner and LocusCollector take no interval: they read the whole
    # file.
    region = rng.choice(REGIONS) if name not in ("Realigner", "Dedup") else ["--interval", "whole"]
    what = "%s %s: %d reads without bases (%s, rate %g)" % (name, region[1], len(chosen), shapes, rate)
    bams = {}
    for kind, keep in (("in", lambda i: True), ("strip", lambda i: i not in chosen)):
        sam = os.path.join(d, kind + ".sam")
        write(sam, s.sam_header + b"".join(b"\t".join(f) + b"\n" for i, f in enumerate(fields) if keep(i)))
        bams[kind] = os.path.join(d, kind + ".bam")
        must(["samtools", "view", "-b", "-o", bams[kind], sam])
        must(["samtools", "index", bams[kind]])
        os.unlink(sam)
    runs = {"strip": [("in", "2"), ("strip", "2")], "threads": [("in", "1"), ("in", "3")],
            "reads": [("in", "2")]}[oracle]
    results, errs = [], ""
    for k, (kind, threads) in enumerate(runs):
        out_dir = os.path.join(d, "out%d" % k)
        os.makedirs(out_dir)
        rc, err = noseq_run(s, words, bams[kind], os.path.join(out_dir, "o"), threads, region)
        errs += err
        outcome = classify(rc, err, False, False)
        if outcome in ("hang", "sanitizer"):
            return outcome, err, what + " (run over %s.bam, -t %s)" % (kind, threads)
        if outcome == "error":
            return "wrong", err, what + "; refused legal records: " + error_line(err)
        results.append(noseq_outputs(outputs, os.path.join(out_dir, "o")))
    if oracle == "reads":
        expected = sam_records_of(bams["in"], region[1:] if region[1] != "whole" else [])
        got = results[0][0][1]
        if name == "Dedup":
            expected, got = [without_mark(l) for l in expected], [without_mark(l) for l in got]
        why = first_difference([("reads", got)], [("reads", expected)])
    else:
        if name == "Ondrisk":
            results = [[(f, [l for l in lines if b"SVTYPE=" not in l]) for f, lines in r] for r in results]
        why = first_difference(results[0], results[1])
    if why:
        return "wrong", errs, what + "; " + why
    return ("changed" if chosen else "unaffected"), errs, what


CASES["noseq"], WEIGHTS["noseq"] = case_noseq, 3


# ---- text and table parts of the merges that add parts up ------------------
#
# QualCal --merge adds up binary partial tables, Dedup --merge the counters of
# --metrics parts, TNsnv --merge --merge_txt joins call statistics. Each part
# records its run (its job, reads, genome and stretches, and a digest of the
# part), so that a merge refuses a part given twice, a part over a stretch
# whose reads another part counted, a part changed since its run wrote it
# and a job missing a shard. The textpart kind makes the parts of sharded
# jobs on the shipped data and damages one part or the set.

TEXT_SHARDS = [["NC_016833.1:1-100000"], ["NC_016833.1:100001-215774,NC_016823.1"], ["NC_016834.1"]]
TEXT_WHOLE_SHARD = ["NC_016833.1,NC_016823.1,NC_016834.1"]
# merge -> the extension of its parts
TEXT_MERGES = {"QualCal": ".part", "Dedup": ".txt", "TNsnv": ".txt"}
TEXT_LANES = ["HSMALLXX.1", "HSMALLXX.2"]


def text_shards(merge, shards):
    """The --shard values of a run of the merge's job over shards: Dedup
    counts the unmapped reads, which the job's last shard holds."""
    if merge == "Dedup" and shards[-1] in (TEXT_SHARDS[-1][-1], TEXT_WHOLE_SHARD[-1]):
        return shards + ["NO_COOR"]
    return list(shards)


def text_argv(s, merge, reads, shards, out, how="job"):
    """The run of a job of the merge over reads that writes its part (or,
    without shards, its whole output) at out, its side outputs beside it.
    how: "job"; "again", the same job spelt otherwise (the options in
    another order, --reference=, another thread count); "other", another
    option value on the same reads."""
    shard_args = [w for v in shards for w in ("--shard", v)]
    other = how == "other"
    if merge == "QualCal":
        ref = ["-r", s.ref]
        algo = ["--algo", "QualCal"] + (["-k", s.text_known] if other else []) + [out]
    elif merge == "Dedup":
        ref = []
        algo = ["--algo", "Dedup", "--score_info", s.text_scores[reads]] + \
            (["--optical_dup_pix_dist", "2500"] if other else []) + ["--metrics", out, out + ".bam"]
    else:
        ref = ["-r", s.ref]
        algo = ["--algo", "TNsnv", "--tumor_sample", "small1"] + (["--min_tumor_lod", "2"] if other else []) + \
            ["--call_stats_out", out, out + ".vcf.gz"]
    if how == "again":
        return [s.driver] + shard_args + ["-t", "2", "-i", reads] + ["--reference=" + s.ref] * bool(ref) + algo
    return [s.driver, "-t", "1"] + ref + ["-i", reads] + shard_args + algo


def text_merge_argv(s, merge, out, files):
    if merge == "TNsnv":
        return [s.driver, "--algo", "TNsnv", "--merge", "--merge_txt", out] + files
    return [s.driver, "--algo", merge, "--merge", out] + files


def text_output(merge, data):
    """What a merge's output says: but for Dedup's command line."""
    return data.split(b"\n", 1)[1] if merge == "Dedup" and b"\n" in data else data


def same_merge(merge, got, expected):
    """Whether a merge whose parts came in another order gives expected: a
    QualCal table holds the read groups in the order the parts first give
    them, the same rows in each section."""
    if got is None or merge != "QualCal" or got == expected:
        return got == expected
    a, b = qcal_sections(got), qcal_sections(expected)
    return a.keys() == b.keys() and all(sorted(a[k][1]) == sorted(b[k][1]) and a[k][0] == b[k][0] for k in a)


class TextSet:
    """The parts of one merge's jobs: parts (one per shard of TEXT_SHARDS),
    again (each shard run again, spelt otherwise), other (shard 1 with
    another option value), oneshard (a one-shard part over the whole
    genome), whole (a whole run's output), lanes (the jobs over each lane's
    reads; none for TNsnv, whose call statistics add nothing up); jobs
    (part -> its reads); merged (the merge of parts, the whole run's),
    lane_merged (the merge of the lanes' parts)."""


def prepare_text_parts(s, jobs):
    d = s.path("textparts")
    os.makedirs(d, exist_ok=True)
    p = lambda name: os.path.join(d, name)
    s.text_known = os.path.join(s.data, "truth.vcf.gz")
    lanes = []
    for k, rg in enumerate(TEXT_LANES):
        lanes.append(p("lane%d.bam" % (k + 1)))
        must(["samtools", "view", "--no-PG", "-b", "-r", rg, "-o", lanes[-1], s.bam])
        must(["samtools", "index", lanes[-1]])
    s.text_scores = {}
    for reads in [s.bam] + lanes:
        s.text_scores[reads] = p(os.path.basename(reads) + ".score.txt.gz")
        must([s.driver, "-t", "2", "-i", reads, "--algo", "LocusCollector", s.text_scores[reads]])
    runs = []
    s.text = {}
    for merge, ext in TEXT_MERGES.items():
        t = TextSet()
        t.ext, t.jobs = ext, {}
        name = lambda what: p(merge + "-" + what + ext)

        def part(path, reads, shards, how="job"):
            runs.append(text_argv(s, merge, reads, text_shards(merge, shards) if shards else [], path, how))
            t.jobs[path] = reads
            return path

        t.parts = [part(name("p%d" % i), s.bam, sh) for i, sh in enumerate(TEXT_SHARDS)]
        t.again = [part(name("again%d" % i), s.bam, sh, "again") for i, sh in enumerate(TEXT_SHARDS)]
        t.other = part(name("other1"), s.bam, TEXT_SHARDS[1], "other")
        t.oneshard = part(name("oneshard"), s.bam, TEXT_WHOLE_SHARD)
        t.whole = part(name("whole"), s.bam, None)
        t.lanes = [] if merge == "TNsnv" else \
            [[part(name("lane%d-p%d" % (k + 1, i)), lane, sh) for i, sh in enumerate(TEXT_SHARDS)]
             for k, lane in enumerate(lanes)]
        s.text[merge] = t
    pool = concurrent.futures.ThreadPoolExecutor(max(jobs, 1))
    try:
        for f in [pool.submit(must, argv) for argv in runs]:
            f.result()
    finally:
        pool.shutdown()
    for merge, t in s.text.items():
        for part in t.parts + t.again + [t.other, t.oneshard] + sum(t.lanes, []):
            try:
                PART_FORMATS[merge].record_at(read(part))
            except PartFormatError as e:
                sys.exit("damaged.py: %s is not a %s part as the loop knows them (%s): see %s" %
                         (part, merge, e, type(PART_FORMATS[merge]).__name__))
        out = os.path.join(d, merge + "-merged")
        must(text_merge_argv(s, merge, out, t.parts))
        t.merged = text_output(merge, read(out))
        if t.merged != text_output(merge, read(t.whole)):
            sys.exit("damaged.py: the %s merge of the shipped data's parts is not its whole run's" % merge)
        t.lane_merged = None
        if t.lanes:
            must(text_merge_argv(s, merge, out, t.lanes[0] + t.lanes[1]))
            t.lane_merged = text_output(merge, read(out))
            if merge == "QualCal" and t.lane_merged != t.merged:
                sys.exit("damaged.py: the QualCal merge of the lanes' parts is not the whole run's")


# -- the formats of the parts -----------------------------------------------------
#
# A part of today's build begins with the shards of the run that wrote it and
# ends with the record of that run, which holds a digest of every byte before
# it. So a merge refuses a part whose bytes before its record changed, and,
# whatever its record says, adds up or joins what the parts hold before it.
# Each format's class below is all the loop knows of it: where its shards
# and record lie, and where its damage goes. A part the build makes that its
# class cannot read stops the loop at its set-up, naming the part.


class PartFormatError(Exception):
    """A part is not laid out as its format's class reads it."""


class PartFormat:
    """What the formats share: damages, the kinds of damage its parts take;
    spans(data), the stretches [start, end) that damage of their name
    changes ("shards", "record", ...), the record's start its record_at;
    own_damage(data, how, rng), the damage of the format's own kinds. The
    file cut and bytes changed anywhere are every format's."""

    SPANS = {"shards": "its shards", "head": "its arguments and layout", "record": "its record"}

    def record_at(self, data):
        return self.spans(data)["record"][0]

    def damage(self, data, how, rng):
        """data damaged as how says: (bytes, what)."""
        spans = self.spans(data)
        if how == "cut":
            return cut(data, rng)
        if how == "bytes":
            bad, what = damage(data, rng)
            return bad, "bytes: " + what
        if how in spans:
            bad, what = damage(data, rng, *spans[how])
            return bad, "%s: %s" % (self.SPANS[how], what)
        return self.own_damage(data, how, rng)


class TextPartFormat(PartFormat):
    """Dedup's --metrics and TNsnv's call statistics: lines, each ended by a
    line feed; the first the shards prefix and the run's --shard values,
    the last the record prefix and the record. Its own damage: a line
    dropped or doubled, or a number of a line changed."""

    damages = ["dropped", "doubled", "changed", "changed", "cut", "bytes", "bytes", "shards", "record"]

    def __init__(self, shards, record):
        self.shards, self.record = shards, record

    def spans(self, data):
        """Its first line and its record line, without their line feeds."""
        at = data.rfind(b"\n", 0, len(data) - 1) + 1
        if not data.startswith(self.shards) or not data.endswith(b"\n") or not data[at:].startswith(self.record):
            raise PartFormatError("not lines from %r to %r" % (self.shards, self.record))
        return {"shards": (0, data.find(b"\n")), "record": (at, len(data) - 1)}

    def own_damage(self, data, how, rng):
        lines = data.split(b"\n")
        k = rng.randrange(len(lines) - 1)
        if how == "dropped":
            del lines[k]
            return b"\n".join(lines), "line %d dropped" % (k + 1)
        if how == "doubled":
            lines.insert(k, lines[k])
            return b"\n".join(lines), "line %d doubled" % (k + 1)
        lines[k], what = rewrite_number(lines[k], rng)
        return b"\n".join(lines), "line %d: %s" % (k + 1, what)


class QcalReader:
    """Little-endian fields of a partial table, read in turn."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def value(self, fmt):
        n = struct.calcsize("<" + fmt)
        if len(self.data) - self.at < n:
            raise PartFormatError("cut short at %d" % self.at)
        v, = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += n
        return v

    def string(self):
        n = self.value("I")
        if n > len(self.data) - self.at:
            raise PartFormatError("a string of %d bytes at %d passes the end" % (n, self.at - 4))
        self.at += n
        return self.data[self.at - n:self.at]

    def strings(self):
        return [self.string() for _ in range(self.value("I"))]


# QualCal's arguments, in file order: i32 (i), u8 (B), bool (?), f64 (d), a
# string (s) or a u32 count of strings (S).
QCAL_ARGS = "i s S s B s i B B i i B ? i d ? i i B".split()
QCAL_CELL = 32  # f64 reported, f64 empirical, u64 observations, i64 errors
QCAL_SHARDS_KEY, QCAL_RECORD_KEY, QCAL_RECORD_TEXT_KEY = b"KelmaronPartShards", b"KelmaronPartRun", \
    b"KelmaronPartRunText"


class TablePartFormat(PartFormat):
    """QualCal's partial tables, little-endian binary, a string a u32
    length and its bytes: the string "KelmaronPartShards" and the run's
    shards (a u32 count, each a string); the arguments (QCAL_ARGS); the
    layout (nine i32); a u32 count of slots, each a u32 count of cells (0
    without a table, else its key and its cells, QCAL_CELL bytes each); a
    u32 count of keys, each a string and its read-group names; then the
    record: the string "KelmaronPartRun", the shards, 32 bytes of its job,
    the string "KelmaronPartRunText" and the record's text."""

    damages = ["cells", "cells", "cells", "cut", "bytes", "bytes", "head", "shards", "record"]

    @staticmethod
    def layout(data):
        """{"head": (offset of the arguments, offset past the layout),
        "slots": [(key, offset of its cells)], "cells": cells a table,
        "record": offset of the record}."""
        r = QcalReader(data)
        if r.string() != QCAL_SHARDS_KEY:
            raise PartFormatError("it does not begin with %r" % QCAL_SHARDS_KEY)
        shards = r.strings()
        args_at = r.at
        for f in QCAL_ARGS:
            if f == "s":
                r.string()
            elif f == "S":
                r.strings()
            else:
                r.value(f)
        geometry = [r.value("i") for _ in range(9)]
        head = (args_at, r.at)
        cells, slots = sum(geometry[1:4]), []
        for _ in range(r.value("I")):
            n = r.value("I")
            if n == 0:
                continue
            if n != cells:
                raise PartFormatError("a table of %d cells where its layout holds %d" % (n, cells))
            slots.append((r.string(), r.at))
            r.at += cells * QCAL_CELL
        for _ in range(r.value("I")):
            r.string()
            r.strings()
        record = r.at
        if r.string() != QCAL_RECORD_KEY or r.strings() != shards:
            raise PartFormatError("no record of its shards after its read-group names")
        r.at += 32
        if r.string() != QCAL_RECORD_TEXT_KEY or b"digest=" not in r.string() or r.at != len(data):
            raise PartFormatError("its record does not end it with a digest")
        return {"head": head, "slots": slots, "cells": cells, "record": record}

    def spans(self, data):
        part = self.layout(data)
        return {"shards": (0, part["head"][0]), "head": part["head"], "record": (part["record"], len(data))}

    def own_damage(self, data, how, rng):
        """A count of a cell that holds one set to an edge value or moved."""
        part = self.layout(data)
        key, at = rng.choice(part["slots"])
        held = []
        for k in range(rng.randrange(part["cells"] // 64) * 64, part["cells"]):
            if struct.unpack_from("<Qq", data, at + k * QCAL_CELL + 16) != (0, 0):
                held.append(k)
                if len(held) > 20:
                    break
        k = rng.choice(held) if held else 0
        field = rng.choice([16, 24])
        old = struct.unpack_from("<q", data, at + k * QCAL_CELL + field)[0]
        v = rng.choice([0, 1, -1, old + 1, old - 1, old * 2, old + (1 << 32), INT64[1], INT64[0], INT64[1] - old])
        v = max(INT64[0], min(INT64[1], v))
        b = bytearray(data)
        struct.pack_into("<q", b, at + k * QCAL_CELL + field, v)
        return bytes(b), "table %s cell %d: %s %d -> %d" % (key.decode("latin-1"), k,
                                                             "observations" if field == 16 else "errors", old, v)


INT64 = (-(1 << 63), (1 << 63) - 1)
# merge -> its parts' format
PART_FORMATS = {"QualCal": TablePartFormat(),
                "Dedup": TextPartFormat(b"#KelmaronPartShards: ", b"#KelmaronPartRun: "),
                "TNsnv": TextPartFormat(b"##KelmaronPartShards=", b"##KelmaronPartRun=")}


def qcal_sections(text):
    """The sections of a recalibration table: name -> (the rows its head
    line counts, its rows' fields)."""
    sections, lines = {}, text.split(b"\n")
    for i, line in enumerate(lines):
        m = re.match(rb"#:KELMARON_QCAL_TABLE:([0-9]+):([0-9]+);", line)
        if not m or i + 2 >= len(lines):
            continue
        name = lines[i + 1].split(b":")[2] if lines[i + 1].count(b":") >= 2 else b"?"
        rows = []
        for l in lines[i + 3:]:
            if not l:
                break
            rows.append(tuple(l.split(b"\t")))
        sections[name] = (int(m.group(2)), rows)
    return sections


# -- the ways on that refusals print ----------------------------------------------

def printed_way(err):
    """The runs the refusal err asks for: {"runs": [[--shard values of a
    run]], "replaced": [the parts their parts take the place of],
    "before"/"after": {a part given: [run indexes whose parts go just
    before/after it]}, "between": [(a, b)] (those placed after a must come
    before b)}; None where it asks for no run, or why its runs cannot be
    read (a str)."""
    line = next((l for l in err.splitlines() if l.startswith("Error:")), "")
    way = {"runs": [], "replaced": [], "before": {}, "after": {}, "between": []}
    # "run again the WRITER run with --shard S that wrote it": of the part
    # the refusal names, in its place.
    m = re.search(r"Invalid partial file (\S+): .*run again the \S+ run (?:(with .*?) )?that wrote it", line)
    if m and "run the job's" not in line:
        if not m.group(2):
            return "it names no --shard of the run that wrote %s" % m.group(1)
        way["runs"], way["replaced"], way["before"] = [shard_values(m.group(2))], [m.group(1)], {m.group(1): [0]}
        return way
    # "run the job's WRITER run with --shard S1, one with --shard S2 [in place
    # of P and Q] and merge their parts [with these][: where each goes]".
    m = re.search(r"run the job's \S+ run (with --shard .*?)(?: in place of (.*?))? and merge "
                  r"(?:its part|their parts)(?: with these)?(.*)$", line)
    if not m:
        return None
    way["runs"] = [shard_values(r) for r in re.split(r",? (?:and )?one (?=with )", m.group(1))]
    way["replaced"] = re.split(r", | and ", m.group(2)) if m.group(2) else []
    runs_of = {tuple(r): k for k, r in enumerate(way["runs"])}
    for place in re.finditer(r"the parts? of (.*?)(?:, in that order,)? (before|after|between) (\S+?)"
                             r"(?: and (\S+?))?(?=, the parts? of |$)", m.group(3)):
        shards = [[v] for v in shard_values(place.group(1))]
        if any(tuple(v) not in runs_of for v in shards):
            return "it places a part of %s, which no printed run writes" % place.group(1)
        runs = [runs_of[tuple(v)] for v in shards]
        side, a = place.group(2), place.group(3)
        way["before" if side == "before" else "after"].setdefault(a, []).extend(runs)
        if side == "between":
            way["between"].append((a, place.group(4)))
    return way


def shard_values(text):
    """The --shard values of options as a way on prints them ("with --shard
    A --shard B", "--shard A and --shard B, --shard C")."""
    words = shlex.split(text)
    return [words[k + 1].rstrip(",") for k, w in enumerate(words[:-1]) if w == "--shard"]


class WayJob:
    """What running a way on needs of the job of a merge's parts: ext, the
    extension of its parts; part(shards, out), the run of the job over
    shards (--shard values) that writes its part at out; merge(out, files),
    the merge; whole(out), whether the output of a merge at out is the
    whole run's."""

    def __init__(self, ext, part, merge, whole):
        self.ext, self.part, self.merge, self.whole = ext, part, merge, whole


def run_way(job, way, files, d):
    """Runs the runs of a printed way (printed_way) of job, puts their
    parts among files as it says and merges them: why that fails or does
    not give the whole run's, or None."""
    if not way["runs"]:
        return "the way on names no run"
    missing = [p for p in way["replaced"] + list(way["before"]) + list(way["after"]) if p not in files]
    if missing:
        return "the way on names %s, which is not among the parts given" % " ".join(missing)
    fix = os.path.join(d, "fix")
    os.makedirs(fix, exist_ok=True)
    new = []
    for k, shards in enumerate(way["runs"]):
        new.append(os.path.join(fix, "run%d%s" % (k, job.ext)))
        rc, _, e = run(job.part(shards, new[-1]))
        if rc != 0:
            return "the printed run with %s fails: %s" % (" ".join("--shard " + v for v in shards), error_line(e))
    placed = set(k for runs in list(way["before"].values()) + list(way["after"].values()) for k in runs)
    given = []
    for f in files:
        given += [new[k] for k in way["before"].get(f, [])]
        if f not in way["replaced"]:
            given.append(f)
        given += [new[k] for k in way["after"].get(f, [])]
    for a, b in way["between"]:
        at = given.index(a) + 1 + len(way["after"].get(a, []))
        if at >= len(given) or given[at] != b:
            return "the way on places parts between %s and %s, which are not one after the other" % (a, b)
    given += [p for k, p in enumerate(new) if k not in placed]
    out = os.path.join(fix, "merged" + job.ext)
    rc, _, e = run(job.merge(out, given))
    if rc != 0:
        return "the merge with the printed runs' parts fails: " + error_line(e)
    if not job.whole(out):
        return "the merge with the printed runs' parts is not the whole run's"
    return None


def way_fails(err, job, files, d, required=False):
    """Why the way on that the refusal err prints (printed_way) fails run as
    printed (run_way) with job's runs, or that it prints none where one is
    required; None where it works."""
    way = printed_way(err)
    if isinstance(way, str):
        return "its way on cannot be run: " + way
    if way is None:
        return "the refusal prints no run that writes what is missing" if required else None
    return run_way(job, way, files, d)


def text_job(s, merge, reads, expected):
    """The WayJob of the textpart kind's merge over reads, whose whole run's
    merge is expected."""
    return WayJob(TEXT_MERGES[merge], lambda shards, out: text_argv(s, merge, reads, shards, out),
                  lambda out, files: text_merge_argv(s, merge, out, files),
                  lambda out: same_merge(merge, text_output(merge, read(out)), expected))


def refused_with_way(s, merge, rc, err, names, files, reads, expected, d, required=False):
    """A refusal the case expects (text_refusal), whose way on, where it
    prints one, must give expected when run as printed (way_fails)."""
    outcome, why = text_refusal(rc, err, names)
    if outcome != "error":
        return outcome, why
    why = way_fails(err, text_job(s, merge, reads, expected), files, d, required)
    return ("wrong", why) if why else ("error", "")


# -- the case ---------------------------------------------------------------------

SET_DAMAGE = ["missing", "twice", "copy", "again", "other", "whole", "foreign", "swapped", "lanes", "lanemissing"]


def text_refusal(rc, err, names):
    """A refusal the case expects (refusal) whose message has "Error:";
    (outcome, why it is wrong or "")."""
    outcome, why = refusal(rc, err, names)
    if outcome == "wrong" and not why:
        return outcome, "the merge took it"
    if outcome == "error" and "Error:" not in err:
        return "wrong", "the refusal has no 'Error:'"
    return outcome, why


def text_merge(s, merge, out, files, keep, earlier):
    """The merge of files into out, in the case's folder, which must hold
    only keep's names when it ends; earlier: the bytes of an earlier output
    at out that a failed merge must leave as they were (None: nothing there,
    and a failed merge must leave nothing). (rc, stderr, what it left
    wrong or "")."""
    d = os.path.dirname(out)
    if earlier is not None:
        write(out, earlier)
    rc, _, err = run(text_merge_argv(s, merge, out, files))
    left = leftovers(d, keep | {os.path.basename(out)})
    if left:
        return rc, err, "; left " + " ".join(left)
    if rc not in (0, -1000) and ((not os.path.exists(out) or read(out) != earlier) if earlier is not None
                                 else os.path.exists(out)):
        return rc, err, "; a failed merge changed what was at its output"
    return rc, err, ""


def case_textpart(s, rng, d):
    """textpart: the parts of sharded jobs of QualCal, Dedup --metrics (its
    last shard with NO_COOR) and TNsnv --call_stats_out on the shipped data,
    merged with one part or the set damaged (see the kind's entry in the
    module's text)."""
    merge = rng.choice(sorted(TEXT_MERGES))
    t, form = s.text[merge], PART_FORMATS[merge]
    how = rng.choice(SET_DAMAGE + form.damages)
    if not t.lanes and how.startswith("lane"):
        how = how[4:] or "swapped"
    parts, expected = list(t.parts), t.merged
    if how.startswith("lane"):
        parts = t.lanes[0] + t.lanes[1]
        rng.shuffle(parts)
        expected = t.lane_merged
    keep = set()
    files = []
    for p in parts:
        files.append(os.path.join(d, os.path.basename(p)))
        link(p, files[-1])
        keep.add(os.path.basename(p))

    def add(path, name=None):
        f = os.path.join(d, name or os.path.basename(path))
        if not os.path.exists(f):
            (shutil.copy if name else link)(path, f)
            keep.add(os.path.basename(f))
        files.insert(rng.randrange(len(files) + 1), f)

    i = rng.randrange(len(files))
    # The ways on of a refusal are run where the loop knows the job they
    # ask for: that of the part missing or damaged.
    must_fail, names, job = True, [], None
    if how in ("missing", "lanemissing"):
        job = t.jobs[parts[i]]
        what = "%s missing" % os.path.basename(parts[i])
        del files[i]
    elif how == "twice":
        add(files[i])
        what = "%s given twice" % os.path.basename(parts[i])
    elif how == "copy":
        add(parts[i], "copy" + t.ext)
        what = "a copy of %s added" % os.path.basename(parts[i])
    elif how == "again":
        add(t.again[i])
        what = "shard %d run again (spelt otherwise) added" % i
    elif how == "other":
        add(t.other)
        what = "a run of shard 1 with another option value added"
    elif how == "whole":
        extra = rng.choice([t.whole, t.oneshard])
        add(extra)
        what = "%s added" % os.path.basename(extra)
    elif how == "foreign":
        other = s.text[rng.choice([m for m in PART_FORMATS if m != merge])]
        if rng.random() < 0.5:
            del files[i]
        add(other.parts[i])
        what = "a %s part of shard %d %s" % (os.path.basename(other.parts[i]).split("-")[0], i,
                                             "in its place" if len(files) == len(parts) else "added")
    elif how in ("swapped", "lanes"):
        must_fail = False
        if how == "swapped":
            j = (i + rng.randrange(1, len(files))) % len(files)
            files[i], files[j] = files[j], files[i]
            what = "parts %d and %d swapped" % (i, j)
        else:
            what = "the parts of both lanes' jobs"
    else:
        old = read(parts[i])
        new, what = form.damage(old, how, rng)
        os.unlink(files[i])
        write(files[i], new)
        what = "%s %s" % (os.path.basename(parts[i]), what)
        names = [os.path.basename(parts[i])]
        job = t.jobs[parts[i]]
        # Lines lost or added, or bytes its record's digest covers changed.
        at = form.record_at(old)
        must_fail = new != old and (how in ("dropped", "doubled", "cut") or new[:at] != old[:at])
    what = merge + " " + what
    out = os.path.join(d, "merged" + (".table" if merge == "QualCal" else ".txt"))
    earlier = EARLIER if rng.random() < 0.5 else None
    rc, err, left = text_merge(s, merge, out, files, keep, earlier)
    if left:
        return "leftover", err, what + left
    if must_fail:
        outcome, why = refused_with_way(s, merge, rc, err, names, files, job, expected, d,
                                        how in ("missing", "lanemissing")) if job else text_refusal(rc, err, names)
        return outcome, err, what + ("; " + why if why else "")
    if rc == 0:
        # The parts of the jobs, whole, each once, or a part whose record
        # alone changed: the merge of their runs.
        return ("unaffected" if same_merge(merge, text_output(merge, read(out)), expected) else "wrong"), err, what
    if merge == "TNsnv" and how == "swapped":
        # TNsnv joins call statistics in genome order: parts out of it are
        # refused.
        outcome, why = text_refusal(rc, err, [])
        return outcome, err, what + ("; " + why if why else "")
    if job:
        # A record changed: a clean refusal naming the part, with a way on
        # that works.
        outcome, why = refused_with_way(s, merge, rc, err, names, files, job, expected, d)
        return outcome, err, what + ("; " + why if why else "")
    outcome = classify(rc, err, False, True)
    return ("wrong" if outcome == "error" else outcome), err, what + "; refused"


CASES["textpart"], WEIGHTS["textpart"] = case_textpart, 4


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cases", type=int, default=1600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=int, default=20)
    ap.add_argument("--kinds", default=",".join(CASES))
    ap.add_argument("--json")
    ap.add_argument("--keep")
    args = ap.parse_args()
    corrupt.TIMEOUT = args.timeout
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in CASES:
            sys.exit("damaged.py: unknown kind " + k)
    setup = Setup(args)
    # The undamaged runs have all the time they need.
    corrupt.TIMEOUT = max(args.timeout, 300)
    try:
        setup.prepare(set(kinds))
    except corrupt.NotMade as e:
        sys.exit("damaged.py: " + str(e))
    corrupt.TIMEOUT = args.timeout
    results, stopped = corrupt.run_cases(kinds, WEIGHTS, args.seed, args.cases, args.jobs,
                                         lambda kind, n: one_case(setup, args.seed, kind, n),
                                         lambda kind, n, why: skipped_case(setup, kind, n, why))
    print("damaged inputs: %d cases, seed %d, %d s per case" % (len(results), args.seed, args.timeout))
    corrupt.print_counts(results, kinds, "outcome", OUTCOMES, 10)
    status = corrupt.print_stop(results, args.cases, stopped)
    bad = [r for r in results if r["outcome"] in BAD]
    return corrupt.report(results, bad, lambda r: "%s case %d (%s): %s -- %s" % (r["outcome"], r["n"], r["kind"],
                                                                                  r["what"], r["message"]), args.json,
                          status)


if __name__ == "__main__":
    sys.exit(main())
