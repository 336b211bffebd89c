#!/usr/bin/env python3
"""Compares one table of a driver metric file with one table of a peer's.

Peer files: "##" and "#" header lines, then sections that each begin with a
"## METRICS CLASS" or "## HISTOGRAM" line, a header line and rows, ended by an
empty line. A missing value is "?" or empty.

Driver files: an optional "#KelmaronCommandLine:" first line, then sections
of a title line and rows, each ended by an empty line; titles and rows may end
with a tab. Empty sections (an empty title) are skipped when counting.

Rows are joined by the key columns and compared column by column:

  --exact COLS    integers or text, equal
  --lf COLS       absolute difference at most 1e-6 ("%lf" output)
  --g COLS        relative difference at most 1e-5 ("%g" or default stream)
  --g5 COLS       relative difference at most 5e-5 ("%.5g")
                  (both also allow half a unit of the last decimal the peer
                  printed, for peers that round to a fixed number of
                  decimals)
  --zero COLS     where the peer has "?" or nothing, ours must be 0 (a value
                  left at 0 for a zero denominator); otherwise the column's
                  own tolerance applies
  --rename A=B    our column A is the peer's column B

Columns are comma-separated lists. By default every peer row must have a
matching row of ours and the reverse; --peer-where "COL>0" (also >=, <, <=,
==, !=) keeps only the peer rows that pass, and --ours-subset / --peer-subset
allow rows on one side only. Exits 1 and lists every difference when any
compared value differs; prints one summary line either way.

As a module: read_ours(path), read_peer(path) and compare(...) are the same
steps for scripts that need several tables.
"""

import argparse
import math
import operator
import sys


def _cells(line):
    fields = line.rstrip("\n").split("\t")
    if fields and fields[-1] == "":
        fields.pop()
    return fields


class Table:
    def __init__(self, name, header):
        self.name = name
        self.header = header
        self.rows = []

    def dicts(self):
        out = []
        for r in self.rows:
            d = {}
            for i, col in enumerate(self.header):
                d[col] = r[i] if i < len(r) else ""
            out.append(d)
        return out


def read_ours(path):
    """The non-empty sections of a driver metric file, in order."""
    with open(path) as f:
        lines = f.read().split("\n")
    if lines and lines[0].startswith("#KelmaronCommandLine:"):
        lines = lines[1:]
    tables, cur = [], None
    for line in lines:
        if line.strip() == "":
            if cur is not None:
                tables.append(cur)
                cur = None
            continue
        if cur is None:
            cur = Table("section %d" % len(tables), _cells(line))
        else:
            cur.rows.append(_cells(line))
    if cur is not None:
        tables.append(cur)
    return tables


def read_peer(path):
    """{"METRICS": [tables], "HISTOGRAM": [tables]} of a peer metric file."""
    out = {"METRICS": [], "HISTOGRAM": []}
    with open(path) as f:
        lines = f.read().split("\n")
    cur, kind, want_header = None, None, False
    for line in lines:
        if line.startswith("## METRICS CLASS") or line.startswith("## HISTOGRAM"):
            kind = "METRICS" if "METRICS CLASS" in line else "HISTOGRAM"
            want_header = True
            cur = None
            continue
        if line.startswith("#"):
            continue
        if line.strip() == "":
            cur, want_header = None, False
            continue
        if want_header:
            cur = Table(kind, _cells(line))
            out[kind].append(cur)
            want_header = False
        elif cur is not None:
            cur.rows.append(_cells(line))
    return out


def _num(text):
    try:
        return float(text)
    except ValueError:
        return None


def _missing(text):
    return text is None or text == "" or text == "?"


def _close(ours, peer, kind):
    a, b = _num(ours), _num(peer)
    if kind == "exact":
        if a is not None and b is not None and float(a).is_integer() and float(b).is_integer():
            return a == b
        return ours == peer
    if a is None or b is None:
        return ours == peer
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if kind == "lf":
        return abs(a - b) <= 1e-6 + 1e-12 * max(abs(a), abs(b))
    tol = 1e-5 if kind == "g" else 5e-5
    if a == b:
        return True
    return abs(a - b) <= tol * max(abs(a), abs(b)) + _print_slack(peer)


def _print_slack(text):
    """Half a unit of the last decimal the peer printed ("0.000327": 5e-7),
    0 for integers and exponent forms: a value rounded to fewer significant
    digits than ours is still equal within what it shows."""
    if "e" in text.lower() or "." not in text:
        return 0.0
    return 0.5 * 10.0 ** -len(text.split(".", 1)[1])


_OPS = {">=": operator.ge, "<=": operator.le, "==": operator.eq, "!=": operator.ne, ">": operator.gt, "<": operator.lt}


def _where(expr):
    for op in (">=", "<=", "==", "!=", ">", "<"):
        if op in expr:
            col, value = expr.split(op, 1)
            fn, limit = _OPS[op], value.strip()

            def test(row, col=col.strip(), fn=fn, limit=limit):
                v, lim = _num(row.get(col, "")), _num(limit)
                if v is None or lim is None:
                    return fn(row.get(col, ""), limit)
                return fn(v, lim)

            return test
    raise ValueError("bad --peer-where " + expr)


def compare(ours, peer, keys, kinds, zero=(), rename=None, peer_where=None, ours_subset=False,
            peer_subset=False, label=""):
    """Compares two Tables; returns (list of difference texts, cells compared)."""
    rename = rename or {}
    errors = []
    peer_name = {c: rename.get(c, c) for c in ours.header}
    for col in list(keys) + list(kinds):
        if col not in ours.header:
            errors.append("%s: our table has no column %s" % (label, col))
        if peer_name.get(col, col) not in peer.header:
            errors.append("%s: the peer's table has no column %s" % (label, peer_name.get(col, col)))
    if errors:
        return errors, 0

    def key_of(row, names):
        parts = []
        for k, name in zip(keys, names):
            v = row.get(name, "")
            n = _num(v)
            parts.append(repr(n) if n is not None else v)
        return tuple(parts)

    our_rows = {}
    for r in ours.dicts():
        k = key_of(r, keys)
        if k in our_rows:
            errors.append("%s: our key %s appears twice" % (label, k))
        our_rows[k] = r
    peer_rows = {}
    for r in peer.dicts():
        if peer_where and not all(w(r) for w in peer_where):
            continue
        peer_rows[key_of(r, [peer_name[k] for k in keys])] = r
    if not peer_subset:
        for k in our_rows:
            if k not in peer_rows:
                errors.append("%s: row %s only in ours" % (label, k))
    if not ours_subset:
        for k in peer_rows:
            if k not in our_rows:
                errors.append("%s: row %s only in the peer's" % (label, k))
    cells = 0
    for k, pr in peer_rows.items():
        orow = our_rows.get(k)
        if orow is None:
            continue
        for col, kind in kinds.items():
            o, p = orow.get(col, ""), pr.get(peer_name[col], "")
            cells += 1
            if col in zero and _missing(p):
                if _num(o) != 0:
                    errors.append("%s: row %s column %s: ours %s, peer missing (expected 0)" % (label, k, col, o))
                continue
            if not _close(o, p, kind):
                errors.append("%s: row %s column %s: ours %s, peer %s" % (label, k, col, o, p))
    if not peer_rows:
        errors.append("%s: no peer rows to compare" % label)
    return errors, cells


def _split(text):
    return [c for c in (text or "").split(",") if c]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ours")
    ap.add_argument("peer")
    ap.add_argument("--ours-section", type=int, default=0, help="index among our non-empty sections")
    ap.add_argument("--peer-section", default="METRICS", help="METRICS or HISTOGRAM, optionally :N")
    ap.add_argument("--key", default="", help="key columns (none: row order, one row each)")
    ap.add_argument("--exact", default="")
    ap.add_argument("--lf", default="")
    ap.add_argument("--g", default="")
    ap.add_argument("--g5", default="")
    ap.add_argument("--zero", default="")
    ap.add_argument("--rename", action="append", default=[])
    ap.add_argument("--peer-where", action="append", default=[])
    ap.add_argument("--ours-subset", action="store_true", help="peer rows without a row of ours are allowed")
    ap.add_argument("--peer-subset", action="store_true", help="our rows without a peer row are allowed")
    args = ap.parse_args(argv)

    ours_tables = read_ours(args.ours)
    peer_tables = read_peer(args.peer)
    kind, _, idx = args.peer_section.partition(":")
    try:
        ours = ours_tables[args.ours_section]
        peer = peer_tables[kind][int(idx or 0)]
    except (IndexError, KeyError):
        print("compare_metrics: section missing (ours %d of %d, peer %s)" %
              (args.ours_section, len(ours_tables), args.peer_section))
        return 1
    kinds = {}
    for name in ("exact", "lf", "g", "g5"):
        for col in _split(getattr(args, name)):
            kinds[col] = name
    keys = _split(args.key)
    if not keys:
        # Single-row tables: join on a constant key.
        for t in (ours, peer):
            t.header = t.header + ["__row"]
            for i, r in enumerate(t.rows):
                r += [""] * (len(t.header) - 1 - len(r)) + [str(i)]
        keys = ["__row"]
    rename = dict(r.split("=", 1) for r in args.rename)
    rename["__row"] = "__row"
    errors, cells = compare(ours, peer, keys, kinds, zero=set(_split(args.zero)), rename=rename,
                            peer_where=[_where(w) for w in args.peer_where], ours_subset=args.ours_subset,
                            peer_subset=args.peer_subset, label=args.ours)
    for e in errors:
        print(e)
    print("compare_metrics: %s: %d cells compared, %d differences" % (args.ours, cells, len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
