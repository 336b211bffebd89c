#!/usr/bin/env python3
"""The germline model filter recomputed on its own, for the tests.

  dnamodel_oracle.py gen SEED N REF_FA OUT_VCF [CALLS]
      A VCF of about N records over the contigs of REF_FA with every INFO and
      FORMAT key the feature rows read, values absent at random. With CALLS
      (a VCF of real calls, uncompressed), its records get the keys instead.
  dnamodel_oracle.py rows QUERY
      QUERY: bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\t%INFO[\\t%GT\\t%GQ\\t%DP\\t%AD\\t%PL]\\n'
      Prints one line per record: contig, position, SNP or INDEL, the row
      values (%.17g), tab-separated, in file order.
  dnamodel_oracle.py verdicts QUERY SNP_MODEL INDEL_MODEL
      Prints per record: contig, position, REF, ALT, FILTER rule outcome
      ("rejected" or "kept"), ML_PROB ("%.2f") and the written GT.

Standard library only; the tree models are evaluated by gbt_reference.py.
"""
import math
import os
import random
import sys

INT_MIN = -2147483648
MISSING = -999

# --- category tables ------------------------------------------------------

BASES = "ACGT"


def encoder(keys):
    table = {}
    for i, k in enumerate(keys):
        table.setdefault(k, i)
    return lambda key: table.get(key, len(table))


def snp_encoders():
    alt = []
    for x in BASES:
        alt.append(x)
        alt += [x + "," + y for y in BASES if y != x]
    ref_alt = []
    for r in BASES:
        for x in BASES:
            if x == r:
                continue
            ref_alt.append(r + "_" + x)
            ref_alt += [r + "_" + x + "," + y for y in BASES if y not in (r, x)]
    return {
        "ac": encoder(["1,1", "1", "2"]),
        "db": encoder([False, True]),
        "ref": encoder(list(BASES)),
        "alt": encoder(alt),
        "ref_alt": encoder(ref_alt),
        "ac_mleaf": encoder(["1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"]),
    }


def indel_encoders():
    alleles = list(BASES) + [a + b for a in BASES for b in BASES if a != b]
    alleles += [a + b + c for a in BASES for b in BASES for c in BASES if a != c]
    alleles = sorted(alleles) + ["multi"]
    ru = [""] + [str(i) for i in range(4, 15)] + list(BASES)
    ru += [a + b for a in BASES for b in BASES if a != b]
    ru += [a + b + c for a in BASES for b in BASES for c in BASES if not (a == b == c)]
    ru = sorted(ru) + ["multi"]
    return {
        "ac": encoder(["1,1", "1", "2"]),
        "db": encoder([False, True]),
        "ref": encoder(alleles),
        "alt": encoder(alleles),
        "ru": encoder(ru),
    }


# --- arithmetic as the engine does it ---------------------------------------


def fdiv(a, b):
    a = float(a)
    b = float(b)
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def trunc32(x):
    if not (-2147483649.0 < x < 2147483648.0):
        return INT_MIN
    return int(x)


def scaled(v):
    return trunc32((1000.0 * v) * 1000.0)


def to_int32(u):
    u &= 0xFFFFFFFF
    return u - (1 << 32) if u >= (1 << 31) else u


def as_double(values, k, missing):
    if values is None or len(values) <= k or values[k] in ("", "."):
        return missing
    return float(values[k])


def as_int(values, k, missing):
    if values is None or len(values) <= k or values[k] in ("", "."):
        return missing
    return int(values[k])


# --- records ---------------------------------------------------------------


def parse_query_line(line):
    f = line.rstrip("\n").split("\t")
    chrom, pos, ref, alt, qual, info = f[:6]
    gt, gq, dp, ad, pl = (f[6:11] + ["."] * 5)[:5]
    items = {}
    if info != ".":
        for item in info.split(";"):
            key, eq, value = item.partition("=")
            items[key] = value.split(",") if eq else []
    fmt = {}
    for key, value in (("GT", gt), ("GQ", gq), ("DP", dp), ("AD", ad), ("PL", pl)):
        if value != ".":
            fmt[key] = value.split(",")
    return {
        "chrom": chrom,
        "pos": int(pos) - 1,
        "ref": ref,
        "alt": "" if alt == "." else alt,
        "qual": math.nan if qual == "." else float(qual),
        "info": items,
        "fmt": fmt,
        "gt": gt,
    }


def features(r):
    info, fmt = r["info"], r["fmt"]
    alts = r["alt"].split(",") if r["alt"] else []
    f = {"pos": r["pos"], "qual": r["qual"]}
    f["indel"] = len(r["ref"]) != 1 or any(len(a) != 1 for a in alts)
    for key in ("MQRankSum", "FS", "MQ", "SOR", "QD", "NBQ", "ReadPosEndDist", "Entropy"):
        f[key] = as_double(info.get(key), 0, float(MISSING))
    f["DP"] = as_int(info.get("DP"), 0, MISSING)
    f["UDP"] = as_int(info.get("UDP"), 0, MISSING)
    f["DB"] = "DB" in info
    f["GQ"] = as_int(fmt.get("GQ"), 0, MISSING)
    f["FDP"] = as_int(fmt.get("DP"), 0, MISSING)
    f["AD"] = [as_int(fmt.get("AD"), i, 0) for i in range(3)]
    f["PL"] = [as_int(fmt.get("PL"), i, MISSING) for i in range(6)]
    f["AC"] = ",".join(info.get("AC", []))
    ml = info.get("MLEAF")
    d = as_double(ml, 0, 0.0) - as_double(ml, 1, 0.0)
    f["MLEAF"] = "[0.5, 0.5]" if d == 0 else "[0.5]" if d == 0.5 else "[1.0]"
    f["REF"] = r["ref"]
    f["ALT"] = r["alt"]
    f["RU"] = ",".join(info.get("RU", []))
    pl0, pl1, pl2, pl3, pl4, pl5 = f["PL"]
    ad0, ad1, ad2 = f["AD"]
    dp, mq, nbq = f["DP"], f["MQ"], f["NBQ"]
    m = pl0 + pl1 + pl2 - max(pl0, pl1, pl2) - min(pl0, pl1, pl2)
    f["c26"] = fdiv(max(ad1, ad2) - ad0, dp)
    f["derived"] = [
        fdiv(pl1, pl0),
        fdiv(pl5, pl0),
        fdiv(m, dp + 1),
        fdiv((dp - f["FDP"]) * 100.0, dp + 1),
        fdiv(ad1 + 1, ad0 + 1),
        fdiv(ad2 + 1, ad0 + 1),
        f["c26"],
        fdiv(pl1, pl0) - fdiv(pl2, pl0),
        float(ad1 - ad2),
        fdiv(pl1 - pl2, dp),
        fdiv(mq + 1, nbq + 1),
        fdiv(f["MQRankSum"] + 1, dp + 1),
        fdiv(dp, f["UDP"]),
        fdiv(f["GQ"] + 1, dp + 1),
        fdiv(pl3, pl0) - fdiv(pl4, pl0),
        fdiv(pl3, pl0) - fdiv(pl5, pl0),
        float(pl1 - pl0),
        float(pl2 - pl0),
        fdiv(pl2 - pl3, dp),
        fdiv(pl1 - pl3, dp),
    ]
    f["c46"] = float(f["UDP"] - dp)
    return f


def contig_rows(recs, snp, indel):
    """Rows of one contig's records (file order), the whole contig as one step."""
    fs = [features(r) for r in recs]
    n = len(fs)
    for i, f in enumerate(fs):
        prev = i > 0 and f["pos"] - fs[i - 1]["pos"] <= 1000
        nxt = i + 1 < n and fs[i + 1]["pos"] - f["pos"] <= 1000
        dist_p = f["pos"] - fs[i - 1]["pos"] if prev else MISSING
        dist_n = fs[i + 1]["pos"] - f["pos"] if nxt else MISSING

        def diff(present, own, other):
            if not present:
                return float(MISSING)
            p = trunc32(other)
            return own - p if p != MISSING else float(MISSING)

        dpv = diff(prev, f["MQ"], fs[i - 1]["MQ"] if prev else 0)
        dnv = diff(nxt, f["MQ"], fs[i + 1]["MQ"] if nxt else 0)
        qpv = diff(prev, f["qual"], fs[i - 1]["qual"] if prev else 0)
        qnv = diff(nxt, f["qual"], fs[i + 1]["qual"] if nxt else 0)
        f["neighbour"] = [
            fdiv(dpv, f["MQ"]),
            fdiv(dnv, f["MQ"]),
            (dist_p + dist_n) / 2.0,
            (dpv + dnv) / 2.0,
            fdiv(qpv, f["qual"]),
            fdiv(qnv, f["qual"]),
        ]
    terms = [
        [scaled(f["qual"]), scaled(f["MQ"]), scaled(f["NBQ"]), f["GQ"], scaled(f["ReadPosEndDist"]), scaled(f["c26"])]
        for f in fs
    ]
    for f in fs:
        f["count"] = [0.0] * 4
        f["mean"] = [0.0] * 18
    for w_index, w in enumerate((20, 100, 200, 1000)):
        # Direct: the window is every record within w bases (lower end 0).
        left = 0
        right = 0
        sums = [0] * 6
        for i, f in enumerate(fs):
            lower = max(f["pos"] - w, 0)
            while right < n and fs[right]["pos"] <= f["pos"] + w:
                sums = [s + t for s, t in zip(sums, terms[right])]
                right += 1
            while left < right and fs[left]["pos"] < lower:
                sums = [s - t for s, t in zip(sums, terms[left])]
                left += 1
            count = right - left
            f["count"][w_index] = float(count - 1)
            if w_index == 0:
                continue
            for t in range(6):
                s = float(to_int32(sums[t]))
                f["mean"][t * 3 + w_index - 1] = s / count if t == 3 else s / count / 1000.0 / 1000.0
    for f in fs:
        enc = indel if f["indel"] else snp
        ref, alt = f["REF"], f["ALT"]
        if f["indel"]:
            ref = "multi" if len(ref) > 3 else ref
            alt = "multi" if len(alt) > 3 else alt
        row = [f["qual"], f["MQRankSum"], f["FS"], f["MQ"], f["SOR"], f["DP"], f["QD"], f["NBQ"], f["GQ"],
               f["Entropy"], f["ReadPosEndDist"], enc["ac"](f["AC"]), enc["db"](f["DB"]), enc["ref"](ref),
               enc["alt"](alt), f["AD"][0], f["AD"][2], f["PL"][1], f["PL"][2], f["PL"][3]]
        row += f["derived"] + f["neighbour"] + [f["c46"]] + f["count"] + f["mean"]
        if not f["indel"]:
            row += [enc["ref_alt"](f["REF"] + "_" + f["ALT"]), enc["ac_mleaf"](f["AC"] + "_" + f["MLEAF"])]
        else:
            ru = f["RU"]
            row += [(ru.count(b) + 0.25) / (len(ru) + 1) for b in BASES]
            cat = ru if len(ru) < 4 else "multi" if len(ru) > 14 else str(len(ru))
            row.append(enc["ru"](cat))
        yield f, [float(v) for v in row]


def all_rows(path):
    snp, indel = snp_encoders(), indel_encoders()
    by_contig, order, recs = {}, [], []
    with open(path) as fh:
        for line in fh:
            r = parse_query_line(line)
            recs.append(r)
            if r["chrom"] not in by_contig:
                by_contig[r["chrom"]] = []
                order.append(r["chrom"])
            by_contig[r["chrom"]].append(r)
    for chrom in order:
        for r, (f, row) in zip(by_contig[chrom], contig_rows(by_contig[chrom], snp, indel)):
            yield r, f, row


def fmt(v):
    return repr(v)


def cmd_rows(path):
    out = sys.stdout
    for r, f, row in all_rows(path):
        out.write("%s\t%d\t%s\t%s\n" % (r["chrom"], f["pos"] + 1, "INDEL" if f["indel"] else "SNP",
                                        "\t".join(fmt(v) for v in row)))


def split_class(p):
    m = p[1] if p[0] < p[1] else p[0]
    top = p[2] if p[2] > m else m
    if p[3] > top:
        return 3
    if m < p[2]:
        return 2
    if p[0] < p[1]:
        return 1
    return 0


def cmd_verdicts(path, snp_model, indel_model):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import gbt_reference
    models = {}
    for key, model_path in (("SNP", snp_model), ("INDEL", indel_model)):
        with open(model_path) as fh:
            models[key] = gbt_reference.parse_model(fh.read())
    out = sys.stdout
    for r, f, row in all_rows(path):
        model = models["INDEL" if f["indel"] else "SNP"]
        probs = gbt_reference.predict(model, row)[1]
        cls = split_class(probs)
        gt = r["gt"]
        rewritable = len(gt) == 3 and gt[1] in "/|" and gt[0] in "01." and gt[2] in "01."
        if cls in (1, 2) and rewritable:
            gt = "0/1" if cls == 1 else "1/1"
        out.write("%s\t%d\t%s\t%s\t%s\t%.2f\t%s\n" % (r["chrom"], f["pos"] + 1, r["ref"], r["alt"] or ".",
                                                    "rejected" if cls == 0 else "kept", probs[0], gt))


# --- generator -------------------------------------------------------------


def read_fasta(path):
    seqs, order, name = {}, [], None
    with open(path) as fh:
        for line in fh:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                order.append(name)
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return order, {k: "".join(v) for k, v in seqs.items()}


def maybe(rng, p, value):
    return value if rng.random() >= p else None


def rand_decimal(rng, lo, hi, places=3):
    return "%.*f" % (places, rng.uniform(lo, hi))


def info_items(rng):
    items = []
    for key, lo, hi in (("MQRankSum", -5, 5), ("FS", 0, 60), ("MQ", 20, 70), ("SOR", 0, 8), ("QD", 0, 40),
                        ("NBQ", 10, 40), ("ReadPosEndDist", 0, 80), ("Entropy", 0, 2)):
        roll = rng.random()
        if roll < 0.15:
            continue
        items.append("%s=%s" % (key, "." if roll < 0.17 else rand_decimal(rng, lo, hi)))
    for key in ("DP", "UDP"):
        roll = rng.random()
        if roll < 0.15:
            continue
        items.append("%s=%d" % (key, rng.choice([0, rng.randint(1, 300), rng.randint(1, 60)])))
    if rng.random() < 0.3:
        items.append("DB")
    if rng.random() < 0.85:
        items.append("AC=" + rng.choice(["1", "2", "1,1", "3", "1,2"]))
    if rng.random() < 0.85:
        items.append("MLEAF=" + rng.choice(["0.5", "1.0", "0.5,0.5", "0.5,0.0", "1.0,0.5", "0"]))
    if rng.random() < 0.7:
        n = rng.choice([1, 1, 2, 3, 3, 4, 9, 14, 15, 16])
        ru = "".join(rng.choice("ACGT") for _ in range(n))
        if rng.random() < 0.05:
            ru = ru.lower()
        items.append("RU=" + ru)
    rng.shuffle(items)
    return ";".join(items) if items else "."


def sample_column(rng):
    keys, values = [], []
    gt = rng.choice(["0/1", "1/1", "0|1", "1/2", "0/1", "1/1", "./.", "0/2"])
    keys.append("GT")
    values.append(gt)
    if rng.random() < 0.9:
        keys.append("GQ")
        values.append("." if rng.random() < 0.05 else str(rng.randint(0, 99)))
    if rng.random() < 0.9:
        keys.append("DP")
        values.append(str(rng.randint(0, 200)))
    if rng.random() < 0.9:
        keys.append("AD")
        n = rng.choice([2, 2, 3, 1])
        values.append(",".join(str(rng.randint(0, 100)) for _ in range(n)))
    if rng.random() < 0.9:
        keys.append("PL")
        n = rng.choice([3, 3, 6])
        pl = [rng.randint(0, 3000) for _ in range(n)]
        if rng.random() < 0.1:
            pl[0] = 0
        values.append(",".join(map(str, pl)))
    return ":".join(keys), ":".join(values)


HEADER_KEYS = ["MQRankSum", "FS", "MQ", "SOR", "QD", "NBQ", "ReadPosEndDist", "Entropy", "DP", "UDP", "AC", "MLEAF",
               "RU"]


def header_lines(contigs, seqs):
    # Every value is declared a String so that bcftools query prints the text
    # as written (a Float would come back through single precision).
    lines = ["##fileformat=VCFv4.2"]
    for c in contigs:
        lines.append("##contig=<ID=%s,length=%d>" % (c, len(seqs[c])))
    for k in HEADER_KEYS:
        lines.append('##INFO=<ID=%s,Number=.,Type=String,Description="%s">' % (k, k))
    lines.append('##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP">')
    lines.append('##FILTER=<ID=LowQual,Description="Low quality">')
    lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
    # Integers come back from bcftools as written.
    for k, number in (("GQ", "1"), ("DP", "1"), ("AD", "R"), ("PL", "G")):
        lines.append('##FORMAT=<ID=%s,Number=%s,Type=Integer,Description="%s">' % (k, number, k))
    return lines


def cmd_gen(seed, n, fasta, out_path, calls=None):
    rng = random.Random(seed)
    contigs, seqs = read_fasta(fasta)
    qual = lambda: "." if rng.random() < 0.04 else "%.2f" % (rng.randint(0, 20000) / 4.0)
    with open(out_path, "w") as out:
        if calls:
            with open(calls) as fh:
                for line in fh:
                    if line.startswith("##"):
                        if line.startswith("##INFO") or line.startswith("##FORMAT"):
                            continue
                        out.write(line)
                    elif line.startswith("#CHROM"):
                        out.write("\n".join(header_lines([], seqs)[1:]) + "\n")
                        cols = line.rstrip("\n").split("\t")
                        out.write("\t".join(cols[:10]) + "\n")
                    else:
                        f = line.rstrip("\n").split("\t")
                        keys, values = sample_column(rng)
                        f[5] = qual()
                        f[7] = info_items(rng)
                        out.write("\t".join(f[:8] + [keys, values]) + "\n")
            return
        out.write("\n".join(header_lines(contigs, seqs)) + "\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        total = sum(len(s) for s in seqs.values())
        per_contig = [max(1, n * len(seqs[c]) // total) for c in contigs]
        # About 11.5 bases per record fit 20,000 records on the small
        # reference; denser requests shrink every gap alike.
        scale = min(1.0, total / max(n, 1) / 11.5)
        small = max(1, int(round(10 * scale)))
        for c, count in zip(contigs, per_contig):
            seq = seqs[c]
            pos = rng.randint(1, 40)
            for _ in range(count):
                roll = rng.random()
                if roll < 0.004 * scale:
                    pos += rng.randint(999, 1002)
                elif roll < 0.005 * scale:
                    pos += rng.randint(1003, 4000)
                elif roll < 0.025:
                    pos += 0
                else:
                    pos += rng.randint(1, small) if rng.random() < 1 - 0.1 * scale else rng.randint(11, 30)
                if pos + 20 > len(seq):
                    break
                base = seq[pos - 1]
                if base not in BASES:
                    continue
                if rng.random() < 0.6:
                    ref = base
                    others = [b for b in BASES if b != base]
                    alt = rng.choice(others) if rng.random() < 0.85 else ",".join(rng.sample(others, rng.choice([2, 3])))
                else:
                    length = rng.randint(1, 6)
                    ref = seq[pos - 1:pos - 1 + length]
                    if length == 1 or rng.random() < 0.5:
                        alt = ref[0] + "".join(rng.choice(BASES) for _ in range(rng.randint(1, 5)))
                    else:
                        alt = ref[0]
                    if rng.random() < 0.1:
                        alt += "," + ref[0] + "T"
                filt = rng.choice(["PASS", "PASS", ".", "LowQual"])
                keys, values = sample_column(rng)
                out.write("\t".join([c, str(pos), ".", ref, alt, qual(), filt, info_items(rng), keys, values]) + "\n")


def main(argv):
    if len(argv) >= 5 and argv[1] == "gen":
        cmd_gen(int(argv[2]), int(argv[3]), argv[4], argv[5], argv[6] if len(argv) > 6 else None)
    elif len(argv) == 3 and argv[1] == "rows":
        cmd_rows(argv[2])
    elif len(argv) == 5 and argv[1] == "verdicts":
        cmd_verdicts(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
