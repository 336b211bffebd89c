# shellcheck shell=bash
# Sourced by make-bacterial.sh and make-human.sh, which set the set's fixed
# inputs first:
#   set_name          bacterial or human (log lines, messages)
#   deb_pkg deb_ver   the Debian package that ships the genome
#   src_path src_sha  the genome's file in that package and its sha256
#   ref_sha           the sha256 of ref.fa made from it
#   seed sample library instrument coverage chunks   data/simulate.py's options
#   extract_ref SRC OUT   writes the reference (upper case, 70 bases a line)
#   expected_sums     prints the sha256 of the reference build's files
#
# What a set holds: ref.fa(.fai), sample.bam(.bai) (two lanes, one read group
# each, not duplicate-marked), truth.vcf.gz(.tbi), confident.bed (each contig
# less 300 bp at both ends), dups.tsv (the simulated duplicate copies) and
# sim-summary.txt (the simulator's counts); DONE once all of them are made.
#
# Steps: 1. the genome from its Debian package (apt-get download, sha256
# checked); 2. truth variants and reads: data/simulate.py, then the truth
# normalised against ref.fa (bcftools norm -c e), bgzipped and indexed;
# 3. bwa mem per lane (fixed -t 8 -K 100000000, so that the output depends
# on neither the machine nor THREADS), samtools sort, merge with fixed @PG
# IDs, index.
#
# Env: THREADS   samtools threads (default: the cores available).
#      KEEP_WORK=1 keeps OUTDIR/.work (FASTQs, bwa index, logs: ~400 MB).
# Idempotent: each step records the sha256 of what it made in OUTDIR/.stamps
# and is skipped on a later run while those files still match (a second run
# takes seconds; delete OUTDIR to start over). At the end the files are
# compared with the reference build's checksums (Debian 12: samtools and
# bcftools 1.16, bwa 0.7.17, art_illumina 2.5.8, python 3.11); other tool
# versions may write other bytes, which is reported, not treated as an error.

PACKAGES="samtools bcftools tabix bwa art-nextgen-simulation-tools python3"
prog="make-$set_name"

# The calling script's own header comment, without the comment marks.
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
case "${1:-}" in
  --packages) echo "$PACKAGES"; exit 0 ;;
  -h | --help) usage; exit 0 ;;
esac
[ $# -eq 1 ] || { usage >&2; exit 2; }

here="$(cd "$(dirname "$0")" && pwd -P)"
root="$(cd "$here/../.." && pwd -P)"
simulator="$root/data/simulate.py"
out="$(realpath -m -- "$1")"
# A set is some 100 MB of generated files with the names of the shipped
# small set (data/ref.fa, data/sample.bam...): never among the sources.
case "$out/" in
  "$root"/build*/*) ;;
  "$root"/*) echo "$prog: refusing to write into the source tree ($out): give a folder outside it or under build/" >&2
             exit 2 ;;
esac

threads="${THREADS:-$(nproc)}"
keep_work="${KEEP_WORK:-0}"
files=(ref.fa ref.fa.fai sample.bam sample.bam.bai truth.vcf.gz truth.vcf.gz.tbi confident.bed dups.tsv sim-summary.txt)

t0=$SECONDS
log() { printf '[%s %4ds] %s\n' "$prog" "$((SECONDS - t0))" "$*"; }
die() { printf '%s: %s\n' "$prog" "$*" >&2; exit 1; }

missing=""
for tool in samtools bcftools tabix bgzip bwa art_illumina python3 apt-get dpkg sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -z "$missing" ] || die "missing:$missing (Debian packages: $PACKAGES)"
[ -f "$simulator" ] || die "missing $simulator"

mkdir -p "$out"
cd "$out"
work=.work
rm -f DONE
mkdir -p .stamps "$work"
log "output: $out (samtools threads: $threads)"

# step_ok NAME: the step ran before and its files still have the recorded sha256
step_ok() { [ -s ".stamps/$1.sha256" ] && sha256sum --quiet --status -c ".stamps/$1.sha256" 2>/dev/null; }
# stamp NAME FILE...: record the sha256 of what the step made
stamp() { local n="$1"; shift; sha256sum -- "$@" > ".stamps/$n.sha256.tmp" && mv ".stamps/$n.sha256.tmp" ".stamps/$n.sha256"; }
on_exit() { local rc=$?; [ "$rc" = 0 ] || printf '%s: failed (exit %s); logs are in %s/%s\n' "$prog" "$rc" "$out" "$work" >&2; }
trap on_exit EXIT

# What steps 2 and 3 depend on besides ref.fa: when it changes, redo them.
recipe="$( { sha256sum < "$simulator"; echo "$seed $sample $library $instrument $coverage $chunks"; } | sha256sum | cut -c1-64)"
if [ "$(cat .stamps/recipe 2>/dev/null)" != "$recipe" ]; then
  rm -f .stamps/sim.sha256 .stamps/reads.sha256 .stamps/align.sha256 .stamps/index.sha256
  echo "$recipe" > .stamps/recipe
fi

# 1. Reference: the genome as its Debian package ships it, upper case, 70 a line.
if step_ok ref; then
  log "1/3 reference: done before, checksums match"
else
  log "1/3 reference: apt-get download $deb_pkg"
  rm -rf "$work/deb" && mkdir -p "$work/deb"
  (cd "$work/deb" && { apt-get download "$deb_pkg=$deb_ver" >download.log 2>&1 \
      || apt-get download "$deb_pkg" >>download.log 2>&1; }) \
    || die "apt-get download $deb_pkg failed (run apt-get update first?); see $out/$work/deb/download.log"
  dpkg -x "$work"/deb/"$deb_pkg"_*.deb "$work/deb/x"
  echo "$src_sha  $work/deb/x/$src_path" | sha256sum --quiet -c - \
    || die "$src_path in $deb_pkg does not have the expected sha256"
  extract_ref "$work/deb/x/$src_path" ref.fa.tmp
  echo "$ref_sha  ref.fa.tmp" | sha256sum --quiet -c - || die "ref.fa does not have the expected sha256"
  mv ref.fa.tmp ref.fa
  rm -f ref.fa.fai
  samtools faidx ref.fa
  rm -rf "$work/deb"
  stamp ref ref.fa ref.fa.fai
  log "1/3 reference: ref.fa $(awk '{n++; s+=$2} END {print n " contigs, " s " bases"}' ref.fa.fai)"
fi

# 2. Truth variants and reads, then the truth normalised against ref.fa,
#    bgzipped and indexed.
simulate() {
  log "2/3 simulate: python3 data/simulate.py --seed $seed --name $sample --coverage $coverage"
  rm -rf "$work/sim"
  python3 "$simulator" --ref ref.fa --out "$work/sim" --name "$sample" --library "$library" \
    --seed "$seed" --coverage "$coverage" --instrument "$instrument" --chunks-per-lane "$chunks" \
    2> "$work/sim.log"
  stamp reads "$work/sim/$sample".L?_R?.fq "$work/sim/$sample.readgroups.tsv"
  cp "$work/sim/$sample.sim-summary.txt" sim-summary.txt
  cp "$work/sim/$sample.dups.tsv" dups.tsv
  cp "$work/sim/$sample.confident.bed" confident.bed
  bcftools norm --no-version -f ref.fa -c e -Oz -o truth.vcf.gz "$work/sim/$sample.truth.vcf" 2> "$work/norm.log"
  tabix -f -p vcf truth.vcf.gz
  stamp sim truth.vcf.gz truth.vcf.gz.tbi confident.bed dups.tsv sim-summary.txt
  log "2/3 simulate: $(awk -F'\t' '$1 == "read_pairs" || $1 == "truth_records" {printf "%s %s  ", $1, $2}' sim-summary.txt)"
}
if step_ok sim; then
  log "2/3 simulate: done before, checksums match"
else
  simulate
fi

# 3. Alignment: bwa mem per lane with its read group, sort, merge, fixed @PG
#    IDs; index.
if step_ok align; then
  log "3/3 align: done before, checksums match"
else
  step_ok reads || simulate   # the FASTQs are removed once the BAM is made
  cp ref.fa "$work/ref.fa"
  log "3/3 align: bwa index"
  (cd "$work" && bwa index ref.fa 2> bwa-index.log)
  while read -r lane rgid pu; do
    log "3/3 align: bwa mem lane $lane | samtools sort"
    (cd "$work" && bwa mem -t 8 -K 100000000 \
        -R "@RG\tID:$rgid\tSM:$sample\tLB:$library\tPL:ILLUMINA\tPU:$pu" \
        ref.fa "sim/$sample.L${lane}_R1.fq" "sim/$sample.L${lane}_R2.fq" 2> "bwa.$lane.log" \
      | samtools sort -@ "$threads" -m 512M --no-PG -o "lane$lane.bam" - 2> "sort.$lane.log")
  done < "$work/sim/$sample.readgroups.tsv"
  log "3/3 align: samtools merge, reheader"
  (
    cd "$work"
    samtools merge -@ "$threads" --no-PG -f -o merged.bam lane*.bam
    # samtools merge renames the second bwa @PG ID with a random suffix: make it fixed
    samtools view -H --no-PG merged.bam | sed -E 's/(ID|PP):bwa-[0-9A-F]+/\1:bwa.1/' > header.sam
    samtools reheader --no-PG header.sam merged.bam > sample.bam
    rm -f merged.bam lane*.bam
  )
  mv "$work/sample.bam" sample.bam
  rm -f sample.bam.bai
  stamp align sample.bam
fi
if step_ok index; then
  log "3/3 index: done before, checksums match"
else
  log "3/3 index: samtools index"
  samtools index -@ "$threads" sample.bam
  stamp index sample.bam.bai
fi

# Final check: every step's files, then the reference build's checksums.
for s in ref sim align index; do step_ok "$s" || die "files of step $s changed while running"; done
if [ "$keep_work" != 1 ]; then rm -rf "$work" .stamps/reads.sha256; fi
if expected_sums | sha256sum --quiet --status -c - 2>/dev/null; then
  sums="all files match the reference build's sha256"
  log "$sums"
else
  sums="some files differ from the reference build's sha256 (other tool versions?)"
  log "note: $sums:"
  expected_sums | sha256sum --quiet -c - 2>&1 | sed 's/^/    /' || true
fi
for f in "${files[@]}"; do
  printf '    %12d  %s\n' "$(stat -c %s "$f")" "$f"
done
# Written last: a set without DONE is incomplete (bench/inputs.sh remakes it).
printf '%s set of scripts/bench-data/%s.sh (its last run took %d s); %s\n' "$set_name" "$prog" "$((SECONDS - t0))" "$sums" > DONE
log "done"
