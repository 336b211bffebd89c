#!/usr/bin/env python3
"""Random VCFs and an independent evaluator of feature expressions.

  expression_oracle.py vcf SEED COUNT WILD OUT.vcf
      A VCF of COUNT records. WILD=0 writes a file peers read without
      complaint; WILD=1 adds absent and unreadable values, repeated INFO keys,
      extra sample values and missing sample columns.
  expression_oracle.py exprs SEED COUNT OUT.txt
      COUNT random expressions over the fields of those VCFs, one per line.
  expression_oracle.py eval MODE EXPRS.txt IN.vcf
      For every record, one line of the values of every expression
      (tab-separated, repr), reading fields as a line (MODE=line) or as the
      parsed record keeps them (MODE=record).

Standard library only; it parses the expression grammar and the VCF text
itself.
"""
import math
import random
import re
import sys

SAMPLES = ["S1", "S2", "S3"]
HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=1000000>
##FILTER=<ID=PASS,Description="All filters passed">
##FILTER=<ID=q10,Description="Low quality">
##FILTER=<ID=s50,Description="Few samples">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">
##INFO=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">
##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP">
##INFO=<ID=XS,Number=1,Type=String,Description="Text">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t""" + "\t".join(SAMPLES) + "\n"

NUMERIC_INFO = ["DP", "MQ", "AD", "AF"]
NUMERIC_FORMAT = ["AD", "DP", "GQ"]
BOUNDS = {"AD": None, "AF": None}  # Number R / A: any index compiles


def number_text(rng, wild, integer=True):
    r = rng.random()
    if wild and r < 0.08:
        return rng.choice([".", "", "12x", "-0", "1e3", " 7", "nan", "inf"])
    if integer:
        return str(rng.randint(0, 60))
    return rng.choice(["0", "0.5", "0.25", "1", "2.5", "12.125", "0.75", "3"])


def make_vcf(seed, count, wild, path):
    rng = random.Random(seed)
    out = [HEADER]
    pos = 0
    for i in range(count):
        pos += rng.randint(1, 50)
        ref = rng.choice(["A", "C", "G", "T", "AC", "GTT"])
        nalt = rng.choice([0, 1, 1, 1, 2, 3])
        alts = rng.sample(["A", "C", "G", "T", "CA", "<NON_REF>", "<DEL>", "TTG"], nalt)
        alts = [a for a in alts if a != ref]
        nalt = len(alts)
        alt = ",".join(alts) if alts else "."
        qual = rng.choice([".", "0", str(rng.randint(1, 99)), "%d.5" % rng.randint(0, 99)])
        filt = rng.choice([".", "PASS", "q10", "q10;s50"])
        ident = rng.choice([".", "rs%d" % i])
        items = []
        for key in ["DP", "MQ", "AD", "AF", "DB", "XS"]:
            if rng.random() < 0.3:
                continue
            if key == "DB":
                items.append("DB")
            elif key == "XS":
                items.append("XS=abc")
            elif key in ("DP", "MQ"):
                items.append("%s=%s" % (key, number_text(rng, wild, key == "DP")))
            else:
                n = nalt + 1 if key == "AD" else nalt
                if n == 0:
                    continue
                vals = [number_text(rng, wild, key == "AD") for _ in range(n)]
                if wild and rng.random() < 0.1:
                    vals.append("9")
                items.append("%s=%s" % (key, ",".join(vals)))
        if wild and items and rng.random() < 0.1:
            items.append(rng.choice(items))  # a repeated key
        if wild and rng.random() < 0.05:
            items.append(rng.choice(["DP=", "DP"]) if rng.random() < 0.5 else "AD=")
        if wild:
            rng.shuffle(items)
        info = ";".join(items) if items else "."
        cols = ["chr1", str(pos), ident, ref, alt, qual, filt, info]
        if rng.random() < 0.9 or not wild:
            keys = ["GT"] + [k for k in ["AD", "DP", "GQ"] if rng.random() < 0.8]
            cols.append(":".join(keys))
            nsamples = len(SAMPLES)
            if wild and rng.random() < 0.2:
                nsamples = rng.randint(0, len(SAMPLES) - 1)
            for s in range(nsamples):
                vals = []
                for k in keys:
                    if k == "GT":
                        vals.append(rng.choice(["0/0", "0/1", "1/1", "./.", "0|1"]))
                    elif k == "AD":
                        if rng.random() < 0.15:
                            vals.append(".")
                        else:
                            vals.append(",".join(number_text(rng, wild) for _ in range(nalt + 1)))
                    else:
                        vals.append("." if rng.random() < 0.15 else number_text(rng, wild))
                if wild and rng.random() < 0.1:
                    vals = vals[: rng.randint(1, len(vals))]
                if wild and rng.random() < 0.05:
                    vals.append("77")
                cols.append(":".join(vals))
        out.append("\t".join(cols) + "\n")
    with open(path, "w") as f:
        f.write("".join(out))


def make_expressions(seed, count, path):
    rng = random.Random(seed)

    def ws():
        return rng.choice(["", "", "", " ", "  ", "\t"])

    def variable():
        if rng.random() < 0.15:
            return "QUAL"
        if rng.random() < 0.5:
            name = rng.choice(NUMERIC_INFO)
            text = name
            if name in ("AD", "AF") and rng.random() < 0.6:
                text += ws() + "[" + ws() + str(rng.randint(0, 3)) + ws() + "]"
            return text
        name = rng.choice(NUMERIC_FORMAT)
        text = name + ws() + "<" + ws() + str(rng.randint(0, len(SAMPLES) - 1)) + ws() + ">"
        if name == "AD" and rng.random() < 0.6:
            text += ws() + "[" + str(rng.randint(0, 3)) + "]"
        return text

    def primary(depth):
        r = rng.random()
        if depth > 3 or r < 0.45:
            return variable()
        if r < 0.65:
            return rng.choice(["0", "1", "2.5", "-3", ".5", "1e2", "100", "0.1"])
        return "(" + ws() + expr(depth + 1) + ws() + ")"

    def unary(depth):
        if rng.random() < 0.1:
            return "-" + ws() + primary(depth)
        return primary(depth)

    def expr(depth):
        text = unary(depth)
        for _ in range(rng.randint(0, 3)):
            text += ws() + rng.choice("+-*//") + ws() + unary(depth)
        return text

    with open(path, "w") as f:
        for _ in range(count):
            f.write(ws() + expr(0) + ws() + "\n")


# ---- the evaluator ----

SPACE = " \t\n\v\f\r"
NUMBER = re.compile(r"[+-]?(?:(?:nan(?:\([^)]*\))?)|(?:infinity|inf)|(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?))",
                    re.IGNORECASE)
STRTOD = re.compile(r"[ \t\n\v\f\r]*([+-]?(?:(?:nan(?:\([^)]*\))?)|(?:infinity|inf)|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?))",
                    re.IGNORECASE)


def strtod(text):
    m = STRTOD.match(text)
    if not m:
        return 0.0
    t = m.group(1)
    low = t.lower().lstrip("+-")
    if low.startswith("nan"):
        return math.nan
    if low.startswith("inf"):
        return -math.inf if t.startswith("-") else math.inf
    return float(t)


class Parser:
    def __init__(self, text):
        self.t = text
        self.p = 0
        self.vars = []

    def skip(self):
        while self.p < len(self.t) and self.t[self.p] in SPACE:
            self.p += 1

    def peek(self):
        return self.t[self.p] if self.p < len(self.t) else ""

    def parse(self):
        self.skip()
        code = self.additive()
        self.skip()
        assert code is not None and self.p == len(self.t), self.t
        return code

    def additive(self):
        a = self.multiplicative()
        if a is None:
            return None
        while True:
            self.skip()
            c = self.peek()
            if c not in ("+", "-"):
                return a
            self.p += 1
            self.skip()
            b = self.multiplicative()
            assert b is not None
            a = "(%s %s %s)" % (a, c, b)

    def multiplicative(self):
        a = self.unary()
        if a is None:
            return None
        while True:
            self.skip()
            c = self.peek()
            if c not in ("*", "/"):
                return a
            self.p += 1
            self.skip()
            b = self.unary()
            assert b is not None
            a = "(%s * %s)" % (a, b) if c == "*" else "div(%s, %s)" % (a, b)

    def unary(self):
        a = self.primary()
        if a is not None:
            return a
        c = self.peek()
        if c not in ("+", "-"):
            return None
        self.p += 1
        self.skip()
        a = self.primary()
        assert a is not None
        return "(-%s)" % a if c == "-" else a

    def primary(self):
        m = NUMBER.match(self.t, self.p)
        if m:
            self.p = m.end()
            return "float(%r)" % repr(strtod(m.group(0)))
        m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(self.t, self.p)
        if m:
            name = m.group(0)
            self.p = m.end()
            sample = index = None
            self.skip()
            if self.peek() == "<":
                self.p += 1
                self.skip()
                m2 = re.compile(r"\d+").match(self.t, self.p)
                sample = int(m2.group(0))
                self.p = m2.end()
                self.skip()
                assert self.peek() == ">"
                self.p += 1
                self.skip()
            if self.peek() == "[":
                self.p += 1
                self.skip()
                m2 = re.compile(r"\d+").match(self.t, self.p)
                index = int(m2.group(0))
                self.p = m2.end()
                self.skip()
                assert self.peek() == "]"
                self.p += 1
            key = (name, sample, index)
            if key not in self.vars:
                self.vars.append(key)
            return "v[%r]" % (key,)
        if self.peek() == "(":
            self.p += 1
            self.skip()
            a = self.additive()
            self.skip()
            assert self.peek() == ")"
            self.p += 1
            return a
        return None


def div(a, b):
    return 0.5 if b == 0 else a / b


def value_of(pieces, index):
    if index is None:
        s = 0.0
        for p in pieces:
            s += p
        return s
    return pieces[index] if index < len(pieces) else math.nan


def fields_of_line(cols):
    """name -> pieces for INFO (sample None) and (name, sample) for FORMAT, as
    a line is read: strtod of every piece, "." and "" read as 0."""
    info = {}
    if len(cols) > 7:
        for item in cols[7].split(";"):
            if "=" in item:
                k, v = item.split("=", 1)
                if v:
                    info[k] = [strtod(x) for x in v.split(",")]
    fmt = {}
    if len(cols) > 8 and cols[8]:
        keys = cols[8].split(":")
        columns = cols[9:] if len(cols) > 9 else [""]
        for s, col in enumerate(columns[: len(SAMPLES)]):
            for k, v in zip(keys, col.split(":")):
                fmt[(k, s)] = [strtod(x) for x in v.split(",")]
    qual = strtod(cols[5])
    return qual, info, fmt


def fields_of_record(cols):
    """The same as a parsed record keeps them: "." QUAL is NaN, an empty INFO
    value is one empty text (0), "." FORMAT values are left out, and a sample
    with fewer values than keys has empty values for the rest."""
    info = {}
    if len(cols) > 7:
        for item in cols[7].split(";"):
            if "=" in item:
                k, v = item.split("=", 1)
                info[k] = [strtod(x) for x in v.split(",")]
            elif item in info:
                del info[item]  # a flag drops values
    fmt = {}
    if len(cols) > 8 and cols[8]:
        keys = cols[8].split(":")
        if len(cols) > 9:
            for s, col in enumerate(cols[9:9 + len(SAMPLES)]):
                vals = col.split(":")
                for i, k in enumerate(keys):
                    v = vals[i] if i < len(vals) else ""
                    if v == ".":
                        fmt.pop((k, s), None)
                        continue
                    fmt[(k, s)] = [strtod(x) for x in v.split(",")]
        else:
            for k in keys:
                fmt[(k, 0)] = [0.0]
    qual = math.nan if cols[5] == "." else strtod(cols[5])
    return qual, info, fmt


def evaluate(mode, exprs_path, vcf_path):
    compiled = []
    for line in open(exprs_path):
        text = line.rstrip("\n")
        p = Parser(text)
        src = p.parse()
        compiled.append((eval("lambda v: " + src), p.vars))
    read = fields_of_line if mode == "line" else fields_of_record
    out = sys.stdout
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        cols = line.rstrip("\n").split("\t")
        qual, info, fmt = read(cols)
        row = []
        for fn, variables in compiled:
            v = {}
            for key in variables:
                name, sample, index = key
                if name == "QUAL" and sample is None:
                    v[key] = qual
                    continue
                pieces = info.get(name) if sample is None else fmt.get((name, sample))
                v[key] = math.nan if pieces is None else value_of(pieces, index)
            row.append(repr(fn(v)))
        out.write("\t".join(row) + "\n")


def main():
    cmd = sys.argv[1]
    if cmd == "vcf":
        make_vcf(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5])
    elif cmd == "exprs":
        make_expressions(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif cmd == "eval":
        evaluate(sys.argv[2], sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()
