#!/usr/bin/env python3
"""Damaged-input loop over CRAM indexes and files, the index files and records
of VCF inputs, gVCF inputs of the joint genotyper, the parts of merges, panels
of normals, model files and the FASTA reference.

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
             panel of old format, options of a rewritten model, reference
             bases): the input says something else, and the output follows it
  leftover   the run failed and left files in its output folder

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
  merge    the parts of sharded jobs given to --merge: Haplotyper VCF and gVCF
           parts damaged (records, index), missing, doubled, swapped, foreign
           (another algorithm's, another command line's) or indexed again by
           tabix; SV evidence parts (Ondrisk --merge_sv_data/--merge_sv_mate)
           empty, of the other kind, doubled, missing or with damaged lines.
           A wrong set of parts must be refused; a damaged part where bcftools
           refuses it (or an evidence line out of its format); a part indexed
           again by tabix must give the same merge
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

Usage: damaged.py --build BUILD --data DATA --work DIR [--cases N] [--seed S]
                  [--jobs J] [--timeout SECONDS] [--kinds crai,...]
                  [--json FILE] [--keep DIR]
Prints the counts by outcome per kind and every wrong, hang and sanitizer
case (their files are kept under --keep); exits 1 when there is one.
"""

import argparse
import gzip
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corrupt  # noqa: E402  (damage, cut and file helpers of the older loop)

from corrupt import bgzip_bytes, cut, damage, link, read, write  # noqa: E402

OUTCOMES = ("wrong", "hang", "sanitizer", "leftover", "error", "unaffected", "changed")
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


def must(argv, env=None):
    return corrupt.must(argv, env)


def records(path):
    """A VCF's lines without the "##" header lines (dates, command lines)."""
    text = read(path)
    return records_of(gzip.decompress(text) if path.endswith(".gz") else text)


def records_of(data):
    """records() of a file's bytes (BGZF when they start as gzip does)."""
    text = gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data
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
        if kinds & {"vcfidx", "vcfbody", "gvcf", "tranches"}:
            self.prepare_vcf_inputs()
        if "gvcf" in kinds:
            self.prepare_gvcf()
        if "merge" in kinds:
            self.prepare_merge()
        if "panel" in kinds:
            self.prepare_panel()
        if "model" in kinds:
            self.prepare_model()
        if "fasta" in kinds:
            self.prepare_fasta()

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

    def gvcftyper_argv(self, gvcf, out):
        return [self.driver, "-t", "2", "-r", self.ref, "--algo", "GVCFtyper", out, gvcf]

    MERGE_SHARDS = ["NC_016833.1:1-100502", "NC_016833.1:100503-215774,NC_016823.1:1-3333",
                    "NC_016823.1:3334-5153,NC_016834.1"]

    def prepare_merge(self):
        d = self.path("merge")
        os.makedirs(d, exist_ok=True)
        m = lambda name: os.path.join(d, name)
        job = [self.driver, "-t", "2", "-r", self.ref, "-i", self.bam]
        # kind -> (file extension, the Haplotyper segment's options, parts,
        # the merged records)
        self.merge_sets = {}
        for kind, ext, extra in (("vcf", ".vcf.gz", []), ("gvcf", ".g.vcf.gz", ["--emit_mode", "gvcf"])):
            parts = []
            for i, shard in enumerate(self.MERGE_SHARDS):
                parts.append(m("%s%d%s" % (kind, i, ext)))
                must(job + ["--shard", shard, "--algo", "Haplotyper"] + extra + [parts[-1]])
            out = m("merged" + ext)
            must([self.driver, "--algo", "Haplotyper", "--merge", out] + parts)
            self.merge_sets[kind] = (ext, parts, read(out), read(out + ".tbi"))
        # Parts of shard 1 that belong to no job above.
        # (The VCF job's part in the gVCF job: another command line.)
        self.foreign = {"vcf": [m("ondrisk1.vcf.gz"), m("conf1.vcf.gz")], "gvcf": [self.merge_sets["vcf"][1][1]]}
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
        flags = subprocess.run(["samtools", "view", out], stdout=subprocess.PIPE, check=True).stdout
        return rc, err, [l.split(b"\t")[1] for l in flags.split(b"\n") if l]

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

    def haplotyper(self, model, d):
        out = os.path.join(d, "hap.vcf.gz")
        rc, _, err = run([self.driver, "-t", "2", "-r", self.ref, "-i", self.bam, "--interval", "NC_016823.1",
                          "--algo", "Haplotyper", "--model", model, out])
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
            return rc, err, subprocess.run(["samtools", "view", out], stdout=subprocess.PIPE, check=True).stdout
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
            text = gzip.decompress(read(path))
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
    return classify(rc, err, out == s.vcf_baseline[name], refused), err, what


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
    return classify(rc, err, out == s.panel_out, False), err, ("oldest format: " if old else "") + what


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
    return classify(rc, err, out == s.model_out, strict), err, what


# What a sequence line may hold: letters of either case (IUPAC codes, or any
# letter a reference uses for masked bases) and the gap and stop signs.
BASE_BYTES = bytes(range(ord("A"), ord("Z") + 1)) + bytes(range(ord("a"), ord("z") + 1)) + b"*-"
# Bytes that are no base, written into sequence lines.
NON_BASES = [0xFF, 0x00, 0x01, 0x09, 0x0B, 0x0C, 0x0D, 0x1B, 0x7F, 0x80, 0xC3] + list(b">0379 .;=@")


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


def earlier_output(d, name, data, index):
    """An output of an earlier run at d/name (and its .tbi)."""
    path = os.path.join(d, name)
    write(path, data)
    write(path + ".tbi", index)
    return path


def kept_as_it_was(path, data, index):
    return os.path.exists(path) and read(path) == data and read(path + ".tbi") == index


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
    data, index = read(s.gvcf_out), read(s.gvcf_out + ".tbi")
    out = earlier_output(d, "out.vcf.gz", data, index)
    rc, _, err = run(s.gvcftyper_argv(gvcf, out))
    left = leftovers(d, {"in.g.vcf.gz", "in.g.vcf.gz.tbi", "out.vcf.gz", "out.vcf.gz.tbi"})
    if left:
        return "leftover", err, what + "; left " + " ".join(left)
    if rc not in (0, -1000) and not kept_as_it_was(out, data, index):
        return "leftover", err, what + "; the earlier output was changed by a failed run"
    same = rc == 0 and records(out) == records(s.gvcf_out)
    return classify(rc, err, same, strict), err, what


def linked_parts(parts, d):
    """The parts of a merge linked into d with their indexes: their paths
    there, and the names a run must leave in d."""
    files = []
    for p in parts:
        files.append(os.path.join(d, os.path.basename(p)))
        link(p, files[-1])
        link(p + ".tbi", files[-1] + ".tbi")
    return files, {os.path.basename(f) for f in files} | {os.path.basename(f) + ".tbi" for f in files}


def case_merge(s, rng, d):
    if rng.random() < 0.3:
        return merge_evidence(s, rng, d)
    kind = rng.choice(["vcf", "gvcf"])
    ext, parts, merged, merged_index = s.merge_sets[kind]
    files, keep = linked_parts(parts, d)
    how = rng.choice(["damaged", "damaged", "index", "missing", "doubled", "swapped", "foreign", "reindexed"])
    must_fail, strict = True, True
    i = rng.randrange(len(files))
    if how == "damaged":
        os.unlink(files[i])
        text = gzip.decompress(read(parts[i]))
        header_lines = sum(1 for l in text.split(b"\n") if l.startswith(b"##") or l.startswith(b"#CHROM"))
        if rng.random() < 0.8:
            bad, what = damage_lines(text, rng, header_lines)
        else:
            bad, what = damage(text, rng)
        what += write_indexed(files[i], bad, parts[i] + ".tbi", d)
        must_fail = False
        strict = s.bcftools_refuses_part(files[i], d)
        what = "part %d %s%s" % (i, what, ", bcftools refuses it" if strict else "")
    elif how == "index":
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
            shutil.copy(parts[i] + ".tbi", copy + ".tbi")
            keep |= {"copy" + ext, "copy" + ext + ".tbi"}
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
        link(other + ".tbi", files[1] + ".tbi")
        keep |= {os.path.basename(other), os.path.basename(other) + ".tbi"}
        what = "part 1 replaced by " + os.path.basename(other)
    else:
        os.unlink(files[i] + ".tbi")
        must(["tabix", "-p", "vcf", files[i]])
        must_fail = False
        what = "part %d indexed again by tabix" % i
    out = os.path.join(d, "merged" + ext)
    earlier = rng.random() < 0.5
    if earlier:
        earlier_output(d, "merged" + ext, merged, merged_index)
    keep |= {"merged" + ext, "merged" + ext + ".tbi"}
    rc, _, err = run([s.driver, "--algo", "Haplotyper", "--merge", out] + files)
    left = leftovers(d, keep)
    if left:
        return "leftover", err, what + "; left " + " ".join(left)
    if rc not in (0, -1000) and (kept_as_it_was(out, merged, merged_index) != earlier):
        return "leftover", err, what + "; a failed merge changed what was at its output"
    what = kind + " " + what
    if must_fail:
        return refused(rc, err), err, what
    if how == "reindexed":
        # The same parts: the same merge, never a refusal.
        if rc == 0:
            return ("unaffected" if records(out) == records_of(merged) else "wrong"), err, what
        outcome = classify(rc, err, False, True)
        return ("wrong" if outcome == "error" else outcome), err, what
    return classify(rc, err, rc == 0 and records(out) == records_of(merged), strict), err, what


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
    keep |= {"merged.vcf.gz", "merged.vcf.gz.tbi"}
    rc, _, err = run([s.driver, "--algo", "Ondrisk", "--merge_sv_" + kind, out] + files)
    what = "evidence %s %s" % (kind, what)
    left = leftovers(d, keep)
    if left:
        return "leftover", err, what + "; left " + " ".join(left)
    if must_fail:
        return refused(rc, err), err, what
    return classify(rc, err, rc == 0 and records(out) == s.evidence_merged[kind], strict), err, what


import threading  # noqa: E402  (the svsolver kind's set-up, made by the first case that needs it)

SOLVER_SHARDS = ["NC_016833.1:1-100000", "NC_016833.1:100001-215774", "NC_016823.1,NC_016834.1"]
SOLVER_ROLES = {"pre": "--pre_output", "data": "--sv_data_tmp_output", "mate": "--sv_mate_tmp_output"}
SOLVER_LOCK = threading.Lock()
SOLVER_SET = {}


def solver_must(argv):
    """Runs a command of the svsolver set-up, which has all the time it needs."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
    if p.returncode != 0:
        sys.exit("damaged.py: %s failed (%d): %s" % (" ".join(argv), p.returncode,
                                                     p.stderr.decode("latin-1")[-2000:]))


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
    return classify(rc, err, same, strict), err, what


CASES = {"crai": case_crai, "cram": case_cram, "vcfidx": case_vcfidx, "vcfbody": case_vcfbody,
         "gvcf": case_gvcf, "merge": case_merge, "panel": case_panel, "model": case_model, "fasta": case_fasta}
WEIGHTS = {"crai": 5, "cram": 3, "vcfidx": 5, "vcfbody": 4, "gvcf": 4, "merge": 5, "panel": 4, "model": 3,
           "fasta": 4}
CASES["svsolver"], WEIGHTS["svsolver"] = case_svsolver, 4


def one_case(setup, seed, kind, n):
    rng = random.Random(seed * 1000003 + n)
    d = os.path.join(setup.work, "cases", str(n))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    outcome, err, what = CASES[kind](setup, rng, d)
    corrupt.end_case(d, setup.keep if outcome in BAD else None, n, err)
    return {"n": n, "kind": kind, "outcome": outcome, "what": what,
            "message": error_line(err) if outcome in ("error", "sanitizer") else ""}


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
    same = rc == 0 and records(out) == s.vcf_baseline["ApplyVarCal"]
    return classify(rc, err, same, False), err, what


CASES["tranches"] = case_tranches
WEIGHTS["tranches"] = 4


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
    setup.prepare(set(kinds))
    corrupt.TIMEOUT = args.timeout
    results = corrupt.run_cases(kinds, WEIGHTS, args.seed, args.cases, args.jobs,
                                lambda kind, n: one_case(setup, args.seed, kind, n))
    print("damaged inputs: %d cases, seed %d, %d s per case" % (len(results), args.seed, args.timeout))
    corrupt.print_counts(results, kinds, "outcome", OUTCOMES, 10)
    bad = [r for r in results if r["outcome"] in BAD]
    return corrupt.report(results, bad, lambda r: "%s case %d (%s): %s -- %s" % (r["outcome"], r["n"], r["kind"],
                                                                                  r["what"], r["message"]), args.json)


if __name__ == "__main__":
    sys.exit(main())
