#!/bin/bash
# What a contig or a target costs a run, whose cost should follow its reads.
#
# Contig sets: references of 5,000, 20,000 and 100,000 one-kb contigs, and
# one shaped like a human reference with alternates and decoys ("human":
# 24 chromosomes of 0.6 to 2.5 Mb, chrM, 170 unplaced, 261 alternate, 2,419
# decoy and 525 HLA-like contigs of 1 kb to 300 kb; 3,400 contigs, 83 Mb),
# each with 600 single-end reads of 100 bases on three contigs (a few
# germline SNPs) in sample.bam (sample NORMAL) and a second BAM for a pair
# (tumor.bam, sample TUMOR, one somatic SNP more). On each:
# ReadWriter to BAM and to CRAM, Haplotyper to VCF and to gVCF, GVCFtyper of
# that gVCF, TNhaplotyper2 on the pair, beside `samtools view -@T -b` and
# `bcftools mpileup | bcftools call -mv` on the same files. Each run prints
# its wall time, peak memory and wall time per contig; at the end, per run,
# the growth of the time from 20,000 to 100,000 contigs and the memory each
# contig adds (peak at 100,000 minus peak at 20,000, over 80,000).
# Merges: the contigs cut into 4 runs of --shard (Haplotyper's gVCF and VCF
# parts, plain with .idx and compressed with .tbi, and GVCFtyper's parts of
# that gVCF), made untimed, then each kind's --merge timed (merge_gvcf,
# merge_gvcf_gz, merge_vcf, merge_vcf_gz, merge_gvcftyper): a merge reads
# every contig of every part's header and index. The size of the gVCF parts
# is printed beside their merges.
#
# Contigs without reads: "sparse" is 25 contigs of 4 Mb, "sparse16" 25 of
# 16 Mb (not run unless named in SETS), each with 20,000 reads on 200 kb of
# the first contig only (SNPs every 10 kb); the other 24 are the decoys, the
# Y of a female sample or the unplaced contigs a gVCF job meets, whose parts
# and merges should cost what their bands do, not what their bases do.
#
# Exome set: 120 Mb in 5 contigs with 200,000 targets of 100 to 300 bases
# (targets.bed, and targets.interval_list for HsMetricAlgo), 3 reads on each
# (600,000), a SNP on every fourth target and known.vcf.gz holding those SNPs. Haplotyper, CoverageMetrics, HsMetricAlgo
# (the targets as its targets and baits) and QualCal (known.vcf.gz) each run
# with --interval targets.bed and without, over the same reads; the interval
# overhead is the time with minus the time without, and the memory each
# target adds the peak with minus the peak without, over 200,000.
#
# The sets are made on first use (about a minute, python3 and samtools, no
# network) in DATA/many-contigs, DATA being the folder of the bench inputs
# (bench/inputs.sh: $BENCH_DATA or build/bench-data), some 450 MB in all;
# later runs reuse them.
#
# Usage: bench/many_contigs.sh [DRIVER] [THREADS]
# THREADS: default every processor. SETS="5000 20000 100000 human exome"
# picks the sets (the growth needs 20000 and 100000; "sparse" and
# "sparse16" add 100 MB and 400 MB of reference); RUNS="rw_bam hap_gvcf"
# picks the runs by label (the labels printed, for both kinds of set);
# KEEP=DIR keeps every run's output in DIR/SET (to compare two builds'
# outputs); PEERS=0 leaves samtools and bcftools out; LIMIT=SECONDS stops a
# run that takes longer (said in its row, left out of the summaries).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "${1:-$here/build/driver}")
threads=${2:-$(nproc)}
sets=${SETS:-"5000 20000 100000 human exome"}
peers=${PEERS:-1}
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
for tool in samtools bcftools bgzip tabix python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time not found (Debian package time)" >&2; exit 1; }
source "$here/bench/inputs.sh"
root=$(bench_data_dir)/many-contigs
mkdir -p "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The generator: python3 - KIND OUTDIR writes OUTDIR/ref.fa, normal.sam and
# tumor.sam (whole SAM files, unsorted), and for the exome targets.bed and
# known.vcf. KIND is a contig count, "human" or "exome". Seeded: the same
# KIND always gives the same files.
generate() {
  python3 - "$1" "$2" <<'PY'
import math, os, random, sys

kind, out = sys.argv[1], sys.argv[2]
rng = random.Random(7 if not kind.isdigit() else int(kind))
BASES = bytes(b"ACGT" * 64)

def contigs_of(kind):
    if kind.startswith("sparse"):
        mb = int(kind[6:] or 4)
        return [("chr%d" % (i + 1), mb * 1_000_000) for i in range(25)]
    if kind.isdigit():
        return [("ctg%d" % (i + 1), 1000) for i in range(int(kind))]
    if kind == "exome":
        return [("chr%d" % (i + 1), 24_000_000) for i in range(5)]
    # Shaped like a human reference with alternates and decoys: the order of
    # its .fai (chromosomes, unplaced, alternates, decoys, HLA), long
    # chromosomes at a hundredth of their size, short contigs spread
    # log-uniformly.
    chrom = [249, 243, 198, 191, 181, 171, 159, 145, 138, 134, 135, 133, 114, 107, 102, 90, 83, 80, 59, 64,
             47, 51, 156, 57]
    names = ["chr%d" % (i + 1) for i in range(22)] + ["chrX", "chrY"]
    out = [(n, mb * 10_000) for n, mb in zip(names, chrom)] + [("chrM", 16569)]
    def spread(lo, hi):
        return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
    out += [("chr%d_KI27%04dv1_random" % (i % 22 + 1, i), spread(1000, 200_000)) for i in range(170)]
    out += [("chr%d_KI27%04dv1_alt" % (i % 22 + 1, 2000 + i), spread(5000, 300_000)) for i in range(261)]
    out += [("chrUn_JTFH01%06d_decoy" % (i + 1), spread(1000, 40_000)) for i in range(2419)]
    out += [("HLA-%s*%02d:%02d:%02d" % ("ABC"[i % 3], i // 100 + 1, i % 100, 1), spread(3000, 7000))
            for i in range(525)]
    return out

contigs = contigs_of(kind)
seqs = {}
with open(os.path.join(out, "ref.fa"), "wb") as fa:
    for name, length in contigs:
        seq = rng.randbytes(length).translate(BASES)
        fa.write(b">" + name.encode() + b"\n")
        fa.write(b"\n".join(seq[i:i + 60] for i in range(0, length, 60)) + b"\n")
        seqs[name] = seq

COMP = bytes.maketrans(b"ACGT", b"TGCA")
QUALS = ["".join(chr(33 + rng.choice((20, 25, 30, 32, 35, 37, 38, 40))) for _ in range(100)) for _ in range(64)]
header = "@HD\tVN:1.6\tSO:unsorted\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in contigs)

def alt_of(ref):
    return {"A": "G", "C": "T", "G": "A", "T": "C"}[ref]

def write_reads(f, sample, starts, snps, tag):
    """100-base reads at (contig, start); a read covering a SNP carries its alt
    with the SNP's fraction."""
    for n, (contig, start) in enumerate(starts):
        seq = bytearray(seqs[contig][start:start + 100])
        for pos in range(start, start + 100):
            frac = snps.get((contig, pos))
            if frac is not None and rng.random() < frac:
                seq[pos - start] = ord(alt_of(chr(seq[pos - start])))
        flag = 16 if n % 2 else 0
        f.write("%s%d\t%d\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:%s\n"
                % (tag, n, flag, contig, start + 1, seq.decode(), rng.choice(QUALS), sample))

def sam(name, sample, starts, snps, tag):
    with open(os.path.join(out, name), "w") as f:
        f.write(header + "@RG\tID:%s\tSM:%s\tLB:%s-lib\tPL:ILLUMINA\n" % (sample, sample, sample))
        write_reads(f, sample, starts, snps, tag)

if kind.startswith("sparse"):
    # 20,000 reads on 200 kb of the first contig, a SNP every 10 kb; none on
    # the others.
    name, length = contigs[0]
    starts = sorted((name, rng.randrange(0, 200_000 - 100)) for _ in range(20_000))
    snps = {(name, pos): (1.0 if pos % 30_000 == 5_000 else 0.5) for pos in range(5_000, 200_000, 10_000)}
    sam("normal.sam", "NORMAL", starts, snps, "n")
    sam("tumor.sam", "TUMOR", starts, snps, "t")
    sys.exit(0)

if kind != "exome":
    # 600 reads on a 1 kb window in the middle of three contigs: the first,
    # one in the middle and the last; SNPs at 200, 500 (homozygous) and 800
    # bases into the window, a somatic one at 650 in the tumour.
    picks = [contigs[0], contigs[len(contigs) // 2], contigs[-1]]
    starts, germline = [], {}
    for name, length in picks:
        w0 = (length - 1000) // 2
        starts += [(name, w0 + rng.randrange(0, 901)) for _ in range(200)]
        germline.update({(name, w0 + 200): 0.5, (name, w0 + 500): 1.0, (name, w0 + 800): 0.5})
    starts.sort()
    somatic = dict(germline)
    somatic[(picks[1][0], (picks[1][1] - 1000) // 2 + 650)] = 0.3
    sam("normal.sam", "NORMAL", starts, germline, "n")
    sam("tumor.sam", "TUMOR", starts, somatic, "t")
    sys.exit(0)

# Exome: 40,000 targets of 100 to 300 bases per contig, 100 to 500 bases
# apart, 3 reads on each; a SNP in the middle of every fourth target, one in
# three of them homozygous, all in known.vcf.
starts, snps, targets = [], {}, []
for name, length in contigs:
    pos = 10_000
    for t in range(40_000):
        pos += rng.randrange(100, 501)
        size = rng.randrange(100, 301)
        targets.append((name, pos, pos + size))
        for _ in range(3):
            starts.append((name, max(0, rng.randrange(pos - 50, pos + size - 49))))
        if t % 4 == 0:
            snps[(name, pos + size // 2)] = 1.0 if t % 12 == 0 else 0.5
        pos += size
starts.sort()
with open(os.path.join(out, "targets.bed"), "w") as f:
    f.writelines("%s\t%d\t%d\n" % t for t in targets)
with open(os.path.join(out, "known.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in contigs))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for (name, pos) in sorted(snps, key=lambda s: (int(s[0][3:]), s[1])):
        ref = chr(seqs[name][pos])
        f.write("%s\t%d\tks%d\t%s\t%s\t.\tPASS\t.\n" % (name, pos + 1, pos, ref, alt_of(ref)))
sam("normal.sam", "NORMAL", starts, snps, "e")
PY
}

# DIR/targets.interval_list: the targets of DIR/targets.bed as a Picard
# interval list (HsMetricAlgo's form), its @SQ lines from DIR/ref.fa.fai.
interval_list() {
  { printf '@HD\tVN:1.6\tSO:coordinate\n'
    awk 'BEGIN {OFS = "\t"} {print "@SQ", "SN:" $1, "LN:" $2}' "$1/ref.fa.fai"
    awk 'BEGIN {OFS = "\t"} {print $1, $2 + 1, $3, "+", "t" NR}' "$1/targets.bed"
  } >"$1/targets.interval_list"
}

# The folder of set KIND, made on first use; concurrent runs wait for one
# another's make.
bench_set() {
  local kind=$1 dir=$root/$1
  if [ ! -f "$dir/DONE" ]; then
    (
      flock 9
      [ -f "$dir/DONE" ] && exit 0
      echo "making the $kind set in $dir (first use only)" >&2
      rm -rf "$dir" && mkdir -p "$dir"
      generate "$kind" "$dir"
      samtools faidx "$dir/ref.fa"
      for s in normal tumor; do
        [ -f "$dir/$s.sam" ] || continue
        out=$dir/sample.bam
        [ "$s" = normal ] || out=$dir/tumor.bam
        samtools sort -@ "$threads" -o "$out" "$dir/$s.sam" 2>/dev/null
        samtools index "$out"
        rm -f "$dir/$s.sam"
      done
      if [ -f "$dir/known.vcf" ]; then
        bgzip -f "$dir/known.vcf" && tabix -p vcf "$dir/known.vcf.gz"
      fi
      [ ! -f "$dir/targets.bed" ] || interval_list "$dir"
      touch "$dir/DONE"
    ) 9>"$root/.$kind.lock" || exit 1
  fi
  printf '%s\n' "$dir"
}

wanted() { [ -z "${RUNS:-}" ] || [[ " $RUNS " == *" $1 "* ]]; }

# run SET LABEL COMMAND...: one timed run (standard output dropped, standard
# error kept in $work and shown when it fails); records "SET LABEL secs kB"
# in $work/rows and prints the row, with the time per contig when UNITS
# (the set's contig count) is set.
run() {
  local set=$1 label=$2; shift 2
  wanted "$label" || return 0
  local limit=()
  [ -z "${LIMIT:-}" ] || limit=(timeout "$LIMIT")
  local rc=0
  /usr/bin/time -f "%e %M" -o "$work/time" "${limit[@]}" "$@" >/dev/null 2>"$work/err" || rc=$?
  if [ "$rc" = 124 ]; then
    printf '  %-18s stopped after %s s\n' "$label" "$LIMIT"
    return 0
  fi
  [ "$rc" = 0 ] || { cat "$work/err" >&2; echo "$set $label failed" >&2; exit 1; }
  read -r secs kb < <(tail -n 1 "$work/time")
  echo "$set $label $secs $kb" >>"$work/rows"
  printf '  %-18s %8.2f s  peak %7.1f MB' "$label" "$secs" "$(echo "$kb / 1024" | bc -l)"
  [ -z "${UNITS:-}" ] || printf '  %8.1f us/contig' "$(echo "$secs * 1000000 / $UNITS" | bc -l)"
  printf '\n'
}

# An untimed run: its standard error shown when it fails.
quiet() { "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; }

# Peer pipelines as one command for run.
mpileup_call() { bcftools mpileup -f "$1" "$2" 2>/dev/null | bcftools call -mv -Oz -o "$3"; }
export -f mpileup_call

# merges SET DIR OUT: the merge rows of the set in DIR (see the top). A
# part's shards are the contigs of one quarter of the .fai, given as
# --shard values of 4,000 contigs each (a single argument holds at most
# 128 KiB).
merges() {
  local kind=$1 d=$2 out=$3 label
  local labels=(merge_gvcf merge_gvcf_gz merge_vcf merge_vcf_gz merge_gvcftyper) any=0
  for label in "${labels[@]}"; do wanted "$label" && any=1; done
  [ "$any" = 1 ] || return 0
  local parts=$out/parts i
  mkdir -p "$parts"
  local names
  mapfile -t names < <(cut -f 1 "$d/ref.fa.fai")
  local n=${#names[@]} per=$(( (${#names[@]} + 3) / 4 ))
  [ -f "$out/hap.g.vcf.gz" ] ||
    quiet "$driver" -t "$threads" -r "$d/ref.fa" -i "$d/sample.bam" --algo Haplotyper --emit_mode gvcf \
      "$out/hap.g.vcf.gz"
  for ((i = 0; i < 4; i++)); do
    local shard=() from to
    for ((from = i * per; from < (i + 1) * per && from < n; from += 4000)); do
      to=$(( from + 4000 )); (( to > (i + 1) * per )) && to=$(( (i + 1) * per ))
      shard+=(--shard "$(IFS=,; echo "${names[*]:from:to - from}")")
    done
    local dr=("$driver" -t "$threads" -r "$d/ref.fa" "${shard[@]}")
    quiet "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper --emit_mode gvcf "$parts/g$i.g.vcf"
    quiet "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper --emit_mode gvcf "$parts/g$i.g.vcf.gz"
    quiet "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper "$parts/v$i.vcf"
    quiet "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper "$parts/v$i.vcf.gz"
    quiet "${dr[@]}" --algo GVCFtyper -v "$out/hap.g.vcf.gz" "$parts/t$i.vcf.gz"
  done
  printf '  %-18s %8.1f MB plain, %.1f MB compressed\n' gvcf_parts \
    "$(cat "$parts"/g{0..3}.g.vcf | wc -c | awk '{print $1 / 1e6}')" \
    "$(cat "$parts"/g{0..3}.g.vcf.gz | wc -c | awk '{print $1 / 1e6}')"
  run "$kind" merge_gvcf "$driver" --algo Haplotyper --merge "$out/merged.g.vcf" "$parts"/g{0..3}.g.vcf
  run "$kind" merge_gvcf_gz "$driver" --algo Haplotyper --merge "$out/merged.g.vcf.gz" "$parts"/g{0..3}.g.vcf.gz
  run "$kind" merge_vcf "$driver" --algo Haplotyper --merge "$out/merged.vcf" "$parts"/v{0..3}.vcf
  run "$kind" merge_vcf_gz "$driver" --algo Haplotyper --merge "$out/merged.vcf.gz" "$parts"/v{0..3}.vcf.gz
  run "$kind" merge_gvcftyper "$driver" --algo GVCFtyper --merge "$out/merged.gt.vcf.gz" "$parts"/t{0..3}.vcf.gz
}

contig_set() {
  local kind=$1 d out n
  d=$(bench_set "$kind")
  out=$work/$kind
  [ -z "${KEEP:-}" ] || out=$KEEP/$kind
  mkdir -p "$out"
  n=$(wc -l <"$d/ref.fa.fai")
  cat "$d"/*.bam "$d/ref.fa" >/dev/null
  echo "== $kind: $n contigs, $(awk '{s += $2} END {print s}' "$d/ref.fa.fai") bases, threads $threads"
  local dr=("$driver" -t "$threads" -r "$d/ref.fa")
  UNITS=$n
  run "$kind" rw_bam "${dr[@]}" -i "$d/sample.bam" --algo ReadWriter "$out/rw.bam"
  run "$kind" rw_cram "${dr[@]}" -i "$d/sample.bam" --algo ReadWriter "$out/rw.cram"
  run "$kind" hap_vcf "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper "$out/hap.vcf.gz"
  run "$kind" hap_gvcf "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper --emit_mode gvcf "$out/hap.g.vcf.gz"
  if wanted gvcftyper; then
    [ -f "$out/hap.g.vcf.gz" ] || wanted hap_gvcf ||
      "${dr[@]}" -i "$d/sample.bam" --algo Haplotyper --emit_mode gvcf "$out/hap.g.vcf.gz" 2>/dev/null
    if [ -f "$out/hap.g.vcf.gz" ]; then
      run "$kind" gvcftyper "${dr[@]}" --algo GVCFtyper -v "$out/hap.g.vcf.gz" "$out/gt.vcf.gz"
    else
      printf '  %-18s no gVCF (hap_gvcf stopped)\n' gvcftyper
    fi
  fi
  run "$kind" tnhap2 "${dr[@]}" -i "$d/tumor.bam" -i "$d/sample.bam" --algo TNhaplotyper2 \
    --tumor_sample TUMOR --normal_sample NORMAL "$out/tnhap2.vcf.gz"
  merges "$kind" "$d" "$out"
  if [ "$peers" = 1 ]; then
    run "$kind" samtools_view samtools view -@ "$threads" -b -o "$out/peer.bam" "$d/sample.bam"
    run "$kind" mpileup_call bash -c 'mpileup_call "$@"' - "$d/ref.fa" "$d/sample.bam" "$out/peer.vcf.gz"
  fi
  UNITS=
}

exome_set() {
  local d out n
  d=$(bench_set exome)
  out=$work/exome
  [ -z "${KEEP:-}" ] || out=$KEEP/exome
  mkdir -p "$out"
  n=$(wc -l <"$d/targets.bed")
  cat "$d/sample.bam" "$d/ref.fa" >/dev/null
  echo "== exome: $(wc -l <"$d/ref.fa.fai") contigs, $(awk '{s += $2} END {print s}' "$d/ref.fa.fai") bases," \
    "$n targets, $(samtools idxstats "$d/sample.bam" | awk '{s += $3} END {print s}') reads, threads $threads"
  local dr=("$driver" -t "$threads" -r "$d/ref.fa" -i "$d/sample.bam")
  local iv=(--interval "$d/targets.bed")
  local algo
  for with in "" _iv; do
    local opts=()
    [ -z "$with" ] || opts=("${iv[@]}")
    run exome "hap$with" "${dr[@]}" "${opts[@]}" --algo Haplotyper "$out/hap$with.vcf.gz"
    run exome "coverage$with" "${dr[@]}" "${opts[@]}" --algo CoverageMetrics "$out/cov$with"
    run exome "hsmetric$with" "${dr[@]}" "${opts[@]}" --algo HsMetricAlgo --targets_list "$d/targets.interval_list" \
      --baits_list "$d/targets.interval_list" "$out/hs$with.txt"
    run exome "qualcal$with" "${dr[@]}" "${opts[@]}" --algo QualCal -k "$d/known.vcf.gz" "$out/qc$with.table"
  done
  echo "-- interval overhead ($n targets): with --interval minus without"
  for algo in hap coverage hsmetric qualcal; do
    awk -v a="$algo" -v n="$n" '
      $1 == "exome" && $2 == a { t0 = $3; m0 = $4 }
      $1 == "exome" && $2 == a "_iv" { t1 = $3; m1 = $4 }
      END { if (t0 != "" && t1 != "")
              printf "  %-18s %+8.2f s  memory %+8.0f bytes/target\n", a, t1 - t0, (m1 - m0) * 1024 / n }' \
      "$work/rows"
  done
}

: >"$work/rows"
for s in $sets; do
  case $s in
    exome) exome_set ;;
    human | sparse | sparse16 | [0-9]*) contig_set "$s" ;;
    *) echo "unknown set $s (5000, 20000, 100000, human, sparse, sparse16 or exome)" >&2; exit 2 ;;
  esac
done

if grep -q '^20000 ' "$work/rows" && grep -q '^100000 ' "$work/rows"; then
  echo "-- from 20000 to 100000 contigs: time growth and memory per added contig"
  awk '$1 == 20000 { t[$2] = $3; m[$2] = $4; order[++n] = $2 }
       $1 == 100000 { t2[$2] = $3; m2[$2] = $4 }
       END { for (i = 1; i <= n; ++i) { k = order[i]; if (!(k in t2)) continue
               printf "  %-18s x%6.2f  (%6.2f s -> %6.2f s)  %+7.0f bytes/contig\n", k,
                 t2[k] / (t[k] > 0 ? t[k] : 0.01), t[k], t2[k], (m2[k] - m[k]) * 1024 / 80000 } }' "$work/rows"
fi
