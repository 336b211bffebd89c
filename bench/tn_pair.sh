# Sourced by the tumour/normal bench scripts, after here (the source tree)
# and work (a scratch folder) are set: ref defaults to the reference of the
# bacterial benchmark set (bench/inputs.sh, made on first use); tn_pair sets
# pair, when empty, to a pair simulated in work by
# scripts/simulate-tumor-normal.sh.
. "$here/bench/jobs.sh"
if [ -z "${ref:-}" ]; then
  . "$here/bench/inputs.sh"
  ref=$(bench_input bacterial)/ref.fa
fi

tn_pair() {
  if [ -z "${pair:-}" ]; then
    pair=$work/pair
    bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --threads "$(at_most 2)" >/dev/null
  fi
}
