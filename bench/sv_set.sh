# Sourced by the structural-variant bench scripts (needs $here, the source
# tree).
#
# sv_set SET_DIR REF [LAYOUT]: the simulated tumour-normal pair, made once
# into SET_DIR with its own copy of REF (faidx and bwa index):
# scripts/simulate-tn.sh with seed 7, a 30x normal, a 60x tumour and ten
# events of each type (LAYOUT as simulate-tn.sh takes it).
#
# t LABEL COMMAND...: runs the command with its output in $tmp/LABEL.log and
# appends "LABEL wall user sys peak_KB" (tab-separated) to $tmp/times; a
# failing command shows its last lines and ends the script.
sv_set() {
  local dir=$1 ref=$2 start
  mkdir -p "$dir"
  [ -f "$dir/tumor.bam" ] && return
  start=$(date +%s)
  cp "$ref" "$dir/ref.fa"
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  "$here/scripts/simulate-tn.sh" "$dir/ref.fa" "$dir" 7 30 60 10 ${3:+"$3"}
  echo "simulated set: $(($(date +%s) - start)) s"
}

t() {
  local label=$1
  shift
  /usr/bin/time -f "$label\t%e\t%U\t%S\t%M" -o "$tmp/time.$label" "$@" >"$tmp/$label.log" 2>&1 ||
    { echo "$label failed:"; tail -5 "$tmp/$label.log"; exit 1; }
  cat "$tmp/time.$label" >>"$tmp/times"
}

# sv_work KEEP: $tmp is KEEP (made, its times emptied), or when KEEP is
# empty a new directory removed when the script ends.
sv_work() {
  if [ -n "$1" ]; then
    tmp=$1
    mkdir -p "$tmp"
    rm -f "$tmp/times"
  else
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
  fi
}

# sv_peers SET_DIR REF THREADS: the two peers on the pair, timed with t:
# `delly call` then `delly filter -f somatic` (TUMOR tumor, NORMAL control)
# into $tmp/delly.bcf; `lumpyexpress` keeping the calls whose NORMAL SU is 0
# (the second sample, in BAM order) in $tmp/lumpy.vcf.
sv_peers() {
  local dir=$1 ref=$2 threads=$3
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' >"$tmp/samples.tsv"
  t delly_call env OMP_NUM_THREADS="$threads" delly call -g "$ref" -o "$tmp/t.bcf" "$dir/tumor.bam" "$dir/normal.bam"
  t delly_filter delly filter -f somatic -s "$tmp/samples.tsv" -o "$tmp/delly.bcf" "$tmp/t.bcf"
  t lumpyexpress lumpyexpress -B "$dir/tumor.bam,$dir/normal.bam" -o "$tmp/l.vcf" -T "$tmp/lumpy"
  bcftools view -i 'FMT/SU[1:0]=0' "$tmp/l.vcf" -o "$tmp/lumpy.vcf" 2>/dev/null
}
