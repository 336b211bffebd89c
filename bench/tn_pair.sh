# Sourced by the tumour/normal bench scripts, after here (the source tree)
# and work (a scratch folder) are set: ref defaults to the make-large.sh
# reference in ./large (built there when missing); tn_pair sets pair, when
# empty, to a pair simulated there by scripts/simulate-tumor-normal.sh.
if [ -z "${ref:-}" ]; then
  [ -f large/ref.fa ] || bash /work/shared/data/make-large.sh large >/dev/null
  ref=$(realpath large/ref.fa)
fi

tn_pair() {
  if [ -z "${pair:-}" ]; then
    pair=$work/pair
    bash "$here/scripts/simulate-tumor-normal.sh" -r "$ref" -o "$pair" --threads 2 >/dev/null
  fi
}
