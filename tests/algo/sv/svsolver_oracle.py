#!/usr/bin/env python3
"""Independent reading of the breakend solver, for the expected output.

Reads a VCF (plain or gzip) and prints the records the solver should write
(data lines only), brute force: every pair of breakends, every occurrence of
the seed in the second haplotype. With --dump FILE the candidate pairings are
written there in sorted order.

  svsolver_oracle.py in.vcf.gz [--min_support N] [--min_match N]
                     [--max_insertion N] [--max_overlap N] [--dump FILE]
"""
import argparse
import gzip
import re
import sys

LETTERS = "=ACMGRSVTWYHKDBN"
COMPS = "=TGKCYWBASRDMHVN"
COMP = {}
for l, c in zip(LETTERS, COMPS):
    COMP[l] = c
    COMP[l.lower()] = c


def comp(ch):
    return COMP.get(ch, "=")


def revcomp(s):
    return "".join(comp(ch) for ch in reversed(s))


def tandem(s):
    """Brute force: for a unit of k = 1..6 bases (at most a third of s), the
    first E = min(len(s), max(3k, 20) rounded up to whole units) bases repeat
    the unit, and those E bases make at least three copies and at least 20
    bases when a last partial copy counts whole."""
    n = len(s)
    for k in range(1, 7):
        if k > n // 3:
            break
        lim = max(3 * k, 20)
        e = min(n, -(-lim // k) * k)
        copies = -(-e // k)
        if all(s[i] == s[i % k] for i in range(e)) and copies >= 3 and copies * k >= 20:
            return True
    return False


def cigar_ops(text):
    if not text or not re.fullmatch(r"(\d+[MIDNSHP=XB])+", text):
        return []
    ops = []
    for n, op in re.findall(r"(\d+)([MIDNSHP=XB])", text):
        n = int(n)
        if n < 1 or n >= 1 << 28:
            return []
        if ops and ops[-1][1] == op:
            ops[-1][0] += n
        else:
            ops.append([n, op])
    return ops


def ref_offset(b, n):
    if n <= 0:
        return 0
    ops = cigar_ops(b["cigar"])
    if len(ops) < 2:
        return 0
    walk = ops[1:] if b["side"] == 0 else list(reversed(ops[:-1]))
    total = 0
    for length, op in walk:
        if op in "MIS=X":
            if length > n:
                if op in "M=X":
                    total += n
                break
            n -= length
        if op in "MDN=X":
            total += length
    return total if b["side"] == 0 else -total


def to_int(text):
    m = re.match(r"\s*([+-]?\d+)", text)
    return int(m.group(1)) if m else 0


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    samples = 0
    with opener(path, "rt") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#CHROM"):
                samples = max(0, len(line.split("\t")) - 9)
            if line.startswith("#") or not line:
                continue
            yield line, samples


def parse(line):
    cols = line.split("\t")
    start = int(cols[1]) - 1
    end = start + len(cols[3])
    info = cols[7] if len(cols) > 7 else "."
    for item in info.split(";"):
        if item.startswith("END="):
            end = to_int(item[4:])
    return cols, start, end


def is_bnd(a):
    return len(a) >= 2 and (a[0] == "." or a[-1] == ".")


def load(path, opt):
    table = {}
    for line, samples in records(path):
        cols, start, end = parse(line)
        if cols[4] == ".":
            continue
        rec = []
        for i, a in enumerate(cols[4].split(",")):
            if is_bnd(a):
                rec.append(dict(chrom=cols[0], pos=start, end=end, alt=a, index=i,
                                side=0 if a[0] == "." else 1, hap="", cigar="", support=-1))
        if not rec:
            continue
        byidx = {b["index"]: b for b in rec}
        for item in cols[7].split(";"):
            if "=" not in item:
                continue
            key, value = item.split("=", 1)
            if key == "BNDHAP":
                for i, v in enumerate(value.split(",")):
                    if i in byidx:
                        b = byidx[i]
                        seq, bar, cig = v.partition("|")
                        if bar:
                            b["cigar"] = cig
                        ins = b["alt"][1:-1]
                        b["hap"] = (ins + seq).upper() if b["side"] == 0 else revcomp(seq + ins)
        if samples and len(cols) > 9:
            keys = cols[8].split(":")
            for s in range(samples):
                vals = cols[9 + s].split(":")
                for k, key in enumerate(keys):
                    if key == "AD" and k < len(vals):
                        for j, v in enumerate(vals[k].split(",")):
                            if j - 1 in byidx:
                                byidx[j - 1]["support"] += to_int(v)
        for b in rec:
            if tandem(b["hap"]) or len(b["hap"]) < opt.min_match or b["support"] < opt.min_support:
                continue
            k = (b["chrom"].encode(), b["pos"], b["end"], b["index"])
            if k not in table:
                table[k] = b
    keys = sorted(table)
    bs = [table[k] for k in keys]
    for r, b in enumerate(bs):
        b["rank"] = r
    return table, bs


def solve(bs, opt):
    seed = min(opt.min_match, 20)
    found = []
    for b1 in bs:
        h1, i1 = b1["hap"], len(b1["alt"]) - 2
        j = seed - min(seed, i1)
        s1 = i1 + j - seed
        pat = revcomp(h1[s1:s1 + seed])
        for b2 in bs[b1["rank"]:]:
            h2, i2 = b2["hap"], len(b2["alt"]) - 2
            n_ = i2 - min(opt.max_insertion, i2)
            lo = n_ - min(n_, j)
            m_ = min(len(h2), i2 + opt.max_overlap)
            hi = m_ - min(m_, j) + seed
            stop = min(hi, len(h2))
            p = h2.find(pat, lo, stop) if lo <= stop else -1
            while p >= 0:
                S = len(h1) - seed - s1
                D = p - S
                W = max(D, 0)
                V = len(h1) + min(D, 0)
                n = min(V, len(h2) - W)
                ok = all(h2[W + i] == comp(h1[V - 1 - i]) for i in range(n))
                if ok and n >= opt.min_match:
                    shift = V + W - i1 - i2
                    o1 = ref_offset(b1, shift) if shift > 0 else 0
                    o2 = ref_offset(b2, shift) if shift > 0 else 0
                    if (b1["chrom"] == b2["chrom"] and b1["side"] != b2["side"] and o1 + o2 == 0
                            and o1 + b1["pos"] == b2["pos"] - 1 + 2 * b2["side"]):
                        break
                    m1, m2 = b1["pos"] + o1 + 1, b2["pos"] + o2 + 1
                    if 1 <= m1 < 1 << 32 and 1 <= m2 < 1 << 32:
                        found.append(dict(overlap=n, shift=shift, o1=o1, o2=o2, b1=b1, b2=b2))
                p = h2.find(pat, p + 1, stop)
    found.sort(key=lambda a: (-a["overlap"], a["b1"]["rank"], a["b2"]["rank"]))
    mate = {}
    for a in found:
        r1, r2 = a["b1"]["rank"], a["b2"]["rank"]
        if r1 not in mate and r2 not in mate:
            mate[r1] = a
            mate[r2] = a
    return found, mate


def own_base(b):
    i = len(b["alt"]) - 2
    if len(b["hap"]) > i:
        return b["hap"][i]
    return b["alt"][-1].upper() if b["side"] == 0 else comp(b["alt"][0])


def make_alt(a, self):
    first = a["b1"] is self
    mate = a["b2"] if first else a["b1"]
    moff = a["o2"] if first else a["o1"]
    i, h, shift = len(self["alt"]) - 2, self["hap"], a["shift"]
    if shift >= 0:
        bases = own_base(self)
    elif i >= -shift:
        bases = h[i + shift:i] + own_base(self)
    else:
        d = -shift - i
        mi = len(mate["alt"]) - 2
        bases = revcomp(mate["hap"][max(mi - d, 0):mi]) + h[:i] + own_base(self)
    br = "[" if mate["side"] == 0 else "]"
    text = "%s%s:%d%s" % (br, mate["chrom"], mate["pos"] + moff + 1, br)
    return text + bases if self["side"] == 0 else revcomp(bases) + text


def save(path, table, mate, out):
    for line, _ in records(path):
        cols, start, end = parse(line)
        entries = []
        paired, lo, hi = 0, 0, 0
        if cols[4] != ".":
            for i, a in enumerate(cols[4].split(",")):
                entries.append([None, a])
                if is_bnd(a):
                    b = table.get((cols[0].encode(), start, end, i))
                    if b is not None and b["rank"] in mate:
                        adj = mate[b["rank"]]
                        self = adj["b1"] if adj["b1"]["rank"] == b["rank"] else adj["b2"]
                        entries[-1] = [adj, make_alt(adj, self)]
                        paired += 1
                        if adj["shift"] > 0:
                            off = adj["o1"] if self is adj["b1"] else adj["o2"]
                            lo, hi = min(lo, off), max(hi, off)
        if not paired:
            out.write(line + "\n")
            continue
        items = ("CIPOS=%d,%d;" % (lo, hi) if lo or hi else "") + "BNDOVL=" + ",".join(
            str(e[0]["overlap"] if e[0] else 0) for e in entries)
        cols[4] = ",".join(e[1] for e in entries)
        cols[7] = items if cols[7] in (".", "") else cols[7] + ";" + items
        out.write("\t".join(cols) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vcf")
    ap.add_argument("--min_support", type=int, default=2)
    ap.add_argument("--min_match", type=int, default=20)
    ap.add_argument("--max_insertion", type=int, default=30)
    ap.add_argument("--max_overlap", type=int, default=50)
    ap.add_argument("--dump")
    opt = ap.parse_args()
    table, bs = load(opt.vcf, opt)
    found, mate = solve(bs, opt)
    if opt.dump:
        with open(opt.dump, "w") as f:
            for a in found:
                b1, b2 = a["b1"], a["b2"]
                f.write("%d\t%d\t%s:%d:%s\t%d\t%s:%d:%s\t%d\n" % (
                    a["overlap"], a["shift"], b1["chrom"], b1["pos"] + 1, "LR"[b1["side"]], b1["support"],
                    b2["chrom"], b2["pos"] + 1, "LR"[b2["side"]], b2["support"]))
    save(opt.vcf, table, mate, sys.stdout)
    sys.stderr.write("oracle: %d breakends, %d candidates, %d paired\n" % (len(bs), len(found), len(mate)))


if __name__ == "__main__":
    main()
