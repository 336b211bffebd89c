#!/bin/sh
# A small tumour/normal pair with two somatic SNVs 20 bases apart on one
# tumour haplotype, made in DIR (the same bytes on every run):
#   tests/algo/onco/make-phase-pair.sh DIR
# DIR/ref.fa is 3 kb of the example reference (contig chrP); the tumour is
# 70% reference genome and 30% a genome carrying both SNVs (chrP:1501 and
# chrP:1521, 1-based), 60x in all; the normal is the reference genome at 30x.
# Paired 150-base reads from art_illumina with fixed seeds, mapped with
# bwa mem; tumor.bam (SM TUMOR) and normal.bam (SM NORMAL), sorted and
# indexed. DIR/sites.txt lists the two sites as "POS REF ALT".
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=$1
mkdir -p "$dir"
cd "$dir"
samtools faidx "$root/data/ref.fa" NC_016833.1:20001-23000 | sed '1s/.*/>chrP/' >ref.fa
samtools faidx ref.fa
# Each SNV turns its base into the next one of ACGT.
python3 - <<'EOF'
seq = "".join(l.strip() for l in open("ref.fa") if not l.startswith(">"))
alt = list(seq)
with open("sites.txt", "w") as sites:
    for pos in (1501, 1521):
        ref = seq[pos - 1].upper()
        alt[pos - 1] = "ACGT"[("ACGT".index(ref) + 1) % 4]
        sites.write("%d %s %s\n" % (pos, ref, alt[pos - 1]))
with open("mutant.fa", "w") as f:
    f.write(">chrP\n")
    for i in range(0, len(alt), 60):
        f.write("".join(alt[i:i + 60]) + "\n")
EOF
reads() {  # genome fasta, depth, seed, name prefix
  art_illumina -ss HS25 -i "$1" -p -l 150 -f "$2" -m 300 -s 30 -na -rs "$3" -o "$4." >/dev/null 2>&1
  for m in 1 2; do
    sed -e "1~4s/^@/@$4:/" "$4.$m.fq" >>"$5.$m.fq"
    rm -f "$4.$m.fq"
  done
}
rm -f tumor.1.fq tumor.2.fq normal.1.fq normal.2.fq
reads mutant.fa 18 31 mut tumor
reads ref.fa 42 32 ref tumor
reads ref.fa 30 33 norm normal
bwa index ref.fa 2>/dev/null
for s in tumor normal; do
  sm=$(echo "$s" | tr a-z A-Z)
  bwa mem -t 1 -K 10000000 -R "@RG\tID:$sm\tSM:$sm\tPL:ILLUMINA\tLB:$sm" ref.fa "$s.1.fq" "$s.2.fq" 2>/dev/null |
    samtools sort --no-PG -o "$s.bam" - 2>/dev/null
  samtools index "$s.bam"
  rm -f "$s.1.fq" "$s.2.fq"
done
rm -f mutant.fa ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa
