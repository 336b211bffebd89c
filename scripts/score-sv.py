#!/usr/bin/env python3
"""Recall and precision of structural-variant calls against a simulated truth.

score-sv.py [options] TRUTH.vcf.gz CALLS.vcf[.gz]|CALLS.bcf

TRUTH is the truth.vcf.gz of scripts/simulate-tn.sh (SVTYPE, END, SVLEN,
MATE of a translocation, SOMATIC). Calls are read through `bcftools view`,
so any VCF or BCF will do. A call is:

- a symbolic record (<DEL>, <DUP>, <DUP:TANDEM>, <INV>, <INS>, or SVTYPE in
  INFO): its type, POS, and END (or POS + |SVLEN|);
- a breakend (ALT in bracket form): its mate is read from the ALT, so a
  single record, a MATEID pair or a pair without MATEID all give one call.
  Two contigs make a translocation (TRA); on one contig the bracket form
  says what the junction is:
      t[p[  deletion when p lies after POS, else duplication
      ]p]t  deletion when p lies before POS, else duplication
      t]p]  [p[t  inversion

A call matches a truth event of its type when both ends lie within the
tolerance (default 100 bp) or within CIPOS / CIEND of the truth's; an
insertion matches by its position alone; a translocation by both junction
ends, in either order. Sizes come from END or |SVLEN|.

Output: per type and size bin, the truth events, how many were found
(recall), the calls, and how many of them matched (precision). Only somatic
truth events are scored unless --all-truth is given.

--forms adds a table of the breakend calls by bracket form (one contig:
t[p[, ]p]t, t]p], [p[t; two contigs: TRA), each with its calls and true
calls. --repeat-bam BAM adds the truth events with an end in a repeat: the
mean mapping quality of the reads of BAM within 50 bases of the end
(samtools view) below 5; one line says how many there are and how many
were found, then one line per event.
"""

import argparse
import re
import subprocess
import sys

BINS = [(0, 500, "<500"), (500, 1000, "500-999"), (1000, 5000, "1000-4999"), (5000, 1 << 62, ">=5000")]
TYPES = ["DEL", "DUP", "INV", "INS", "TRA"]


def size_bin(size):
    if size is None:
        return "-"
    for lo, hi, name in BINS:
        if lo <= size < hi:
            return name
    return BINS[-1][2]


def records(path):
    proc = subprocess.run(["bcftools", "view", "--no-version", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0:
        sys.exit("score-sv.py: cannot read %s: %s" % (path, proc.stderr.strip()))
    for line in proc.stdout.splitlines():
        if line.startswith("#"):
            continue
        yield line.split("\t")


def info_map(text):
    out = {}
    if text == ".":
        return out
    for item in text.split(";"):
        key, _, value = item.partition("=")
        out[key] = value if _ else True
    return out


def pair(value):
    try:
        a, b = value.split(",")[:2]
        return int(a), int(b)
    except (AttributeError, ValueError):
        return None


BRACKET = re.compile(r"^([A-Za-z.]*)([\[\]])([^\[\]:]+):(\d+)([\[\]])([A-Za-z.]*)$")


class Call:
    def __init__(self, kind, contig, start, end, size=None, mate_contig=None, cipos=None, ciend=None, form=None):
        self.kind, self.contig, self.start, self.end = kind, contig, start, end
        self.size, self.mate_contig = size, mate_contig
        self.cipos, self.ciend = cipos, ciend
        self.form = form  # bracket form of a breakend call


def parse_call(f):
    contig, pos, alt, info = f[0], int(f[1]), f[4], info_map(f[7])
    cipos, ciend = pair(info.get("CIPOS")), pair(info.get("CIEND"))
    m = BRACKET.match(alt)
    if m:
        before, open_b, mate, mpos, close_b, after = m.groups()
        mpos = int(mpos)
        if open_b != close_b:
            return None
        form = "t%sp%s" % (open_b, close_b) if before else "%sp%st" % (open_b, close_b)
        if mate != contig:
            ends = sorted([(contig, pos), (mate, mpos)])
            return Call("TRA", ends[0][0], ends[0][1], ends[1][1], None, ends[1][0], cipos, ciend, "TRA")
        if open_b == "[" and before:  # t[p[
            kind = "DEL" if mpos > pos else "DUP"
        elif open_b == "]" and after:  # ]p]t
            kind = "DEL" if mpos < pos else "DUP"
        else:  # t]p]  [p[t
            kind = "INV"
        lo, hi = min(pos, mpos), max(pos, mpos)
        return Call(kind, contig, lo, hi, hi - lo, None, cipos, ciend, form)
    kind = info.get("SVTYPE")
    if alt.startswith("<"):
        kind = alt[1:-1].split(":")[0]
    if kind is None or kind is True:
        return None
    kind = kind.split(":")[0]
    if kind not in ("DEL", "DUP", "INV", "INS"):
        return None
    svlen = info.get("SVLEN")
    try:
        svlen = abs(int(str(svlen).split(",")[0])) if svlen not in (None, True) else None
    except ValueError:
        svlen = None
    end = info.get("END")
    end = int(end) if end not in (None, True) else (pos + svlen if svlen is not None else pos)
    size = end - pos if kind != "INS" and end > pos else svlen
    return Call(kind, contig, pos, end, size, None, cipos, ciend)


def close(a, b, ci, tolerance):
    lo, hi = (ci if ci else (-tolerance, tolerance))
    lo, hi = min(lo, -tolerance), max(hi, tolerance)
    return lo <= a - b <= hi


def matches(call, truth, tolerance):
    if call.kind != truth.kind or call.contig != truth.contig:
        return False
    if call.kind == "TRA":
        return (call.mate_contig == truth.mate_contig and close(call.start, truth.start, call.cipos, tolerance)
                and close(call.end, truth.end, call.ciend, tolerance))
    if not close(call.start, truth.start, call.cipos, tolerance):
        return False
    return call.kind == "INS" or close(call.end, truth.end, call.ciend, tolerance)


def read_truth(path, all_truth):
    events, seen = [], set()
    for f in records(path):
        info = info_map(f[7])
        if not all_truth and "SOMATIC" not in info:
            continue
        kind, contig, pos = info.get("SVTYPE"), f[0], int(f[1])
        if kind == "BND":
            mate = info.get("MATE", "")
            mcontig, _, mpos = mate.rpartition(":")
            ends = tuple(sorted([(contig, pos), (mcontig, int(mpos))]))
            if ends in seen:
                continue
            seen.add(ends)
            events.append(Call("TRA", ends[0][0], ends[0][1], ends[1][1], None, ends[1][0]))
            continue
        end = int(info.get("END", pos))
        size = abs(int(info["SVLEN"])) if "SVLEN" in info else end - pos
        events.append(Call(kind, contig, pos, end, size))
    return events


def read_calls(path, pass_only):
    calls, seen, ids = [], set(), set()
    for f in records(path):
        if pass_only and f[6] not in ("PASS", "."):
            continue
        c = parse_call(f)
        if c is None:
            continue
        mate_id = info_map(f[7]).get("MATEID")
        if mate_id in ids:  # the mate record of a MATEID pair
            continue
        if f[2] != ".":
            ids.add(f[2])
        key = (c.kind, c.contig, c.start, c.end, c.mate_contig)
        if f[4].find("[") >= 0 or f[4].find("]") >= 0:
            if key in seen:  # the mate record of a breakend pair
                continue
            seen.add(key)
        calls.append(c)
    return calls


FORMS = ["t[p[", "]p]t", "t]p]", "[p[t", "TRA"]


def print_forms(calls, truth, tolerance):
    print("form\tcalls\ttrue_calls\tprecision")
    for form in FORMS:
        these = [c for c in calls if c.form == form]
        good = sum(any(matches(c, t, tolerance) for t in truth) for c in these)
        print("%s\t%d\t%d\t%s" % (form, len(these), good, "%.3f" % (good / len(these)) if these else "-"))


def mean_mapq(bam, contig, pos, flank=50):
    proc = subprocess.run(["samtools", "view", bam, "%s:%d-%d" % (contig, max(1, pos - flank), pos + flank)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0:
        sys.exit("score-sv.py: cannot read %s: %s" % (bam, proc.stderr.strip()))
    q = [int(line.split("\t", 5)[4]) for line in proc.stdout.splitlines()]
    return sum(q) / len(q) if q else 0.0


def print_repeats(truth, calls, bam, tolerance):
    rows = []
    for t in truth:
        ends = [(t.contig, t.start)]
        if t.kind == "TRA":
            ends.append((t.mate_contig, t.end))
        elif t.kind != "INS":
            ends.append((t.contig, t.end))
        mq = min(mean_mapq(bam, c, p) for c, p in ends)
        if mq < 5:
            rows.append((t, mq, any(matches(c, t, tolerance) for c in calls)))
    print("in repeats\t%d\tfound\t%d" % (len(rows), sum(r[2] for r in rows)))
    for t, mq, found in rows:
        where = "%s:%d-%s:%d" % (t.contig, t.start, t.mate_contig or t.contig, t.end)
        print("repeat\t%s\t%s\tmapq %.1f\t%s" % (t.kind, where, mq, "found" if found else "missed"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--tolerance", type=int, default=100)
    ap.add_argument("--pass-only", action="store_true", help="score only calls whose FILTER is PASS or '.'")
    ap.add_argument("--all-truth", action="store_true", help="score germline truth events too")
    ap.add_argument("--types", default=",".join(TYPES), help="comma-separated types to report")
    ap.add_argument("--forms", action="store_true", help="add the breakend calls by bracket form")
    ap.add_argument("--repeat-bam", help="add the truth events with an end in a repeat of this BAM")
    args = ap.parse_args()
    truth = read_truth(args.truth, args.all_truth)
    calls = read_calls(args.calls, args.pass_only)
    wanted = args.types.split(",")
    rows = {}
    for t in truth:
        row = rows.setdefault((t.kind, size_bin(t.size)), [0, 0, 0, 0])
        row[0] += 1
        row[1] += any(matches(c, t, args.tolerance) for c in calls)
    for c in calls:
        row = rows.setdefault((c.kind, size_bin(c.size)), [0, 0, 0, 0])
        row[2] += 1
        row[3] += any(matches(c, t, args.tolerance) for t in truth)
    print("type\tsize\ttruth\tfound\trecall\tcalls\ttrue_calls\tprecision")
    order = [b[2] for b in BINS] + ["-"]
    totals = {}
    for kind in TYPES:
        if kind not in wanted:
            continue
        for name in order:
            if (kind, name) not in rows:
                continue
            n, found, ncalls, good = rows[(kind, name)]
            t = totals.setdefault(kind, [0, 0, 0, 0])
            for i, v in enumerate((n, found, ncalls, good)):
                t[i] += v
            print("%s\t%s\t%d\t%d\t%s\t%d\t%d\t%s" % (kind, name, n, found, "%.3f" % (found / n) if n else "-",
                                                      ncalls, good, "%.3f" % (good / ncalls) if ncalls else "-"))
    for kind in TYPES:
        if kind in totals:
            n, found, ncalls, good = totals[kind]
            print("%s\tall\t%d\t%d\t%s\t%d\t%d\t%s" % (kind, n, found, "%.3f" % (found / n) if n else "-", ncalls,
                                                       good, "%.3f" % (good / ncalls) if ncalls else "-"))
    if args.forms:
        print_forms(calls, truth, args.tolerance)
    if args.repeat_bam:
        print_repeats(truth, calls, args.repeat_bam, args.tolerance)


if __name__ == "__main__":
    main()
