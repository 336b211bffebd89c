#!/bin/bash
# Makes the simulated capture data set of simulate.py with Debian's python3.
# Usage: tests/data/cnv/simulate.sh OUTDIR [--large] [--seed N] [--threads N] [--bwa]
# inputs: tests/data/cnv/simulate.py
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=(samtools)
for arg in "$@"; do [ "$arg" = --bwa ] && tools+=(bwa); done
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
exec /usr/bin/python3 "$here/simulate.py" "$@"
