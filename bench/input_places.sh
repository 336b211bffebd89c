#!/bin/bash
# What a sharded run pays to know an input whose records are read at places
# spread over the genome (through its index), against the run's own work:
# a small shard of each of
#
#   cram     Haplotyper -t 3 of the human benchmark set's reads as a CRAM
#            (this build's ReadWriter), chr20_40M:1000001-1001000: a later
#            shard of a job, the CRAM known by an earlier one
#   first    the same, its digest kept by an earlier run taken away before
#            each: what the first shard of a job pays
#   bam      the same on the BAM of those reads
#   archive  the cram case on a CRAM that samtools writes with its archive
#            profile (version 3.0): a slice of some 100,000 reads for each
#            500 kb; each build reads its own copy, so that one reads only
#            what it kept itself
#   archfirst  the same, its digest taken away before each run
#   archint  the same with --interval for --shard: the reads' own reading,
#            knowing no input
#   sp2M, sp8M  QualCal -t 1 of a CRAM (samtools) of 2 M or 8 M reads of 100
#            bases on 2 x 10 Mb with one read 50M1000000N50M every 1 kb
#            (bench/make_spliced_reads.py), g1:550037-551036, its digest
#            taken away before each run: a job's first shard
#   sp2Mbam, sp8Mbam  the same on the BAM of those reads
#   spliced  QualCal -t 1 of the BAM with one read 50M200000N50M added every
#            15 kb, chr20_40M:1-10000
#   gvcf     GVCFtyper -t 1 of a one-sample gVCF over 20 Mb with a 2.5 Mb
#            deletion (bench/make_gvcf_deletions.py), one base inside it
#   known    QualCal -t 1 of the BAM, -k a VCF of the benchmark's truth with
#            a deletion of 1 Mb every 2 Mb, chr20_40M:1-10000
#
# each run RUNS times (default 5), alternating with OTHER (an older build)
# when it is given; prints the median wall and user seconds of each. The
# inputs are made here: the human set by bench/inputs.sh, the archive CRAM
# and the spliced reads' files once (all kept under the bench data folder,
# BENCH_DATA), the others in a scratch folder. CASES (default all, in the
# order above) names the cases to run.
#
#   [RUNS=5] [OTHER=older/driver] bench/input_places.sh [DRIVER]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/driver_builds.sh
. bench/inputs.sh
runs=${RUNS:-5}
human=$(bench_input human)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The reads as a CRAM.
"$driver" -t 4 -r "$human/ref.fa" -i "$human/sample.bam" --algo ReadWriter "$work/sample.cram" >/dev/null 2>&1
# The reads with a spliced read every 15 kb.
python3 - "$human/ref.fa" "$human/sample.bam" >"$work/spliced.sam" <<'EOF'
import subprocess, sys
seq = "".join(l.strip() for l in open(sys.argv[1]) if not l.startswith(">"))
header = subprocess.run(["samtools", "view", "-H", sys.argv[2]], capture_output=True, text=True).stdout
group = next(f[3:] for l in header.splitlines() if l.startswith("@RG") for f in l.split("\t") if f.startswith("ID:"))
contig = next(f[3:] for l in header.splitlines() if l.startswith("@SQ") for f in l.split("\t") if f.startswith("SN:"))
for n, p in enumerate(range(1000, len(seq) - 200200, 15000)):
    bases = seq[p:p + 50] + seq[p + 200050:p + 200100]
    print("spliced%d\t0\t%s\t%d\t60\t50M200000N50M\t*\t0\t0\t%s\t%s\tRG:Z:%s" % (n, contig, p + 1, bases, "I" * 100, group))
EOF
(samtools view -h "$human/sample.bam"; cat "$work/spliced.sam") | samtools sort -@ 2 -o "$work/spliced.bam" - 2>/dev/null
samtools index "$work/spliced.bam"
# A gVCF over 20 Mb with a deletion of 2.5 Mb.
python3 bench/make_gvcf_deletions.py ref "$work/g" 20
python3 bench/make_gvcf_deletions.py gvcf "$work/g.fa" 1 "$work/g.s1" 2500000
bgzip -f "$work/g.s1.g.vcf" && tabix -f -p vcf "$work/g.s1.g.vcf.gz"
# (read to the end: a reader that stops early ends bgzip with SIGPIPE)
deletion=$(bgzip -dc "$work/g.s1.g.vcf.gz" | awk '!/^#/ && length($4) > 1000 && !n++ {print $1 ":" $2 + 1000000}')
# Known sites: the truth, with a deletion of 1 Mb every 2 Mb.
python3 - "$human/ref.fa" "$human/truth.vcf.gz" >"$work/known.vcf" <<'EOF'
import gzip, sys
seq = "".join(l.strip() for l in open(sys.argv[1]) if not l.startswith(">"))
lines = gzip.open(sys.argv[2], "rt").read().splitlines()
records = [l.split("\t") for l in lines if not l.startswith("#")]
contig = records[0][0]
for start in range(500000, len(seq) - 1000001, 2000000):
    records.append([contig, str(start), ".", seq[start - 1:start + 1000000], seq[start - 1], "50", "PASS", "."])
records.sort(key=lambda r: int(r[1]))
chrom = next(l for l in lines if l.startswith("#CHROM"))
print("\n".join([l for l in lines if l.startswith("##")] + ["\t".join(chrom.split("\t")[:8])]))
for r in records:
    print("\t".join(r[:8]))
EOF
bgzip -f "$work/known.vcf" && tabix -f -p vcf "$work/known.vcf.gz"
contig=$(cut -f1 "$human/ref.fa.fai" | head -1)
data=$(bench_data_dir)
# The reads as a CRAM of samtools' archive profile, a copy for each build.
if [ ! -f "$data/archive/DONE" ]; then
  mkdir -p "$data/archive"
  samtools view -@ 2 -O cram,version=3.0,archive -T "$human/ref.fa" -o "$data/archive/sample.cram" "$human/sample.bam"
  samtools index "$data/archive/sample.cram" && touch "$data/archive/DONE"
fi
for build in new old; do
  cp "$data/archive/sample.cram" "$work/archive-$build.cram"
  cp "$data/archive/sample.cram.crai" "$work/archive-$build.cram.crai"
done
# spliced READS: the folder of the spliced reads' reference, CRAM and BAM,
# made the first time.
spliced() {
  local dir=$data/spliced-$1
  if [ ! -f "$dir/DONE" ]; then
    mkdir -p "$dir"
    python3 bench/make_spliced_reads.py ref 10000000 "$dir/sp"
    python3 bench/make_spliced_reads.py reads 10000000 "$1" "$dir/sp" |
      samtools view -@ 2 -C -T "$dir/sp.fa" -o "$dir/sp.cram" -
    samtools index "$dir/sp.cram"
    samtools view -@ 2 -b -T "$dir/sp.fa" -o "$dir/sp.bam" "$dir/sp.cram"
    samtools index "$dir/sp.bam" && touch "$dir/DONE"
  fi
  printf '%s\n' "$dir"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# wanted NAME...: whether CASES names one of them.
wanted() {
  local name
  for name; do
    case " ${CASES:-$name} " in *" $name "*) return 0 ;; esac
  done
  return 1
}

# case NAME ARGS...: the run of each build, alternating; medians. @build@
# in an argument is the build's name (new, old).
run_case() {
  local name=$1
  shift
  wanted "$name" || return 0
  : >"$work/new.times"
  : >"$work/old.times"
  for ((r = 0; r < runs; ++r)); do
    for build in new old; do
      local d=$driver
      if [ $build = old ]; then
        [ -n "$other" ] || continue
        d=$other
      fi
      rm -rf "$work/out" && mkdir "$work/out"
      [ -z "${fresh:-}" ] || rm -f "${fresh//@build@/$build}"
      (cd "$work/out" && /usr/bin/time -f "%e %U" -a -o "$work/$build.times" "$d" "${@//@build@/$build}" >/dev/null \
        2>"$work/err") ||
        { cat "$work/err" >&2; exit 1; }
    done
  done
  printf '%-8s wall %6.2f s  user %6.2f s' "$name" "$(cut -d' ' -f1 "$work/new.times" | median)" \
    "$(cut -d' ' -f2 "$work/new.times" | median)"
  [ -n "$other" ] && printf '   other: wall %6.2f s  user %6.2f s' "$(cut -d' ' -f1 "$work/old.times" | median)" \
    "$(cut -d' ' -f2 "$work/old.times" | median)"
  printf '   (medians of %d)\n' "$runs"
}

run_case cram -t 3 -r "$human/ref.fa" -i "$work/sample.cram" --shard "$contig:1000001-1001000" --algo Haplotyper o.vcf.gz
fresh=$work/sample.cram.digest run_case first -t 3 -r "$human/ref.fa" -i "$work/sample.cram" \
  --shard "$contig:1000001-1001000" --algo Haplotyper o.vcf.gz
run_case bam -t 3 -r "$human/ref.fa" -i "$human/sample.bam" --shard "$contig:1000001-1001000" --algo Haplotyper o.vcf.gz
run_case archive -t 3 -r "$human/ref.fa" -i "$work/archive-@build@.cram" --shard "$contig:1000001-1001000" \
  --algo Haplotyper o.vcf.gz
fresh=$work/archive-@build@.cram.digest run_case archfirst -t 3 -r "$human/ref.fa" -i "$work/archive-@build@.cram" \
  --shard "$contig:1000001-1001000" --algo Haplotyper o.vcf.gz
run_case archint -t 3 -r "$human/ref.fa" -i "$work/archive-@build@.cram" --interval "$contig:1000001-1001000" \
  --algo Haplotyper o.vcf.gz
for reads in 2 8; do
  wanted "sp${reads}M" "sp${reads}Mbam" || continue
  dir=$(spliced "${reads}000000")
  fresh=$dir/sp.cram.digest run_case "sp${reads}M" -t 1 -r "$dir/sp.fa" -i "$dir/sp.cram" --shard g1:550037-551036 \
    --algo QualCal p.part
  run_case "sp${reads}Mbam" -t 1 -r "$dir/sp.fa" -i "$dir/sp.bam" --shard g1:550037-551036 --algo QualCal p.part
done
run_case spliced -t 1 -r "$human/ref.fa" -i "$work/spliced.bam" --shard "$contig:1-10000" --algo QualCal p.part
run_case gvcf -t 1 -r "$work/g.fa" --shard "$deletion-${deletion#*:}" --algo GVCFtyper -v "$work/g.s1.g.vcf.gz" \
  o.vcf.gz
run_case known -t 1 -r "$human/ref.fa" -i "$human/sample.bam" --shard "$contig:1-10000" --algo QualCal \
  -k "$work/known.vcf.gz" p.part
