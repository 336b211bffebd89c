#!/bin/bash
# How many truth variants the Haplotyper's assembly puts on its haplotypes:
# runs the Haplotyper with every region traced at level 4 and collects the
# events of the trimmed haplotypes (the ones calling sees), then reports,
# for the truth SNPs and indels inside confident.bed,
#   - the fraction carried as an event by some trimmed haplotype;
#   - the same among those "bcftools mpileup -q 20 | bcftools call -mv"
#     also finds (REF and ALT equal after normalisation), and those it
#     finds but no haplotype carries.
# An event matches a truth record when contig, position, REF length and ALT
# are the same (both sides left-aligned).
#
# Usage: bench/haplotyper_carried_truth.sh [DATA_DIR] [DRIVER] [-- ALGO_OPTIONS...]
#   DATA_DIR holds ref.fa, sample.bam, truth.vcf.gz and confident.bed (the
#   shipped data/ or a benchmark set of bench/inputs.sh); the default options
#   are "--assemble_mode 1".
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."
data=${1:-data}
driver=${2:-build/driver}
shift $(($# < 2 ? $# : 2))
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--assemble_mode 1)
for tool in bcftools python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The whole trace runs to gigabytes on the large set: keep only the region
# lines and the haplotype lines the parse below reads.
set +o pipefail
dbgloc='*#4' "$driver" -t "$(at_most 8)" -r "$data/ref.fa" -i "$data/sample.bam" --algo Haplotyper "${options[@]}" \
  "$work/out.vcf.gz" 2>&1 >/dev/null | grep -E '^(@|after trimm :|[0-9]+ : )' > "$work/trace"
set -o pipefail
[ -s "$work/out.vcf.gz" ] || { echo "traced run failed" >&2; exit 1; }
bcftools view -H -R "$data/confident.bed" "$data/truth.vcf.gz" 2>/dev/null | cut -f1,2,4,5 > "$work/truth.txt"
bcftools mpileup -q 20 -f "$data/ref.fa" "$data/sample.bam" 2>/dev/null | bcftools call -mv 2>/dev/null |
  bcftools norm -f "$data/ref.fa" -m -any 2>/dev/null | grep -v '^#' | cut -f1,2,4,5 > "$work/peer.txt"

python3 - "$work/trace" "$work/truth.txt" "$work/peer.txt" <<'PY'
import re, sys
events = set()
trimmed = False
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("after trimm :"):
        trimmed = True
    elif line.startswith("@"):
        trimmed = False
    elif trimmed and re.match(r"^[0-9]+ : ", line):
        m = re.search(r"events=EventMap\{([^}]*)\}", line)
        for e in (m.group(1).split(",") if m else []):
            if not e:
                continue
            where, alt = e.rsplit("/", 1)
            contig, span = where.rsplit(":", 1)
            b, end = (int(x) for x in span.split("-"))
            events.add((contig, b + 1, end - b, alt))
peer = set()
for line in open(sys.argv[3]):
    c, p, r, a = line.split()
    peer.add((c, int(p), r, a))
rows = {"SNP": [0, 0, 0, 0], "indel": [0, 0, 0, 0]}
missed = []
for line in open(sys.argv[2]):
    c, p, r, alts = line.split()
    for a in alts.split(","):
        kind = "SNP" if len(r) == 1 and len(a) == 1 else "indel"
        carried = (c, int(p), len(r), a) in events
        row = rows[kind]
        row[0] += 1
        row[1] += carried
        if (c, int(p), r, a) in peer:
            row[2] += 1
            row[3] += carried
            if not carried:
                missed.append("%s:%s %s>%s" % (c, p, r, a))
for kind, (n, k, pn, pk) in rows.items():
    print("%-5s carried %5d / %5d = %.4f   of those bcftools finds %5d / %5d = %.4f" %
          (kind, k, n, k / max(n, 1), pk, pn, pk / max(pn, 1)))
if missed:
    print("not carried, found by bcftools:", " ".join(missed))
PY
