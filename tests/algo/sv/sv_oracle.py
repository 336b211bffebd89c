#!/usr/bin/env python3
"""Plain-string reference for the structural-variant sequence helpers.

Writes random cases with their expected results, one per line, for the
C++ tests to replay:  sv_oracle.py KIND SEED COUNT
Empty texts are written as "-". Every result here is computed on Python
strings, base by base, without packing.
"""

import random
import sys

COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}
CODE = {"A": 0, "C": 1, "G": 2, "T": 3}


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def enc(s):
    return s if s else "-"


def count_fwd(a, p1, b, p2, n):
    if n <= 0 or p1 < 0 or p2 < 0:
        return 0
    c = 0
    while c < n and a[p1 + c] == b[p2 + c]:
        c += 1
    return c


def count_bwd(a, p1, b, p2, n):
    n = min(n, p1 + 1, p2 + 1)
    if n <= 0:
        return 0
    c = 0
    while c < n and a[p1 - c] == b[p2 - c]:
        c += 1
    return c


def partial_match(s1, s2, shift, min_ov, x, junction, min_match):
    """(mismatch, start1, start2, overlap, fwd, bwd)"""
    len1, len2 = len(s1), len(s2)
    st1, st2 = max(shift, 0), max(-shift, 0)
    ov = min(len1 - st1, len2 - st2)
    if ov < min_ov or st1 >= len1 or st2 >= len2:
        return True, st1, st2, ov, 0, 0
    if shift + junction > 0:
        f1, f2 = shift + junction, junction
        limit = min(len2 - junction, len1 - shift - junction)
    else:
        f1, f2 = 0, -shift
        limit = min(len2 + shift, len1)
    fwd = count_fwd(s1, f1, s2, f2, limit) if (f1 < len1 and f2 < len2) else 0
    if fwd < limit:
        if fwd < min_match or junction < st2 + min_match or junction + min_match > st2 + ov:
            return True, st1, st2, ov, fwd, 0
    b1, b2, n = f1 - 1, f2 - 1, junction - st2
    if b1 >= len1:
        back = b1 - (len1 - 1)
        b1 -= back
        b2 -= back
        n = b2 - st2 + 1
    n = min(n, b1 + 1, b2 + 1)
    cnt = count_bwd(s1, b1, s2, b2, n) if (b1 >= 0 and b2 >= 0) else 0
    bwd = cnt + 1
    if fwd + bwd == ov + 1:
        return False, st1, st2, ov, max(ov + st1 - x, 0), (x - st1 if st1 <= x else 0)
    bad = (junction < st2 + min_match or junction + min_match > st2 + ov or fwd < min_match
           or bwd <= min_match or fwd + bwd < min_ov)
    return bad, st1, st2, ov, fwd, bwd


def agree(a, b, off):
    p, q = max(off, 0), max(-off, 0)
    m = min(len(b) - q, len(a) - p)
    if m < 0:
        return False
    return a[p:p + m] == b[q:q + m]


def overlap_search(v, b, n):
    for i in range(n - len(b) + 1, n):
        if agree(v, b, i):
            return n - i
    return -1


def search_near(a, s, b, n):
    la, lb = len(a), len(b)
    i = s - n
    rounds = max(min(n, la - s - 1), min(s, lb - n - 1))
    hi_pos = min(s, la - n - 1)
    lo_neg = -min(n, lb - s - 1)

    def allowed(o):
        return (0 <= o < hi_pos) or (lo_neg < o < 0)
    for j in range(rounds):
        for o in ([i] if j == 0 else [i + j, i - j]):
            if allowed(o) and agree(a, b, o):
                return o
    return None


def merge(a, b, ca, cb):
    o = search_near(a, ca, b, cb)
    if o is None:
        return None
    begin = min(0, o)
    end = max(len(a), o + len(b))
    m = ["N"] * (end - begin)
    for i, c in enumerate(b):
        m[o - begin + i] = c
    for i, c in enumerate(a):
        m[-begin + i] = c
    m = "".join(m)
    at_a = max(0, min(ca - begin, len(m)))
    at_b = max(0, min(o + cb - begin, len(m)))
    return m[:at_a], m[at_a:], m[:at_b], m[at_b:]


def packed_text(side, alt, ref):
    return alt + ref if side == "L" else rc(alt) + rc(ref)


def kmer_value(s):
    return sum(CODE[c] << (2 * i) for i, c in enumerate(s))


def junction_pos(side, pos):
    return pos - 1 if side == "R" else pos


def junction_strings(length, rct, start, b, total, rev_a, rev_b):
    m = start + total - b
    if length <= 0 or m <= 0 or b < 0:
        return "", ""
    t = rct[b:b + min(length, m)]
    return (rc(t) if rev_a else t), (rc(t) if rev_b else t)


def kmer_match(P, Q, same_contig, dmin, dmax, M, m0, k):
    """P, Q: dicts side, alt, ref, pos (+ koff for Q). None or the result."""
    if same_contig and not (dmin < abs(Q["pos"] - P["pos"]) <= dmax):
        return None
    ptext = packed_text(P["side"], P["alt"], P["ref"])
    qtext = packed_text(Q["side"], Q["alt"], Q["ref"])
    rct = rc(ptext)
    L, lq, kq = len(rct), len(qtext), Q["koff"]
    least = max(M, len(Q["alt"]))
    if lq < least:
        return None
    seed = qtext[kq:kq + k]
    offsets = [o for o in range(L - k, -1, -1) if rct[o:o + k] == seed]
    if not offsets:
        return None
    h, rp = k // 2, len(P["ref"])
    for o in offsets:
        J = h + o - rp
        limit = min(L, lq + o - kq)
        r, qp = o + k, kq + k
        while r < limit and rct[r] == qtext[qp]:
            r += 1
            qp += 1
        f = r - (h + o)
        if f < m0:
            continue
        e = 0
        while e < min(kq, o) and rct[o - 1 - e] == qtext[kq - 1 - e]:
            e += 1
        g = h + e
        if g < m0 or f + g < least:
            continue
        start = o - e
        p = junction_pos(P["side"], P["pos"])
        ok = False
        if J >= 0:
            ok = True
        elif P["side"] == "L":
            p -= J
            ok = True
        elif p + J > 0:
            p += J
            ok = True
        else:
            J2 = J + f - m0
            if J2 >= 0 or p + J2 > 0:
                g += f - m0
                f = m0
                p += J2
                J = J2
                ok = True
        if not ok:
            continue
        ja, jb = junction_strings(J, rct, start, rp, f + g, P["side"] == "L", Q["side"] == "R")
        return (p, junction_pos(Q["side"], Q["pos"]), J, g, f, ja, jb)
    return None


def shift_match(P, Q, min_overlap, min_match, r):
    if r < 0:
        return None
    ptext = packed_text(P["side"], P["alt"], P["ref"])
    qtext = packed_text(Q["side"], Q["alt"], Q["ref"])
    rct = rc(ptext)
    rp, ap, aq = len(P["ref"]), len(P["alt"]), len(Q["alt"])
    for i in list(range(0, -r - 1, -1)) + list(range(1, r + 1)):
        bad, st1, st2, ov, fwd, bwd = partial_match(rct, qtext, rp - aq + i, max(min_overlap, ap, aq), rp, aq,
                                                    min_match)
        if bad:
            continue
        pa = junction_pos(P["side"], P["pos"])
        if i < 0:
            if P["side"] == "R":
                pa += i
                if pa <= 0:
                    continue
            else:
                pa -= i
        ja, jb = junction_strings(i, rct, st1, rp, ov, P["side"] == "L", Q["side"] == "R")
        return (pa, junction_pos(Q["side"], Q["pos"]), i, fwd, bwd, ja, jb)
    return None


def gate(P, Q, same_contig, dmin, dmax, min_len, kmers, k):
    if same_contig and not (dmin < abs(Q["pos"] - P["pos"]) <= dmax):
        return None
    qtext = packed_text(Q["side"], Q["alt"], Q["ref"])
    lq = len(qtext)
    if lq < min_len:
        return None
    mine = {kmer_value(qtext[Q["koff"]:Q["koff"] + k]), kmer_value(qtext[-k:]), kmer_value(qtext[:k])}
    shared = bool(mine & kmers)
    a = len(P["ref"]) - len(Q["alt"])
    if not shared and a < 0 and -a + k <= lq:
        shared = kmer_value(qtext[-a:-a + k]) in kmers
    s = len(P["ref"]) + len(P["alt"]) - a + 1
    if not shared and k <= s < lq:
        shared = kmer_value(qtext[s - k:s]) in kmers
    if not shared:
        return None
    return shift_match(P, Q, min_len, 10, 60)


def rec(rng, n_alt, n_ref, side=None, pos=None):
    return {"side": side or rng.choice("LR"), "alt": rand_seq(rng, n_alt), "ref": rand_seq(rng, n_ref),
            "pos": pos if pos is not None else rng.randint(1, 5000)}


def planted_pair(rng, k):
    """P and a Q whose packed text shares a stretch with revcomp(P's)."""
    P = rec(rng, rng.randint(5, 60), rng.randint(k + 5, 120))
    rct = rc(packed_text(P["side"], P["alt"], P["ref"]))
    a = rng.randint(0, len(rct) - k - 1)
    b = rng.randint(a + k, len(rct))
    core = rct[a:b]
    if rng.random() < 0.3:  # a point difference inside the shared stretch
        i = rng.randrange(len(core))
        core = core[:i] + rng.choice("ACGT") + core[i + 1:]
    left, right = rand_seq(rng, rng.randint(0, 40)), rand_seq(rng, rng.randint(0, 40))
    qtext = left + core + right
    cut = rng.randint(0, len(qtext))
    side = rng.choice("LR")
    # Choose alt/ref so that packed_text(side, alt, ref) == qtext.
    if side == "L":
        alt, ref = qtext[:cut], qtext[cut:]
    else:
        alt, ref = rc(qtext[:cut]), rc(qtext[cut:])
    Q = {"side": side, "alt": alt, "ref": ref, "pos": rng.randint(1, 5000),
         "koff": len(left) + rng.randint(0, max(0, len(core) - k))}
    Q["koff"] = min(Q["koff"], len(qtext) - k)
    return P, Q


def planted_shift(rng):
    """P and a Q lined up with revcomp(P's) near the junction shift."""
    P = rec(rng, rng.randint(0, 50), rng.randint(20, 120), pos=rng.randint(1, 200))
    rct = rc(packed_text(P["side"], P["alt"], P["ref"]))
    aq = rng.randint(0, 50)
    s = len(P["ref"]) - aq + rng.randint(-12, 12)
    span = rng.randint(20, 200)
    qtext = (rand_seq(rng, -s) if s < 0 else "") + rct[max(s, 0):max(s, 0) + span]
    if rng.random() < 0.5:
        qtext += rand_seq(rng, rng.randint(0, 30))
    if rng.random() < 0.3 and qtext:
        i = rng.randrange(len(qtext))
        qtext = qtext[:i] + rng.choice("ACGT") + qtext[i + 1:]
    aq = min(aq, len(qtext))
    side = rng.choice("LR")
    if side == "L":
        alt, ref = qtext[:aq], qtext[aq:]
    else:
        alt, ref = rc(qtext[:aq]), rc(qtext[aq:])
    Q = {"side": side, "alt": alt, "ref": ref, "pos": rng.randint(1, 5000), "koff": 0}
    return P, Q


def fmt_rec(R):
    out = "%s %s %s %d" % (R["side"], enc(R["alt"]), enc(R["ref"]), R["pos"])
    if "koff" in R:
        out += " %d" % R["koff"]
    return out


def fmt_hit(h):
    if h is None:
        return "none"
    return "%d %d %d %d %d %s %s" % (h[0], h[1], h[2], h[3], h[4], enc(h[5]), enc(h[6]))


RAMPS = [(6, 40, 11 / 34), (20, 40, 0.1), (10, 20, 1.4), (0, 2, -15), (0, 10, 3.2), (-600, 0, 1 / 60),
         (-1000, -500, 0.02), (5, 10, 0.2), (0, 20, -1.5), (20, 50, 1 / 3)]


def ramp(i, x):
    lo, hi, w = RAMPS[i]
    if x <= lo:
        return 0.0
    if x >= hi:
        return w * (hi - lo)
    return w * (x - lo)


def candidate_score(flag, x):
    s = sum(ramp(i, x[i]) for i in (0, 1, 2, 3, 4, 7)) + ramp(5, -x[5]) + ramp(6, -x[6])
    s += ramp(8, x[8]) / (1 if flag else 10)
    return max(s, 0.0)


def pair_score(P, Q, R, a, b, c, d, e, signed):
    s = ramp(0, a) + ramp(1, b) + ramp(9, c) + ramp(3, float(P[0])) + ramp(3, float(P[1]))
    sides = []
    for i in range(2):
        neg = -R[i] if signed else (-R[i]) % (1 << 64)
        sides.append(max(ramp(5, float(neg)), ramp(4, float(Q[i] // 10))))
    return max(s + min(sides) + ramp(7, d) + ramp(8, e) / 10, 0.0)


def main():
    kind, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for _ in range(count):
        if kind == "counts":
            off = rng.randint(0, 31)
            n1 = rng.randint(1, 300)
            s1 = rand_seq(rng, n1)
            p1 = rng.randint(0, n1 - 1)
            same = rng.randint(0, 300)
            s2 = s1[p1:p1 + same] + rand_seq(rng, rng.randint(1, 300))
            if rng.random() < 0.5:
                s2 = rand_seq(rng, rng.randint(0, 40)) + s2
            p2 = rng.randint(0, len(s2) - 1)
            nf = rng.randint(-2, min(n1 - p1, len(s2) - p2))
            nb = rng.randint(-2, min(p1, p2) + 1)
            print("counts %d %s %d %s %d %d %d %d %d" % (off, s1, p1, s2, p2, nf, nb,
                                                        count_fwd(s1, p1, s2, p2, nf), count_bwd(s1, p1, s2, p2, nb)))
        elif kind == "partial":
            off = rng.randint(0, 31)
            s1 = rand_seq(rng, rng.randint(1, 300))
            shift = rng.randint(-len(s1) // 2, len(s1))
            if shift >= 0:
                s2 = s1[shift:shift + rng.randint(0, 300)]
            else:
                s2 = rand_seq(rng, -shift) + s1[:rng.randint(0, 300)]
            s2 = s2 + rand_seq(rng, rng.randint(0, 30))
            if len(s2) == 0:
                s2 = rand_seq(rng, 5)
            s2 = list(s2)
            if rng.random() < 0.5:
                s2[rng.randrange(len(s2))] = rng.choice("ACGT")
            s2 = "".join(s2)
            shift += rng.randint(-2, 2)
            min_ov = rng.randint(1, 60)
            x = rng.randint(0, len(s1))
            junction = rng.randint(0, len(s2))
            mm = rng.randint(1, 20)
            r = partial_match(s1, s2, shift, min_ov, x, junction, mm)
            print("partial %d %s %s %d %d %d %d %d %d %d %d %d %d %d" % (
                off, s1, s2, shift, min_ov, x, junction, mm, int(r[0]), r[1], r[2], r[3], r[4], r[5]))
        elif kind == "text":
            a = rand_seq(rng, rng.randint(1, 80))
            cut = rng.randint(0, len(a))
            o = rng.randint(-20, len(a))
            if o >= 0:
                b = a[o:o + rng.randint(1, 60)] + rand_seq(rng, rng.randint(0, 20))
            else:
                b = rand_seq(rng, -o) + a[:rng.randint(0, 60)]
            if not b:
                b = rand_seq(rng, 3)
            if rng.random() < 0.3:
                b = rand_seq(rng, len(b))
            cb = rng.randint(0, len(b))
            off = rng.randint(-len(b) - 2, len(a) + 2)
            n = rng.randint(0, len(a) + 2)
            mg = merge(a, b, cut, cb)
            mtext = "none" if mg is None else " ".join(enc(t) for t in mg)
            near = search_near(a, cut, b, cb) is not None
            print("text %s %d %s %d %d %d %d %d %d %s" % (a, cut, b, cb, off, int(agree(a, b, off)), n,
                                                          overlap_search(a, b, n), int(near), mtext))
        elif kind == "kmer":
            k = rng.choice([8, 12, 16, 20])
            P, Q = planted_pair(rng, k)
            same = rng.random() < 0.5
            M, m0 = rng.randint(10, 60), 10
            dmin, dmax = rng.randint(0, 100), rng.randint(100, 5000)
            print("kmer %d %d %d %d %d %d %s %s %s" % (
                k, int(same), dmin, dmax, M, m0, fmt_rec(P), fmt_rec(Q),
                fmt_hit(kmer_match(P, Q, same, dmin, dmax, M, m0, k))))
        elif kind == "shift":
            k = rng.choice([8, 12, 16])
            P, Q = planted_shift(rng)
            if len(packed_text(Q["side"], Q["alt"], Q["ref"])) < k:
                continue
            qtext = packed_text(Q["side"], Q["alt"], Q["ref"])
            same = rng.random() < 0.5
            dmin, dmax = rng.randint(0, 100), rng.randint(100, 5000)
            min_len = rng.randint(10, 50)
            pool = [kmer_value(qtext[i:i + k]) for i in range(0, len(qtext) - k + 1)]
            kmers = set(rng.sample(pool, min(len(pool), rng.randint(0, 3))))
            kmers |= {rng.getrandbits(2 * k) for _ in range(3)}
            mo, mm, r = rng.randint(10, 60), rng.randint(5, 20), rng.randint(-1, 60)
            print("shift %d %d %d %d %d %s %d %d %d %d %s %s %s %s" % (
                k, int(same), dmin, dmax, min_len, ",".join(str(v) for v in sorted(kmers)), mo, mm, r, 0,
                fmt_rec(P), fmt_rec(Q), fmt_hit(shift_match(P, Q, mo, mm, r)),
                fmt_hit(gate(P, Q, same, dmin, dmax, min_len, kmers, k))))
        elif kind == "score":
            flag = rng.randint(0, 1)
            x = [rng.uniform(-50, 60), rng.uniform(0, 60), rng.uniform(0, 30), rng.uniform(-1, 4),
                 rng.uniform(-2, 15), rng.uniform(-100, 800), rng.uniform(0, 1200), rng.uniform(0, 15),
                 rng.uniform(-5, 30)]
            P = [rng.choice([0, 0, 0, 0, 1, 2, 1 << 40]) for _ in range(2)]
            Q = [rng.randint(0, 200) for _ in range(2)]
            R = [rng.choice([0, 2147483647, rng.randint(-100, 900)]) for _ in range(2)]
            a, b, c, d, e = (rng.uniform(0, 60), rng.uniform(0, 60), rng.uniform(0, 60), rng.uniform(0, 15),
                             rng.uniform(-5, 30))
            print("score %d %s %d %d %d %d %d %d %r %r %r %r %r %r %r %r" % (
                flag, " ".join(repr(v) for v in x), P[0], P[1], Q[0], Q[1], R[0], R[1], a, b, c, d, e,
                candidate_score(flag, x), pair_score(P, Q, R, a, b, c, d, e, True),
                pair_score(P, Q, R, a, b, c, d, e, False)))
        else:
            sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
