# Compares called segments with the truth of the simulated capture data.
#
#   cnv_evaluate.py TN_TSV TRUTH SEGMENTS [--cnvkit]
#
# TN_TSV: the tangent table of a calling run; its targets (in order) are the
# units of every measure. SEGMENTS: a segment file of the driver, or with
# --cnvkit a .cns file of cnvkit (0-based starts, a log2 column, and a cn
# column once called: cn above 2 is a gain, below 2 a loss).
#
# Prints, per event, how many of its targets carry the right call, and each
# overlapping segment: its first and last target relative to the event's,
# its call and its log2 mean beside the expected one; then the share of
# neutral calls on the targets outside events. Exits 1 when a gain or loss
# is not called with its sign on most of its targets, or the copy-neutral
# event is not neutral on most of its targets.
import math
import sys


def read_targets(tn_tsv):
    targets = []
    for line in open(tn_tsv):
        if line.startswith("#") or line.startswith("contig"):
            continue
        f = line.split("\t")
        targets.append((f[0], int(f[1]) - 1, int(f[2])))
    return targets


def read_driver_segments(path):
    """(contig, 0-based start, end, log2 mean, call '+', '-' or '0')."""
    segs = []
    for line in open(path):
        if line.startswith("Sample"):
            continue
        _, c, b, e, _, mean, call = line.rstrip("\n").split("\t")
        segs.append((c, int(b) - 1, int(e), math.log2(float(mean)), call))
    return segs


def read_cnvkit_segments(path):
    segs = []
    header = None
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if header is None:
            header = f
            continue
        row = dict(zip(header, f))
        call = "0"
        if "cn" in row and row["cn"] != "":
            cn = int(float(row["cn"]))
            call = "+" if cn > 2 else "-" if cn < 2 else "0"
        segs.append((row["chromosome"], int(row["start"]), int(row["end"]), float(row["log2"]), call))
    return segs


def evaluate(targets, segs, truth, out=print):
    """Prints the measures; returns (hard conditions met, neutral share outside events)."""
    def seg_index(t):
        for k, s in enumerate(segs):
            if s[0] == t[0] and s[1] < t[2] and t[1] < s[2]:
                return k
        return None

    of_target = [seg_index(t) for t in targets]
    ok = True
    inside = set()
    for line in list(open(truth))[1:]:
        c, b, e, h1, h2, log2 = line.split("\t")[:6]
        b, e, cn, log2 = int(b), int(e), int(h1) + int(h2), float(log2)
        idx = [i for i, t in enumerate(targets) if t[0] == c and t[2] > b and t[1] < e]
        inside.update(idx)
        want = "+" if cn > 2 else "-" if cn < 2 else "0"
        right = sum(1 for i in idx if of_target[i] is not None and segs[of_target[i]][4] == want)
        out(f"event {c}:{b}-{e} copies {h1}+{h2}, {len(idx)} targets, expected log2 {log2:.3f}: "
            f"{right} of {len(idx)} targets called '{want}'")
        if not idx:
            ok = False
            continue
        for k in sorted({of_target[i] for i in idx if of_target[i] is not None}):
            s = segs[k]
            mine = [i for i, j in enumerate(of_target) if j == k]
            out(f"  segment {s[0]}:{s[1]}-{s[2]}: targets {mine[0] - idx[0]:+d} .. {mine[-1] - idx[-1]:+d} from the "
                f"event's ends, {len(mine)} targets, call '{s[4]}', log2 mean {s[3]:.3f} "
                f"(expected {log2:.3f}, {s[3] - log2:+.3f})")
        if right * 2 <= len(idx):
            ok = False
    outside = [i for i in range(len(targets)) if i not in inside]
    neutral = sum(1 for i in outside if of_target[i] is not None and segs[of_target[i]][4] == "0")
    share = 100.0 * neutral / max(1, len(outside))
    out(f"neutral calls outside events: {neutral} of {len(outside)} targets ({share:.1f}%)")
    return ok, share


def main():
    args = [a for a in sys.argv[1:] if a != "--cnvkit"]
    if len(args) != 3:
        sys.exit(__doc__ if __doc__ else "usage: cnv_evaluate.py TN_TSV TRUTH SEGMENTS [--cnvkit]")
    tn, truth, seg = args
    segs = read_cnvkit_segments(seg) if "--cnvkit" in sys.argv else read_driver_segments(seg)
    ok, _ = evaluate(read_targets(tn), segs, truth)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
