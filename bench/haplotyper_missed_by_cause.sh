#!/bin/bash
# Why the Haplotyper misses the truth variants it misses: runs it once as
# given and once with call_conf and emit_conf at 0, finds the truth SNPs and
# indels inside confident.bed the first run misses, runs it a third time with
# the regions over them traced at level 4 (the events of the trimmed
# haplotypes), and gives every missed variant
# (CHROM, POS, REF and ALT after "bcftools norm -a -m -any", as
# score-vcf.py matches them) the first cause that holds:
#   low MQ only   no read of mapping quality >= 20 shows the allele
#   one MQ read   exactly one read of mapping quality >= 20 shows it
#   no region     no active region covers the position
#   not assembled an active region covers it but no trimmed haplotype
#                 carries the allele
#   low quality   a haplotype carries it and the run at confidence 0 calls
#                 it, below call_conf / emit_conf
#   filtered      the normal run has the allele with a FILTER other than PASS
#   genotyped wrong  a haplotype carries it but no genotype holds the allele
#                 (called reference, or another allele at the site)
# Reads showing an allele are counted with "samtools mpileup -B -Q 0 -q 20"
# at the position (a SNP's base, an indel's "+n"/"-n" string).
# Prints the count per cause and kind, then one line per missed variant.
#
# Usage: bench/haplotyper_missed_by_cause.sh [DATA_DIR] [DRIVER] [THREADS] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa, sample.bam, truth.vcf.gz and confident.bed (data/
#   or a benchmark set of bench/inputs.sh).
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
threads=${3:-$JOBS}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
options=("$@")
for tool in bcftools samtools python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper "${options[@]}" \
  "$work/out.vcf.gz" >/dev/null 2>"$work/out.err" || { cat "$work/out.err" >&2; exit 1; }
"$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper "${options[@]}" \
  --call_conf 0 --emit_conf 0 "$work/low.vcf.gz" >/dev/null 2>"$work/low.err" || { cat "$work/low.err" >&2; exit 1; }

norm() {  # VCF -> CHROM POS REF ALT FILTER GT, one ALT a line, inside confident.bed
  bcftools norm -f "$data/ref.fa" -a --atom-overlaps . -m -any -c w "$1" 2>/dev/null |
    bcftools view -H -T "$data/confident.bed" 2>/dev/null |
    awk -F'\t' '{ split($10, s, ":"); print $1 "\t" $2 "\t" $4 "\t" $5 "\t" $7 "\t" s[1] }'
}
norm "$data/truth.vcf.gz" > "$work/truth.txt"
norm "$work/out.vcf.gz" > "$work/out.txt"
norm "$work/low.vcf.gz" > "$work/low.txt"

# Trace only the regions over the missed variants, keeping the region lines
# and the trimmed haplotypes of the (large) trace.
awk -F'\t' 'NR == FNR { ok[$1 FS $2 FS $3 FS $4] = ($5 == "PASS" || $5 == ".") && $6 ~ /[1-9]/; next }
  !ok[$1 FS $2 FS $3 FS $4] { printf "%s%s:%d-%d", n++ ? "," : "", $1, $2, $2 + length($3) - 1 }' \
  "$work/out.txt" "$work/truth.txt" > "$work/missed.loc"
if [ -s "$work/missed.loc" ]; then
  set +o pipefail
  dbgloc="$(cat "$work/missed.loc")#4" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Haplotyper "${options[@]}" "$work/traced.vcf.gz" 2>&1 >/dev/null |
    grep -E '^(@|after trimm :|[0-9]+ : )' > "$work/trace"
  set -o pipefail
  [ -s "$work/traced.vcf.gz" ] || { echo "traced run failed" >&2; exit 1; }
else
  : > "$work/trace"
fi

python3 - "$work" "$data" <<'PY'
import bisect, collections, re, subprocess, sys
work, data = sys.argv[1], sys.argv[2]

def records(name):
    out = {}
    for line in open("%s/%s" % (work, name)):
        c, p, r, a, f, gt = line.rstrip("\n").split("\t")
        out[(c, int(p), r, a)] = (f, gt)
    return out

def has_alt(gt):
    return any(x not in ("0", ".") for x in re.split(r"[/|]", gt))

truth, ours, low = records("truth.txt"), records("out.txt"), records("low.txt")
events, regions = set(), collections.defaultdict(list)
trimmed = False
for line in open(work + "/trace", errors="replace"):
    if line.startswith("@"):
        trimmed = False
        active = line[1:].split()[0]
        contig, span = active.rsplit(":", 1)
        b, e = (int(x) for x in span.split("-"))
        regions[contig].append((b, e))
    elif line.startswith("after trimm :"):
        trimmed = True
    elif trimmed:
        m = re.search(r"events=EventMap\{([^}]*)\}", line)
        for ev in (m.group(1).split(",") if m else []):
            if ev:
                where, alt = ev.rsplit("/", 1)
                contig, span = where.rsplit(":", 1)
                b, e = (int(x) for x in span.split("-"))
                events.add((contig, b + 1, e - b, alt))
for v in regions.values():
    v.sort()

def covered(c, p):  # p is 1-based; regions are 0-based half-open
    v = regions.get(c, [])
    i = bisect.bisect_right(v, (p - 1, 1 << 40))
    return any(b <= p - 1 < e for b, e in v[max(0, i - 50):i])

def alt_reads(c, p, r, a):
    pile = subprocess.run(["samtools", "mpileup", "-B", "-Q", "0", "-q", "20", "-r", "%s:%d-%d" % (c, p, p),
                           "-f", data + "/ref.fa", data + "/sample.bam"],
                          capture_output=True, text=True).stdout.split("\t")
    if len(pile) < 5:
        return 0
    s, i, plain, indels = re.sub(r"\^.", "", pile[4]).upper(), 0, [], []
    while i < len(s):
        if s[i] in "+-":
            m = re.match(r"[0-9]+", s[i + 1:])
            n = int(m.group(0))
            indels.append(s[i] + s[i + 1 + len(m.group(0)):i + 1 + len(m.group(0)) + n])
            i += 1 + len(m.group(0)) + n
        else:
            plain.append(s[i])
            i += 1
    if len(r) == 1 and len(a) == 1:
        return plain.count(a)
    want = "+" + a[len(r):] if len(a) > len(r) else "-" + r[len(a):]
    return indels.count(want.upper())

causes = collections.Counter()
lines = []
for key, (f, gt) in sorted(truth.items()):
    if key in ours and ours[key][0] in ("PASS", ".") and has_alt(ours[key][1]):
        continue
    c, p, r, a = key
    kind = "SNP" if len(r) == 1 and len(a) == 1 else "indel"
    n = alt_reads(c, p, r, a)
    if n == 0:
        cause = "low MQ only"
    elif n == 1:
        cause = "one MQ read"
    elif not covered(c, p):
        cause = "no region"
    elif (c, p, len(r), a) not in events:
        cause = "not assembled"
    elif key in ours and ours[key][0] not in ("PASS", ".") and has_alt(ours[key][1]):
        cause = "filtered"
    elif key in low and has_alt(low[key][1]):
        cause = "low quality"
    else:
        cause = "genotyped wrong"
    causes[(cause, kind)] += 1
    lines.append("%s:%d %s>%s %s (truth %s, %d reads at MQ >= 20)" % (c, p, r, a, cause, gt, n))
for kind in ("SNP", "indel"):
    total = sum(v for (c, k), v in causes.items() if k == kind)
    parts = ", ".join("%s %d" % (c, v) for (c, k), v in sorted(causes.items()) if k == kind)
    print("%-5s missed %d: %s" % (kind, total, parts))
print("\n".join(lines))
PY
