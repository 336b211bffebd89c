#!/usr/bin/env python3
"""Checks of a duplicate-marked BAM, through samtools view.

  dedup_check.py pairs OUT.bam
      Both mates of every pair carry the same duplicate decision; prints
      "pairs N split M" and lists split pairs.
  dedup_check.py truth OUT.bam dups.tsv
      Each original with its simulated copies forms one group: exactly one
      pair of the group stays unflagged and the others are flagged. Prints
      "groups N ok M" and one line per exception.
  dedup_check.py both OUT.bam dups.tsv
      pairs, then truth, from one reading of the BAM.
  dedup_check.py compare A.bam B.bam
      Over primary records, the (name, first/second, duplicate) sets of two
      marked BAMs: prints "records N differ M" and the differing names.
"""
import subprocess
import sys


def records(path):
    out = subprocess.run(["samtools", "view", "-F", "0x900", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split("\t", 10)
        yield f[0], int(f[1]), f


def decisions(path):
    dec = {}
    for name, flag, _ in records(path):
        end = 1 if flag & 0x40 else (2 if flag & 0x80 else 0)
        dec[(name, end)] = bool(flag & 0x400)
    return dec


def pairs(path, dec=None):
    by_name = {}
    for (name, end), dup in (dec or decisions(path)).items():
        by_name.setdefault(name, {})[end] = dup
    split = [n for n, d in by_name.items() if len(set(d.values())) > 1]
    print("pairs %d split %d" % (sum(1 for d in by_name.values() if len(d) == 2), len(split)))
    for n in sorted(split):
        print("split\t%s" % n)
    return 0


def truth(path, tsv, dec=None):
    dec = dec or decisions(path)
    state = {}
    for (name, end), dup in dec.items():
        state.setdefault(name, []).append(dup)
    groups = {}
    for line in open(tsv):
        if line.startswith("#"):
            continue
        copy, kind, orig = line.rstrip("\n").split("\t")
        groups.setdefault(orig, [orig]).append(copy)
    ok = 0
    for orig, members in sorted(groups.items()):
        flags = [state.get(m, []) for m in members]
        kept = [m for m, f in zip(members, flags) if f and not any(f)]
        marked = [m for m, f in zip(members, flags) if f and all(f)]
        if len(kept) == 1 and len(marked) == len(members) - 1:
            ok += 1
        else:
            print("exception\t%s\tkept=%d marked=%d members=%d\t%s" %
                  (orig, len(kept), len(marked), len(members),
                   " ".join("%s:%s" % (m, "".join("D" if x else "-" for x in f)) for m, f in zip(members, flags))))
    print("groups %d ok %d" % (len(groups), ok))
    return 0


def compare(a, b):
    da, db = decisions(a), decisions(b)
    keys = set(da) | set(db)
    differ = sorted(k for k in keys if da.get(k) != db.get(k))
    print("records %d differ %d" % (len(keys), len(differ)))
    for name, end in differ:
        print("differ\t%s\t%d\t%s\t%s" % (name, end, da.get((name, end)), db.get((name, end))))
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "pairs":
        return pairs(sys.argv[2])
    if cmd == "truth":
        return truth(sys.argv[2], sys.argv[3])
    if cmd == "both":
        dec = decisions(sys.argv[2])
        pairs(sys.argv[2], dec)
        return truth(sys.argv[2], sys.argv[3], dec)
    if cmd == "compare":
        return compare(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
