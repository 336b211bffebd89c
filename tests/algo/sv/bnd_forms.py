#!/usr/bin/env python3
"""Checks the breakend records of a VCF against the four bracket forms.

    bnd_forms.py CALLS.vcf[.gz]

Each form says on which side of the record's own base the joined piece lies
and which way that piece runs from the mate's position:

    t[p[   joined after t,  piece runs right of p   (mate joined before)
    t]p]   joined after t,  piece runs left of p    (mate joined after)
    ]p]t   joined before t, piece runs left of p    (mate joined after)
    [p[t   joined before t, piece runs right of p   (mate joined before)

The table below is the breakend example of the VCF 4.2 format (section 5.4):
the rules must pair its records as that example does before the calls are
checked. Every breakend record of CALLS must name a record at that position
whose ALT names it back, with forms that agree. Prints one line per form
with its count; exits 1 on any failure.
"""
import gzip
import re
import sys

FORM = re.compile(r"^(?:([A-Za-z]+)([\[\]])([^\[\]:]+):(\d+)([\[\]])|([\[\]])([^\[\]:]+):(\d+)([\[\]])([A-Za-z]+))$")

VCF_EXAMPLE = [  # chrom, pos, id, alt, mate id
    ("2", 321681, "bnd_W", "G]17:198982]", "bnd_Y"),
    ("2", 321682, "bnd_V", "]13:123456]T", "bnd_U"),
    ("13", 123456, "bnd_U", "C[2:321682[", "bnd_V"),
    ("13", 123457, "bnd_X", "[17:198983[A", "bnd_Z"),
    ("17", 198982, "bnd_Y", "A]2:321681]", "bnd_W"),
    ("17", 198983, "bnd_Z", "[13:123457[C", "bnd_X"),
]


def parse(alt):
    """(form, own side, mate contig, mate pos, mate side) or None."""
    m = FORM.match(alt)
    if not m:
        return None
    if m.group(1):
        bracket, contig, pos, close = m.group(2), m.group(3), int(m.group(4)), m.group(5)
        own, form = "after", "t%sp%s" % (bracket, close)
    else:
        bracket, contig, pos, close = m.group(6), m.group(7), int(m.group(8)), m.group(9)
        own, form = "before", "%sp%st" % (bracket, close)
    if bracket != close:
        return None
    # '[': the piece runs right of p, so the mate joins before its own base.
    mate = "before" if bracket == "[" else "after"
    return form, own, contig, pos, mate


def agree(a, b):
    """Whether records a and b (chrom, pos, parsed ALT) are each other's mates."""
    (ca, pa, fa), (cb, pb, fb) = a, b
    return (fa[2], fa[3]) == (cb, pb) and (fb[2], fb[3]) == (ca, pa) and fa[4] == fb[1] and fb[4] == fa[1]


def check_vcf_example():
    recs = {r[2]: (r[0], r[1], parse(r[3])) for r in VCF_EXAMPLE}
    forms = set()
    for chrom, pos, ident, alt, mate in VCF_EXAMPLE:
        if recs[ident][2] is None:
            sys.exit("VCF example %s does not parse" % alt)
        forms.add(recs[ident][2][0])
        for other in recs:
            if other == ident:
                continue
            if agree(recs[ident], recs[other]) != (other == mate):
                sys.exit("rules disagree with the VCF example on %s and %s" % (ident, other))
    if forms != {"t[p[", "t]p]", "]p]t", "[p[t"}:
        sys.exit("VCF example lacks a form: %s" % sorted(forms))


def main():
    check_vcf_example()
    path = sys.argv[1]
    opener = gzip.open if path.endswith(".gz") else open
    recs = {}
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            if "SVTYPE=BND" not in col[7]:
                continue
            parsed = parse(col[4])
            if parsed is None:
                print("unparsed ALT %s at %s:%s" % (col[4], col[0], col[1]))
                sys.exit(1)
            recs.setdefault((col[0], int(col[1])), []).append((col[0], int(col[1]), parsed))
    counts = {"t[p[": 0, "t]p]": 0, "]p]t": 0, "[p[t": 0}
    bad = 0
    for key, here in sorted(recs.items()):
        for rec in here:
            counts[rec[2][0]] += 1
            mates = recs.get((rec[2][2], rec[2][3]), [])
            if not any(agree(rec, m) for m in mates):
                print("no agreeing mate for %s:%d %s" % (rec[0], rec[1], rec[2][0]))
                bad += 1
    for form in ("t[p[", "t]p]", "]p]t", "[p[t"):
        print("%s\t%d" % (form, counts[form]))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
