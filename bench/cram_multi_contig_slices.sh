#!/bin/bash
# Reading CRAM slices that hold many contigs: what a reference of many small
# contigs (decoys, unplaced) gets by default, where the cost should follow
# the reads, not the reads times the contigs of a slice.
#
# Input: 300 contigs of 3 kb and 20,000 single-end reads of 100 bases over
# them (seeded), written by samtools with
#   --output-fmt-option multi_seq_per_slice=1 --output-fmt-option seqs_per_slice=S
# for each S of SLICES (default "500 10000"), and indexed. On each file:
#   whole     driver -t T -r REF -i IN.cram --algo ReadWriter o.bam
#   interval  the same with --interval over 400 stretches on 200 of the
#             contigs (several per contig, some touching)
# beside `samtools view -@T -b -T REF` of the same (with -M -L BED for the
# intervals), and, with OTHER=path, another build of the driver (main's,
# say). Each round runs ours, then OTHER, then samtools, RUNS times (default
# 5) in turn, so all see the same load; the table gives the medians of wall
# and CPU seconds (user + system) and peak memory, and the slices each run
# decoded (cram_dumpstat: slices decoded over the slices of the file).
# Checks: our records equal samtools view's of the same reads (columns 1-11),
# and OTHER's outputs, record for record.
#
# Usage: [OTHER=/path/to/driver] bench/cram_multi_contig_slices.sh [DRIVER]
# THREADS (default "1 4", at most JOBS, bench/jobs.sh), RUNS and SLICES
# override.
set -euo pipefail
. "$(dirname "$0")/jobs.sh"
cd "$(dirname "$0")/.."

driver=$(realpath "${1:-build/driver}")
other=${OTHER:+$(realpath "$OTHER")}
runs=${RUNS:-5}
threads=${THREADS:-$(at_most_list 1 4)}
sizes=${SLICES:-"500 10000"}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "missing $other" >&2; exit 1; }
for tool in samtools python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'EOF'
import random
rng = random.Random(11)
contigs, length, reads = 300, 3000, 20000
seqs = ["".join(rng.choice("ACGT") for _ in range(length)) for _ in range(contigs)]
with open("mr.fa", "w") as f:
    for i, s in enumerate(seqs):
        f.write(">c%d\n" % (i + 1))
        for p in range(0, length, 60):
            f.write(s[p:p + 60] + "\n")
recs = []
for k in range(reads):
    c, pos = rng.randrange(contigs), rng.randrange(length - 100)
    seq = list(seqs[c][pos:pos + 100])
    if rng.random() < 0.3:
        j = rng.randrange(100)
        seq[j] = "ACGT"[("ACGT".index(seq[j]) + 1) % 4]
    recs.append((c, pos, "r%d" % k, "".join(seq)))
recs.sort()
with open("mr.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for i in range(contigs):
        f.write("@SQ\tSN:c%d\tLN:%d\n" % (i + 1, length))
    f.write("@RG\tID:g\tSM:s\n")
    for c, pos, name, seq in recs:
        f.write("%s\t0\tc%d\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (name, c + 1, pos + 1, seq, "I" * 100))
# Two stretches on each of 200 contigs, a third on every fourth, touching
# the second.
with open("iv.bed", "w") as f:
    for c in sorted(rng.sample(range(contigs), 200)):
        a = rng.randrange(0, 1200)
        b = a + 200 + rng.randrange(0, 600)
        f.write("c%d\t%d\t%d\n" % (c + 1, a, a + 100 + rng.randrange(0, 300)))
        f.write("c%d\t%d\t%d\n" % (c + 1, b, b + 300))
        if c % 4 == 0:
            f.write("c%d\t%d\t%d\n" % (c + 1, b + 300, b + 500))
EOF
samtools faidx mr.fa

# "wall cpu peakMiB slicesDecoded" of one run (the slices from the driver's
# cram_dumpstat line, "-" for samtools); a failed run ends the script.
measure() {
  cram_dumpstat=1 /usr/bin/time -f "%e %U %S %M" -o time.log "$@" >/dev/null 2>err.log || { cat err.log >&2; exit 1; }
  local slices
  slices=$(sed -n 's|^cram stat: total [0-9]*/\([0-9]*\)/.*|\1|p' err.log | sort -n | tail -1)
  awk -v s="${slices:--}" '{printf "%s %.2f %.0f %s\n", $1, $2 + $3, $4 / 1024, s}' time.log
}

# Medians of the rows of a file: "wall cpu MiB slices".
medians() {
  python3 - "$1" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = lambda k: statistics.median(float(r[k]) for r in rows)
print("%.2f %.2f %.0f %s" % (med(0), med(1), med(2), rows[0][3]))
EOF
}

# Columns 1-11 of the records of a file (samtools view options after it).
records() {
  samtools view -T mr.fa "${@:2}" "$1" | cut -f 1-11 | md5sum
}

echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg); $runs rounds each"
printf "%-6s %-8s %2s | %-8s %7s %7s %6s %9s\n" S run t who wall cpu MiB slices
fail=0
for size in $sizes; do
  cram=s$size.cram
  samtools view -C -T mr.fa --output-fmt-option multi_seq_per_slice=1 --output-fmt-option seqs_per_slice="$size" \
    -o "$cram" mr.sam
  samtools index "$cram"
  total=$(zcat "$cram.crai" | cut -f 4,5 | sort -u | wc -l)
  for t in $threads; do
    at=$t
    [ "$t" = 1 ] && at=0
    for kind in whole interval; do
      iv=() samiv=()
      [ "$kind" = interval ] && iv=(--interval iv.bed) samiv=(-M -L iv.bed)
      : > ours.txt
      : > other.txt
      : > peer.txt
      for _ in $(seq 1 "$runs"); do
        measure "$driver" -t "$t" -r mr.fa -i "$cram" "${iv[@]}" --algo ReadWriter ours.bam >> ours.txt
        [ -z "$other" ] || measure "$other" -t "$t" -r mr.fa -i "$cram" "${iv[@]}" --algo ReadWriter other.bam >> other.txt
        measure samtools view -@"$at" -b -T mr.fa "${samiv[@]}" -o peer.bam "$cram" >> peer.txt
      done
      for who in ours other peer; do
        [ -s $who.txt ] || continue
        read -r w c m s < <(medians $who.txt)
        [ "$s" = - ] || s="$s/$total"
        printf "%-6s %-8s %2s | %-8s %7s %7s %6s %9s\n" "$size" "$kind" "$t" "$who" "$w" "$c" "$m" "$s"
      done
      [ "$(records ours.bam)" = "$(records "$cram" "${samiv[@]}")" ] ||
        { echo "S=$size $kind -t $t: our records differ from samtools view's" >&2; fail=1; }
      if [ -n "$other" ]; then
        cmp -s <(samtools view ours.bam) <(samtools view other.bam) ||
          { echo "S=$size $kind -t $t: our records differ from $other's" >&2; fail=1; }
      fi
    done
  done
done
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
also=""
[ -z "$other" ] || also=" and those of $other"
[ "$fail" = 0 ] && echo "checks: records equal samtools view's$also"
exit "$fail"
