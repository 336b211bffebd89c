#!/bin/sh
# A simulated tumour-normal pair on the reference of make-sim-ref.sh (the
# shared set somatic-ref beside DIR, made first if missing), made in DIR by
# scripts/simulate-tumor-normal.sh with the ARGS given.
#   tests/algo/somatic/make-sim.sh DIR [ARGS...]
# inputs: tests/algo/somatic/make-sim-ref.sh data/ref.fa scripts/simulate-tumor-normal.sh scripts/somatic/simulate_tn.py
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
dir=$1
shift
refs=$(dirname "$dir")/somatic-ref
"$root/tests/support/shared-data.sh" "$refs" "$here/make-sim-ref.sh"
bash "$root/scripts/simulate-tumor-normal.sh" -r "$refs/ref.fa" -o "$dir" "$@"
