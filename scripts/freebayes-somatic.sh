#!/usr/bin/env bash
# A somatic baseline from a Debian peer: freebayes calls both samples with
# --pooled-continuous (every allele passing its input filters, whatever the
# genotype), and the records kept are those whose alternate allele has no
# observation in NORMAL and at least three in TUMOR.
#
#   scripts/freebayes-somatic.sh [-j JOBS] ref.fa tumor.bam normal.bam out.vcf.gz
#
# Multi-allelic records are split first, so each alternate allele is kept or
# dropped on its own counts; multi-base substitutions of equal length are
# written as one SNV per changed base, so that they match SNV truth sites.
# -j JOBS runs freebayes on 1 Mb pieces of the reference, JOBS at a time
# (freebayes itself uses one core); the default is one run over the genome.
# Samples are found by the read groups' SM names TUMOR and NORMAL (override
# with TUMOR_SAMPLE / NORMAL_SAMPLE).
set -euo pipefail

jobs=1
if [ "${1:-}" = "-j" ]; then jobs=$2; shift 2; fi
if [ $# -ne 4 ]; then
  echo "usage: $0 [-j JOBS] ref.fa tumor.bam normal.bam out.vcf.gz" >&2
  exit 2
fi
ref=$1 tumor=$2 normal=$3 out=$4
tumor_sample=${TUMOR_SAMPLE:-TUMOR}
normal_sample=${NORMAL_SAMPLE:-NORMAL}
case "$jobs" in ''|*[!0-9]*|0) echo "$0: -j wants a positive number, got '$jobs'" >&2; exit 2 ;; esac
for f in "$ref" "$tumor" "$normal"; do
  [ -r "$f" ] || { echo "$0: cannot read $f" >&2; exit 1; }
done
[ -r "$ref.fai" ] || samtools faidx "$ref"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$jobs" -eq 1 ]; then
  freebayes -f "$ref" --pooled-continuous "$tumor" "$normal" >"$work/raw.vcf"
else
  # Pieces in BED coordinates (0-based, end excluded), as freebayes -r takes them.
  awk -v OFS='\t' '{ for (s = 0; s < $2; s += 1000000) { e = s + 1000000; if (e > $2) e = $2; print $1 ":" s "-" e } }' \
    "$ref.fai" >"$work/regions"
  n=0
  while read -r region; do
    n=$((n + 1))
    printf '%s\t%s\n' "$n" "$region"
  done <"$work/regions" >"$work/pieces"
  export ref tumor normal work
  # shellcheck disable=SC2016
  xargs -P "$jobs" -L 1 sh -c 'freebayes -f "$ref" --pooled-continuous -r "$1" "$tumor" "$normal" >"$work/piece.$0.vcf"' \
    <"$work/pieces"
  files=()
  while read -r i _; do files+=("$work/piece.$i.vcf"); done <"$work/pieces"
  # One header, then the pieces' records in reference order.
  { grep '^#' "${files[0]}"; for f in "${files[@]}"; do grep -v '^#' "$f" || true; done; } >"$work/raw.vcf"
fi

bcftools norm -m -any -f "$ref" "$work/raw.vcf" 2>/dev/null |
  python3 -c '
import sys
tumor, normal = sys.argv[1], sys.argv[2]
cols = None

def count(v):
    # A sample without reads at the site has no observation: ".".
    return 0 if v in (".", "") else int(v)

for line in sys.stdin:
    if line.startswith("##"):
        sys.stdout.write(line)
        continue
    f = line.rstrip("\n").split("\t")
    if line.startswith("#"):
        names = f[9:]
        for s in (tumor, normal):
            if s not in names:
                sys.exit("freebayes-somatic: no sample %s in the freebayes output (samples: %s)" % (s, ", ".join(names)))
        cols = (9 + names.index(tumor), 9 + names.index(normal))
        sys.stdout.write(line)
        continue
    fmt = f[8].split(":")
    if "AO" not in fmt:
        continue
    ao = fmt.index("AO")
    def alt_obs(col):
        vals = f[col].split(":")
        return count(vals[ao]) if ao < len(vals) else 0
    if alt_obs(cols[1]) != 0 or alt_obs(cols[0]) < 3:
        continue
    ref, alt = f[3], f[4]
    if len(ref) == len(alt) > 1:
        pos = int(f[1])
        for i, (r, a) in enumerate(zip(ref, alt)):
            if r != a:
                g = list(f)
                g[1], g[3], g[4] = str(pos + i), r, a
                sys.stdout.write("\t".join(g) + "\n")
    else:
        sys.stdout.write(line)
' "$tumor_sample" "$normal_sample" >"$work/kept.vcf"

bcftools sort -T "$work" "$work/kept.vcf" 2>/dev/null | bcftools norm -d exact -Oz -o "$out" 2>/dev/null
tabix -f -p vcf "$out"
