#!/bin/bash
# What a sharded run pays to know its inputs (the record a part keeps of the
# files it read, so that a merge tells the parts of one job from those of
# another): the reference by a digest of all it holds, which a run keeps
# beside it (REF.digest) for the next run on the unchanged file, the reads
# by the records at their ends. On a reference of GB gigabytes (default 3:
# the shipped contigs and random filler contigs, as a human assembly's
# size) and the shipped reads, an ALGO shard run (QualCal, the default, or
# Haplotyper) over NC_016833.1 is timed RUNS times (default 5), alternating
# with the same run of OTHER (an older build) when it is given; prints the
# first run of each (which makes the digest, where the build keeps one),
# the median wall and user seconds of the others and the difference of the
# medians. The reference stays in the page cache between runs, as a host
# running many shards keeps it; COLD=1 drops the page cache before each run
# (needs root: /proc/sys/vm/drop_caches), as a fresh machine has it.
#
# With SYNTH_MB=N the reads are instead a 30x-like BAM of 150-base reads
# over a genome of N contigs of 1 Mb (made here, with its reference), and
# the shard c1:1-1000, so that what knowing the reads costs (their records
# at the ends and at places spread over the genome, through the index)
# stands out; the time of that alone, by the build's InputIdentityBench,
# follows. With AMPLICON_MB=N they are an amplicon panel's instead: on the
# same genome, from each contig's first base every 2 kb, 1,600 pairs of
# 150-base reads over a 300-base amplicon (piles of 1,600 reads at two
# positions each), where each place's first records are a pile.
#
#   [GB=3] [RUNS=5] [ALGO=QualCal] [COLD=1] [SYNTH_MB=N | AMPLICON_MB=N] [OTHER=older/driver]
#     bench/input_identity.sh [DRIVER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$root/build/driver}
other=${OTHER:-}
gb=${GB:-3}
runs=${RUNS:-5}
algo=${ALGO:-QualCal}
# QualCal writes a table, the callers a VCF.
suffix=part
[ "$algo" = QualCal ] || suffix=vcf.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

reads=$work/sample.bam
shard=NC_016833.1
if [ -n "${SYNTH_MB:-}${AMPLICON_MB:-}" ]; then
  # N contigs of 1 Mb, sorted as written: 30x of 150-base reads on each, or
  # amplicons.
  python3 - "$work/big.fa" "$work/synth.sam" "${SYNTH_MB:-$AMPLICON_MB}" "${AMPLICON_MB:+amplicon}" <<'EOF'
import random, sys
fa, sam, n, amplicon = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "amplicon"
random.seed(11)
length, read = 1_000_000, 150
with open(fa, "w") as f, open(sam, "w") as s:
    s.write("@HD\tVN:1.6\tSO:coordinate\n")
    for c in range(1, n + 1):
        s.write("@SQ\tSN:c%d\tLN:%d\n" % (c, length))
    s.write("@RG\tID:rg1\tSM:synth\tPL:ILLUMINA\n")
    qual = "I" * read
    for c in range(1, n + 1):
        seq = "".join(random.choice("ACGT") for _ in range(length))
        f.write(">c%d\n" % c)
        f.write("\n".join(seq[i:i + 70] for i in range(0, length, 70)) + "\n")
        if amplicon:
            # The forward reads of each pair at the amplicon's start, the
            # reverse ones 150 bases on.
            for start in range(0, length - 2 * read, 2000):
                for flag, pos, mate, tlen in ((99, start, start + read, 2 * read),
                                              (147, start + read, start, -2 * read)):
                    s.writelines("a%d_%d_%d\t%d\tc%d\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n"
                                 % (c, start, k, flag, c, pos + 1, read, mate + 1, tlen, seq[pos:pos + read], qual)
                                 for k in range(1600))
            continue
        step = read // 30
        for k, pos in enumerate(range(0, length - read, step)):
            s.write("r%d_%d\t0\tc%d\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n"
                    % (c, k, c, pos + 1, read, seq[pos:pos + read], qual))
EOF
  samtools view -b -o "$work/synth.bam" "$work/synth.sam"
  rm "$work/synth.sam"
  samtools index "$work/synth.bam"
  reads=$work/synth.bam
  shard=c1:1-1000
else
# The shipped contigs, then filler contigs of 100 Mb until GB gigabytes.
python3 - "$root/data/ref.fa" "$work/big.fa" "$gb" <<'EOF'
import random, sys
src, out, gb = sys.argv[1], sys.argv[2], float(sys.argv[3])
random.seed(7)
block = "".join(random.choice("ACGT") for _ in range(70 * 15000))
lines = "\n".join(block[i:i + 70] for i in range(0, len(block), 70)) + "\n"
with open(out, "w") as f:
    f.write(open(src).read())
    written, n = 0, 0
    while written < gb * 1e9:
        n += 1
        f.write(">filler%d\n" % n)
        for _ in range(100_000_000 // len(block)):
            f.write(lines)
        written += 100_000_000
EOF
cp "$root/data/sample.bam" "$root/data/sample.bam.bai" "$work/"
fi
samtools faidx "$work/big.fa"
# Written to the disk before any run is timed; a run keeps the digest once
# the file has stood for a few seconds.
sync
sleep 4

# One run of driver $1 labelled $2: its wall and user seconds on a line of $work/$2.times.
run() {
  local d=$1 label=$2
  if [ "${COLD:-0}" = 1 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
  rm -f "$work/$label.$suffix" "$work/$label.$suffix.tbi"
  /usr/bin/time -f "%e %U" -a -o "$work/$label.times" "$d" -t 2 -r "$work/big.fa" -i "$reads" \
    --shard "$shard" --algo "$algo" "$work/$label.$suffix" >/dev/null 2>"$work/$label.err" ||
    { cat "$work/$label.err" >&2; exit 1; }
}
run "$driver" first-new
[ -n "$other" ] && run "$other" first-old
for ((i = 0; i < runs; i++)); do
  run "$driver" new
  [ -n "$other" ] && run "$other" old
done
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
report() {
  local label=$1
  wall=$(cut -d' ' -f1 "$work/$label.times" | median)
  user=$(cut -d' ' -f2 "$work/$label.times" | median)
  printf '%-9s wall %7.2f s  user %7.2f s\n' "$label" "$wall" "$user"
  eval "w_${label//-/_}=$wall; u_${label//-/_}=$user"
}
echo "reference $(du -h "$work/big.fa" | cut -f1), reads $(du -h "$reads" | cut -f1), $algo --shard $shard, page cache $([ "${COLD:-0}" = 1 ] && echo cold || echo warm), first run, then medians of $runs runs"
report first-new
[ -n "$other" ] && report first-old
report new
if [ -n "$other" ]; then
  report old
  printf 'difference: wall %.2f s, user %.2f s\n' "$(echo "$w_new - $w_old" | bc -l)" "$(echo "$u_new - $u_old" | bc -l)"
fi
bench=$(dirname "$driver")/bench/InputIdentityBench
if [ -n "${SYNTH_MB:-}${AMPLICON_MB:-}" ] && [ -x "$bench" ]; then
  INPUT_IDENTITY_BAM=$reads "$bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true
fi
