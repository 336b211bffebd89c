#!/usr/bin/env bash
# The structural-variant detector's realignment stage against bwa mem run
# directly on the FASTQ the stage writes: the difference is the detector's
# overhead (writing the reads, starting the mapper, reading its SAM). Also
# counts the RS reads (clipped bases of single breakpoints) that bwa places
# within 200 bases of an end of a simulated event: the clipped bases of one
# end belong to the other end.
#   bench/sv_realign_vs_bwa.sh DRIVER_TEST REF.fa (bwa-indexed) SIMDIR [WORKDIR] [-- ALGO OPTIONS]
# SIMDIR holds tumor.bam, normal.bam and truth.vcf.gz (scripts/simulate-tn.sh).
set -euo pipefail
driver=$1
ref=$2
sim=$3
work=${4:-$(mktemp -d)}
shift 4 || shift $#
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
now() { date +%s.%N; }

# The mapper keeps a copy of its input and output.
cat > "$work/mapper.sh" <<EOF
#!/bin/sh
tee "$work/copy.fq" | bwa mem -v 0 "\$1" - | tee "$work/copy.sam"
EOF
chmod +x "$work/mapper.sh"

start=$(now)
"$driver" -r "$ref" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo _SVCall --tumor_sample TUMOR \
  --normal_sample NORMAL --sv_debug --sv_map_cmd "$work/mapper.sh" "$@" "$work/sv.vcf.gz" 2> "$work/sv.err"
total=$(echo "$(now) - $start" | bc)
line=$(grep -a -o 'Realignment: .*' "$work/sv.err" || true)
start=$(now)
bwa mem -v 0 "$ref" "$work/copy.fq" > /dev/null 2>&1
direct=$(echo "$(now) - $start" | bc)
echo "whole run: $total s"
echo "${line:-no realignment line}"
printf 'bwa mem on the same FASTQ: %.3f s\n' "$direct"

python3 - "$work/copy.sam" "$sim/truth.vcf.gz" <<'EOF'
import gzip, re, sys
ends = []
with gzip.open(sys.argv[2], "rt") as f:
    for line in f:
        if line.startswith("#"):
            continue
        c = line.split("\t")
        pos = int(c[1])
        info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
        ends.append((c[0], pos))
        if "END" in info:
            ends.append((c[0], int(info["END"])))
        if "MATE" in info:
            mc, mp = info["MATE"].rsplit(":", 1)
            ends.append((mc, int(mp)))
total = mapped = near = 0
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith("@"):
            continue
        c = line.split("\t")
        flag = int(c[1])
        if not c[0].startswith("RS_") or flag & 0x900:
            continue
        total += 1
        if flag & 4:
            continue
        mapped += 1
        if any(ch == c[2] and abs(p - int(c[3])) <= 200 for ch, p in ends):
            near += 1
print(f"RS reads: {total}; mapped: {mapped}; mapped within 200 bases of an event end: {near}")
EOF
