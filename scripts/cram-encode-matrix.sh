#!/usr/bin/env bash
# Writes BAM inputs as CRAM through the codec alone (cramtool encode) over
# versions, compressor sets and slice options, and checks every output
# against samtools as a black box: quickcheck, then `samtools view -T` of
# the CRAM equal to the input with the MD and NM that `samtools calmd` gives
# where a mapped read with bases lacks them (columns 1-11, tags as sets),
# and our own reader gives the same records. Versions 1.0 and 2.0
# (which samtools does not write) are checked through our reader alone.
#
#   scripts/cram-encode-matrix.sh [BUILD_DIR] [quick]
#
# Inputs: data/sample.bam, every htslib-test SAM that has its FASTA, and a
# generated file of many short contigs. "quick" keeps the small inputs and
# one option set per version.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
quick=${2:-}
tool=$PWD/$build/tests/cramtool
cmp=$PWD/tests/readdata/cram/tools/samcmp.py
# Records with their tags sorted and integer widths unified, so that equal
# records compare equal as text. Readers make MD and NM only with a
# reference, so files written without one (NOMD=1) are compared without
# them.
norm() {  # files...; V1=1: version 1 has no supplementary flag (0x800)
  awk -F'\t' -v OFS='\t' -v v1="${V1:-0}" -v nomd="${NOMD:-0}" '!/^@/ {
    if (v1 && $2 >= 2048) $2 -= 2048
    n = 0
    for (i = 12; i <= NF; ++i) {
      t = $i; ty = substr(t, 4, 1)
      if (nomd && (t ~ /^MD:/ || t ~ /^NM:/)) continue
      if (ty ~ /[cCsSiI]/) t = substr(t, 1, 3) "i" substr(t, 5)
      if (ty == "f") t = substr(t, 1, 5) sprintf("%g", substr(t, 6) + 0)
      if (ty == "B") { st = substr(t, 6, 1); if (st ~ /[cCsSiI]/) t = substr(t, 1, 5) "i" substr(t, 7) }
      tags[++n] = t
    }
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && tags[j - 1] > tags[j]; --j) { x = tags[j]; tags[j] = tags[j - 1]; tags[j - 1] = x }
    line = $1; for (i = 2; i <= 11; ++i) line = line OFS $i
    for (i = 1; i <= n; ++i) line = line OFS tags[i]
    print line
  }' "$@"
}
hts=/usr/share/htslib-test/test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
# A copy, so that a rebuild during the run does not disturb it.
cp "$tool" "$work/cramtool"
tool=$work/cramtool

inputs=()
add() { inputs+=("$1|$2"); }
if [ -z "$quick" ]; then add "$PWD/data/sample.bam" "$PWD/data/ref.fa"; fi
for sam in "$hts"/*#*.sam; do
  base=$(basename "$sam")
  fa="$hts/${base%%#*}.fa"
  [ -f "$fa" ] || continue
  bam="$work/${base//#/_}.bam"
  samtools view -b -o "$bam" "$sam" 2>/dev/null || { echo "skip unreadable $base"; continue; }
  add "$bam" "$fa"
done
# Many short contigs: reference runs far shorter than a slice.
python3 - "$work/multi.fa" "$work/multi.sam" <<'PY'
import random, sys
random.seed(7)
fa, sam = open(sys.argv[1], 'w'), open(sys.argv[2], 'w')
sam.write('@HD\tVN:1.6\tSO:coordinate\n')
seqs = []
for i in range(300):
    s = ''.join(random.choice('ACGT') for _ in range(400))
    seqs.append(s)
    fa.write('>c%d\n%s\n' % (i, s))
    sam.write('@SQ\tSN:c%d\tLN:400\n' % i)
for i, s in enumerate(seqs):
    for k in range(random.randint(1, 12)):
        pos = random.randint(0, 300)
        r = list(s[pos:pos + 60])
        r[random.randint(0, 59)] = random.choice('ACGT')
        sam.write('r%d_%d\t0\tc%d\t%d\t40\t60M\t*\t0\t0\t%s\t%s\n' % (i, k, i, pos + 1, ''.join(r), 'I' * 60))
PY
samtools sort -o "$work/multi.bam" "$work/multi.sam" 2>/dev/null
samtools faidx "$work/multi.fa"
add "$work/multi.bam" "$work/multi.fa"

versions=(2.1 3.0)
compressors=("" "bzip2=1" "lzma=1" "rans=1")
options=("" "embed_ref=1" "no_ref=1" "reads_per_slice=500 slices_per_container=3")
[ -n "$quick" ] && options=("" "reads_per_slice=500 slices_per_container=3")

check() {  # input fasta version opts...
  local in=$1 fa=$2 ver=$3; shift 3
  local out="$work/out.cram" tag="$(basename "$in") v$ver $*"
  if ! "$tool" encode "$in" "$out" "$fa" version="$ver" "$@" 2>"$work/err"; then
    echo "FAIL encode: $tag"; cat "$work/err"; fail=1; return
  fi
  "$tool" view "$out" "$fa" >"$work/ours.sam" 2>"$work/err" || { echo "FAIL our reader: $tag"; cat "$work/err"; fail=1; return; }
  local v1=0 nomd=0
  [ "$ver" = 1.0 ] && v1=1
  case " $* " in *" no_ref=1 "*) nomd=1 ;; esac
  V1=$v1 NOMD=$nomd norm "$work/ours.sam" | cmp -s - <(V1=$v1 NOMD=$nomd norm "$work/exp.sam") || { echo "FAIL ours: $tag"; python3 "$cmp" "$work/exp.sam" "$work/ours.sam"; fail=1; return; }
  case $ver in 1.0|2.0) return ;; esac
  samtools quickcheck "$out" || { echo "FAIL quickcheck: $tag"; fail=1; return; }
  samtools view -T "$fa" "$out" >"$work/theirs.sam" 2>"$work/err" || { echo "FAIL samtools view: $tag"; cat "$work/err"; fail=1; return; }
  NOMD=$nomd norm "$work/theirs.sam" | cmp -s - <(NOMD=$nomd norm "$work/exp.sam") || { echo "FAIL samtools: $tag"; python3 "$cmp" "$work/exp.sam" "$work/theirs.sam"; fail=1; return; }
}

for entry in "${inputs[@]}"; do
  in=${entry%%|*}; fa=${entry##*|}
  samtools view "$in" >"$work/in.sam"
  samtools calmd "$in" "$fa" 2>/dev/null | samtools view - >"$work/calmd.sam" ||
    { echo "skip $(basename "$in"): samtools calmd cannot read it"; continue; }
  # The input's own tags are kept; readers add the MD or NM a mapped read
  # with bases lacks.
  python3 - "$work/in.sam" "$work/calmd.sam" >"$work/exp.sam" <<'PY'
import sys
for own, made in zip(open(sys.argv[1]), open(sys.argv[2])):
    f, m = own.rstrip('\n').split('\t'), made.rstrip('\n').split('\t')
    if not int(f[1]) & 4 and f[9] != '*':
        for name in ('MD:', 'NM:'):
            if not any(t.startswith(name) for t in f[11:]):
                f += [t for t in m[11:] if t.startswith(name)]
    print('\t'.join(f))
PY
  for ver in "${versions[@]}"; do
    for comp in "${compressors[@]}"; do
      for opt in "${options[@]}"; do
        # shellcheck disable=SC2086
        check "$in" "$fa" "$ver" $comp $opt
      done
    done
  done
  for ver in 1.0 2.0; do check "$in" "$fa" "$ver"; done
done
[ $fail = 0 ] && echo "cram-encode-matrix: passed (${#inputs[@]} inputs)"
exit $fail
