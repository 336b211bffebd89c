#!/bin/bash
# CRAM writing and reading against samtools, at 1, 4 and 8 threads (at most
# JOBS, bench/jobs.sh).
#
#   encode  driver -t T -r REF -i BAM --algo ReadWriter --cram_write_options version=3.0 o.cram
#           vs samtools view -@T -C -T REF -O cram,version=3.0 -o s.cram BAM
#   decode  driver -t T -r REF -i IN.cram --algo ReadWriter o.bam
#           vs samtools view -@T -b -T REF -o s.bam IN.cram   (IN.cram: samtools' CRAM 3.0 of BAM)
#
# (samtools -@0 is paired with -t 1.) Each pair runs RUNS times in turn,
# ours then samtools', so that both see the same load; the table gives the
# medians of wall seconds, CPU seconds (user + system) and peak memory of
# each side, and the median of the per-pair wall and CPU ratios (ours /
# samtools: below 1 we are faster). Then our encode at the last thread count
# against the first (paired the same way), the output sizes of our default (2.1), our
# version=3.0 and samtools' 3.0, and the checks:
#   - samtools reads our CRAM as the input's records (tags in any order);
#   - our decode of samtools' CRAM equals samtools view of it, tags in order;
#   - our CRAM has the same bytes after the header at every thread count.
#
# Usage: bench/cram_vs_samtools.sh [DRIVER] [BAM REF]
# BAM REF: an indexed, coordinate-sorted BAM and its reference (with .fai),
# e.g. the human benchmark set of bench/inputs.sh; default: data/sample.bam and
# data/ref.fa. RUNS (default 5) and THREADS (default "1 4 8") override.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=$(realpath "${1:-build/driver}")
bam=$(realpath "${2:-data/sample.bam}")
ref=$(realpath "${3:-data/ref.fa}")
runs=${RUNS:-5}
threads=${THREADS:-$(at_most_list 1 4 8)}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# "wall cpu peakMiB" of one run; a failed run ends the script.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o time.log "$@" >/dev/null 2>err.log || { cat err.log >&2; exit 1; }
  awk '{printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' time.log
}

# Paired runs of two commands (given as two strings); prints the medians:
# "oursWall oursCpu oursMiB samWall samCpu samMiB wallRatio cpuRatio".
paired() {
  local a=$1 b=$2 i
  : > pairs.txt
  for i in $(seq 1 "$runs"); do
    read -r aw ac am < <(eval "measure $a")
    read -r bw bc bm < <(eval "measure $b")
    echo "$aw $ac $am $bw $bc $bm" >> pairs.txt
  done
  python3 - pairs.txt <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
col = lambda k: statistics.median(r[k] for r in rows)
ratio = lambda k, m: statistics.median(r[k] / r[m] if r[m] > 0 else 0 for r in rows)
print(" ".join("%.2f" % v for v in (col(0), col(1), col(2), col(3), col(4), col(5), ratio(0, 3), ratio(1, 4))))
EOF
}

row() {
  printf "%-7s %3s | %7.2f %7.2f | %6.2f | %7.2f %7.2f | %6.2f | %6.0f %6.0f\n" "$1" "$2" \
    "$3" "$6" "$9" "$4" "$7" "${10}" "$5" "$8"
}

# The bytes of a CRAM file after its file definition and header container.
cat > body.py <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
major = data[4]

def itf8(p):
    b = data[p]
    n = 1 if b < 0x80 else 2 if b < 0xc0 else 3 if b < 0xe0 else 4 if b < 0xf0 else 5
    value = b & (0xff >> n) if n < 5 else b & 0x0f
    return p + n, value  # (the value is only needed when it is small)

def ltf8(p):
    b, n = data[p], 1
    while n < 9 and b & (0x80 >> (n - 1)):
        n += 1
    return p + n

p = 26
length = int.from_bytes(data[p:p + 4], "little")
p += 4
for _ in range(4):  # reference, start, span, records
    p, _ = itf8(p)
p = ltf8(p) if major >= 3 else itf8(p)[0]  # record counter
p = ltf8(p)  # bases
p, _ = itf8(p)  # blocks
p, n = itf8(p)
for _ in range(n):
    p, _ = itf8(p)
if major >= 3:
    p += 4  # CRC32
sys.stdout.buffer.write(data[p + length:])
EOF

# Records as the tools print them: columns 1-11 and the tags, sorted or not.
records() {
  samtools view -T "$ref" "$1" | python3 -c '
import sys
keep = sys.argv[1] == "sorted"
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    tags = sorted(f[11:]) if keep else f[11:]
    print("\t".join(f[:11] + tags))' "$2" | md5sum
}

echo "input: $bam ($(samtools idxstats "$bam" | awk '{s += $3 + $4} END {print s}') reads), $runs paired runs each"
echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
samtools view -@ "$(at_most 4)" -C -T "$ref" -O cram,version=3.0 -o in.cram "$bam"
samtools index in.cram
printf "%-7s %3s | %7s %7s | %6s | %7s %7s | %6s | %6s %6s\n" run t "ours s" "sam s" ratio "ours cpu" "sam cpu" ratio \
  "ours MiB" "sam MiB"
for t in $threads; do
  at=$t
  [ "$t" = 1 ] && at=0
  # shellcheck disable=SC2046
  row encode "$t" $(paired "\"$driver\" -t $t -r \"$ref\" -i \"$bam\" --algo ReadWriter --cram_write_options version=3.0 o$t.cram" \
    "samtools view -@$at -C -T \"$ref\" -O cram,version=3.0 -o s$t.cram \"$bam\"")
  # shellcheck disable=SC2046
  row decode "$t" $(paired "\"$driver\" -t $t -r \"$ref\" -i in.cram --algo ReadWriter d$t.bam" \
    "samtools view -@$at -b -T \"$ref\" -o sd$t.bam in.cram")
done

echo
first=$(echo "$threads" | awk '{print $1}')
last=$(echo "$threads" | awk '{print $NF}')
read -r aw ac am bw bc bm wr cr < <(paired \
  "\"$driver\" -t $last -r \"$ref\" -i \"$bam\" --algo ReadWriter --cram_write_options version=3.0 x$last.cram" \
  "\"$driver\" -t $first -r \"$ref\" -i \"$bam\" --algo ReadWriter --cram_write_options version=3.0 x$first.cram")
echo "our encode -t $last / -t $first: wall $wr (median $aw s / $bw s), cpu $cr, peak $am / $bm MiB"

"$driver" -t "$last" -r "$ref" -i "$bam" --algo ReadWriter default.cram >/dev/null 2>&1
echo "sizes: ours default (2.1) $(stat -c %s default.cram), ours 3.0 $(stat -c %s "o$last.cram"), samtools 3.0 $(stat -c %s "s$last.cram")"
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"

fail=0
want=$(records "$bam" sorted)
for t in $threads; do
  [ "$(records "o$t.cram" sorted)" = "$want" ] || { echo "samtools reads our -t $t CRAM differently from the input" >&2; fail=1; }
  [ "$(records "d$t.bam" ordered)" = "$(records in.cram ordered)" ] ||
    { echo "our -t $t decode differs from samtools view" >&2; fail=1; }
  cmp -s <(python3 body.py "o$t.cram") <(python3 body.py "o$first.cram") ||
    { echo "our -t $t CRAM has other bytes than -t $first" >&2; fail=1; }
done
[ "$fail" = 0 ] && echo "checks: records unchanged both ways, bytes identical for every -t"
exit "$fail"
