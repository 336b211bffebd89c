#!/bin/bash
# What knowing reads whatever their order costs a sharded run: the records at
# the file's ends and at 128 places over the genome are taken in whole
# groups of one position, and the unplaced reads are counted. Inputs where
# that could cost most, on a random genome of two contigs of 1 Mb:
#
#   unplaced    10x of placed reads (133,000) and 1,000,000 unplaced reads,
#               whose count the .bai gives;
#   uncounted   the same with an index that does not count them (some
#               indexers leave it out): they are counted from the file;
#   cram        the same as a CRAM file: counted from its containers'
#               headers;
#   amplicons   400 amplicons of 3,000 reads each that all start at one
#               position (1,200,000 reads): every place meets a group past
#               the most taken at one position.
#
# On each, a QualCal run over the shard c1:1-1000 is timed RUNS times
# (default 5), alternating with the same run of OTHER (an older build) when
# given; prints the median wall and user seconds of each. The inputs are
# made on first use (about a minute, python3 and samtools) in
# DATA/identity-order, DATA being the folder of the bench inputs
# (bench/inputs.sh: $BENCH_DATA or build/bench-data).
#
#   [RUNS=5] [OTHER=older/driver] bench/identity_order.sh [DRIVER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../build/driver}
other=${OTHER:-}
runs=${RUNS:-5}
# shellcheck source=inputs.sh
source "$here/inputs.sh"
data=$(bench_data_dir)/identity-order
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$data/DONE" ]; then
  mkdir -p "$data"
  python3 - "$data" <<'EOF'
import random, sys
out = sys.argv[1]
random.seed(5)
length, read = 1_000_000, 150
contigs = ["".join(random.choice("ACGT") for _ in range(length)) for _ in range(2)]
with open(out + "/ref.fa", "w") as f:
    for c, seq in enumerate(contigs, 1):
        f.write(">c%d\n" % c + "\n".join(seq[i:i + 60] for i in range(0, length, 60)) + "\n")
qual = "I" * read
head = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:c%d\tLN:%d\n" % (c, length) for c in (1, 2)) + \
       "@RG\tID:rg1\tSM:s\tLB:l\tPL:ILLUMINA\n"
def line(name, flag, c, pos, seq):
    where = "c%d\t%d\t60\t%dM" % (c, pos + 1, read) if c else "*\t0\t0\t*"
    return "%s\t%d\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (name, flag, where, seq, qual)
with open(out + "/unplaced.sam", "w") as s:
    s.write(head)
    for c, seq in enumerate(contigs, 1):
        for k, pos in enumerate(range(0, length - read, 15)):
            s.write(line("p%d_%d" % (c, k), 0, c, pos, seq[pos:pos + read]))
    for k in range(1_000_000):
        c, pos = random.randrange(2), random.randrange(length - read)
        s.write(line("u%d" % k, 4, 0, 0, contigs[c][pos:pos + read]))
with open(out + "/amplicons.sam", "w") as s:
    s.write(head)
    for c, seq in enumerate(contigs, 1):
        for a in range(200):
            pos = a * (length // 200) + 1000
            for k in range(3000):
                s.write(line("a%d_%d_%d" % (c, a, k), 16 * (k % 2), c, pos, seq[pos:pos + read]))
EOF
  for name in unplaced amplicons; do
    samtools sort -@4 -o "$data/$name.bam" "$data/$name.sam" && rm "$data/$name.sam"
    samtools index "$data/$name.bam"
  done
  samtools faidx "$data/ref.fa"
  cp "$data/unplaced.bam" "$data/uncounted.bam"
  head -c -8 "$data/unplaced.bam.bai" >"$data/uncounted.bam.bai"
  samtools view -@4 -C -T "$data/ref.fa" -o "$data/cram.cram" "$data/unplaced.bam"
  samtools index "$data/cram.cram"
  touch "$data/DONE"
fi

# One run of driver $1 on input $2, labelled $3: wall and user seconds on a
# line of $work/$3.times.
run() {
  local d=$1 input=$2 label=$3
  rm -f "$work/$label.part"
  /usr/bin/time -f "%e %U" -a -o "$work/$label.times" "$d" -t 2 -r "$data/ref.fa" -i "$input" \
    --shard c1:1-1000 --algo QualCal "$work/$label.part" >/dev/null 2>"$work/$label.err" ||
    { cat "$work/$label.err" >&2; exit 1; }
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "QualCal --shard c1:1-1000, medians of $runs runs"
for input in unplaced.bam uncounted.bam cram.cram amplicons.bam; do
  name=${input%.*}
  for ((i = 0; i < runs; i++)); do
    run "$driver" "$data/$input" "$name-new"
    [ -n "$other" ] && run "$other" "$data/$input" "$name-old"
  done
  for label in new old; do
    [ -f "$work/$name-$label.times" ] || continue
    printf '%-10s %-4s wall %6.2f s  user %6.2f s\n' "$name" "$label" \
      "$(cut -d' ' -f1 "$work/$name-$label.times" | median)" "$(cut -d' ' -f2 "$work/$name-$label.times" | median)"
  done
done
