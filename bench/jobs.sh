# shellcheck shell=bash
# Sourced by the bench scripts, first thing: JOBS is how many processors a
# script's runs may use (the driver's -t and the peer tools' thread options),
# default every one; a shared machine sets it lower. (bench/ondrisk_pairhmm.sh
# compares one thread with two whatever JOBS says.)
#
#   at_most N         N, or JOBS when that is smaller
#   at_most_list N... the same for each, without repeats ("1 4 8" at JOBS=2:
#                     "1 2")
JOBS=${JOBS:-$(nproc)}
case "$JOBS" in
  '' | *[!0-9]* | 0) echo "JOBS wants a positive number, got '$JOBS'" >&2; exit 2 ;;
esac

at_most() {
  if [ "$1" -gt "$JOBS" ]; then echo "$JOBS"; else echo "$1"; fi
}

at_most_list() {
  local n out=() seen=" "
  for n in "$@"; do
    n=$(at_most "$n")
    case "$seen" in *" $n "*) continue ;; esac
    seen="$seen$n "
    out+=("$n")
  done
  echo "${out[*]}"
}
